// tolve-batch: tolve's answer for every name of a list, one record per
// name, in the order of the list, from one process.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "batch/names.h"
#include "batch/options.h"
#include "batch/records.h"
#include "platform/platform.h"
#include "tolve/tolve.h"
#include "version.h"

namespace tolve::batch {
namespace {

constexpr int kExitRead = 0;
constexpr int kExitSomeNotRead = 1;
constexpr int kExitTrouble = 2;

// Records go out when this much is buffered, or sooner when the writer has
// caught up with the work.
constexpr std::size_t kFlushSize = 64 * 1024;

constexpr const char kUsage[] =
    "Usage: tolve-batch [OPTION]... EXT [EXT]... [-- FILE...]\n"
    "Identify many files as tolve does, from one process: for each name read\n"
    "from standard input (one per line), write the record\n"
    "  CODE<TAB>FORMAT<TAB>NAME\n"
    "where CODE is the exit code of 'tolve NAME EXT...' and FORMAT the format\n"
    "found (ZIP, GIF, ...) or '-'.  Records come in the order of the names.\n"
    "\n"
    "  -0, --null          names end in NUL, and so do the records\n"
    "      --files-from=FILE  read the names from FILE ('-': standard input)\n"
    "  -j, --jobs=N        identify with N threads (default: the cores available)\n"
    "      --json          write JSON Lines records instead\n"
    "      --summary       print counts per format and failure to standard error\n"
    "  -h, --help          show this help and exit\n"
    "  -V, --version       show the version and exit\n"
    "\n"
    "With '-- FILE...' after the extensions the names are those arguments.\n"
    "Exit status: 0 every name was read, 1 some name was missing or could not\n"
    "be opened, 2 usage error or the records could not be written.\n"
    "See tolve-batch(1).\n";

void say(const char* text, std::size_t size) { (void)plat::write_all(STDERR_FILENO, text, size); }
void say(const std::string& text) { say(text.data(), text.size()); }

// One line on standard error: "tolve-batch: " and the parts.
void say_line(std::initializer_list<std::string_view> parts) {
  std::string line = "tolve-batch: ";
  for (std::string_view part : parts) line.append(part);
  line.push_back('\n');
  say(line);
}

[[noreturn]] void usage_error(const std::string& message) {
  say_line({message, "\nTry 'tolve-batch --help' for more information."});
  plat::exit_process(kExitTrouble);
}

double now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One line of progress on standard error when it is a terminal and the
// run has lasted a second.
class Progress {
 public:
  Progress() : on_(isatty(STDERR_FILENO) == 1), start_(on_ ? now() : 0), last_(start_) {}
  void update(std::size_t done) {
    if (!on_) return;
    double t = now();
    if (t - start_ < 1.0 || t - last_ < 0.2) return;
    last_ = t;
    char line[96];
    int n = std::snprintf(line, sizeof line, "\rtolve-batch: %zu names, %.0f/s\033[K", done,
                          static_cast<double>(done) / (t - start_));
    if (n > 0) say(line, static_cast<std::size_t>(n));
    shown_ = true;
  }
  void clear() {
    if (shown_) say("\r\033[K", 4);
    shown_ = false;
  }

 private:
  bool on_;
  double start_;
  double last_;
  bool shown_ = false;
};

// The records on their way to standard output, and what the run found.
struct Output {
  const Options& options;
  std::string buffer;
  Summary summary;
  std::size_t done = 0;
  Progress progress;

  explicit Output(const Options& o) : options(o) { buffer.reserve(kFlushSize + 4096); }

  void flush() {
    if (buffer.empty()) return;
    if (!plat::write_all(STDOUT_FILENO, buffer.data(), buffer.size())) failed(errno);
    buffer.clear();
  }

  // A reader that went away ends the run at once and quietly; any other
  // failure with one line.
  [[noreturn]] void failed(int error) {
    progress.clear();
    if (error != EPIPE && error != EAGAIN && error != EWOULDBLOCK) {
      say_line({"cannot write the records: ", std::strerror(error)});
    }
    plat::exit_process(kExitTrouble);
  }

  void count(const Chunk& chunk) {
    for (const Item& item : chunk.items) summary.add(item);
    done += chunk.items.size();
    progress.update(done);
  }
};

void format_records(Chunk& chunk, const Options& options) {
  chunk.records.clear();
  for (const Item& item : chunk.items) append_record(chunk.records, chunk, item, options);
}

// --- One thread -----------------------------------------------------------

Fill run_serial(Source& source, Output& out) {
  const Options& options = out.options;
  static unsigned char scan_buffer[TOLVE_SCAN_BUFFER_SIZE];
  Chunk chunk;
  for (;;) {
    chunk.clear();
    Fill fill = source.fill(chunk);
    for (Item& item : chunk.items) {
      identify_item(chunk, item, options, scan_buffer);
      append_record(out.buffer, chunk, item, options);
    }
    out.count(chunk);
    if (fill != Fill::kFull || out.buffer.size() >= kFlushSize) out.flush();
    if (fill == Fill::kEnd || fill == Fill::kError) return fill;
  }
}

// --- Worker threads -------------------------------------------------------
//
// A window of chunks in input order: the reader thread fills them, the
// workers identify them, this thread writes them out in order and hands
// them back to the reader.  Chunk `seq` lives in slot seq % slots.
//
// The library takes a shared lock on each file while it reads it, so the
// workers' files never stop each other: a name comes back locked only
// when a writer holds the file's exclusive lock, whichever worker asks.

struct Window {
  const Options& options;
  Source& source;
  std::vector<Chunk> slots;
  std::mutex lock;
  std::condition_variable work_ready;  // workers wait for a chunk to take
  std::condition_variable chunk_done;  // the writer waits for the next chunk
  std::condition_variable slot_free;   // the reader waits for a slot
  std::size_t filled = 0;              // chunks the reader has handed over
  std::size_t taken = 0;               // chunks the workers have taken
  std::size_t written = 0;             // chunks written and given back
  bool input_over = false;
  Fill last_fill = Fill::kEnd;

  Window(const Options& o, Source& s, std::size_t n) : options(o), source(s), slots(n) {}
  Chunk& slot(std::size_t seq) { return slots[seq % slots.size()]; }
};

void* reader_thread(void* arg) {
  Window& w = *static_cast<Window*>(arg);
  for (std::size_t seq = 0;; ++seq) {
    {
      std::unique_lock<std::mutex> hold(w.lock);
      w.slot_free.wait(hold, [&] { return seq - w.written < w.slots.size(); });
    }
    Chunk& chunk = w.slot(seq);  // no other thread looks at it until handed over
    chunk.clear();
    Fill fill = w.source.fill(chunk);
    bool over = fill == Fill::kEnd || fill == Fill::kError;
    std::lock_guard<std::mutex> hold(w.lock);
    if (!chunk.items.empty()) w.filled = seq + 1;
    if (over) {
      w.input_over = true;
      w.last_fill = fill;
      w.work_ready.notify_all();
      w.chunk_done.notify_all();
      return nullptr;
    }
    w.work_ready.notify_one();
  }
}

void* worker_thread(void* arg) {
  Window& w = *static_cast<Window*>(arg);
  // A descriptor table of the worker's own.  Threads that share one take
  // its lock at every open and close, and the kernel counts references on
  // every descriptor they use; with 15 workers that cost twice the system
  // time of 15 processes.  Workers use no descriptor but the files they
  // open themselves, so a private copy changes nothing else.  Where the
  // call is refused the worker shares the table, only more slowly.
  (void)::unshare(CLONE_FILES);
  std::vector<unsigned char> scan_buffer(TOLVE_SCAN_BUFFER_SIZE);
  for (;;) {
    std::size_t seq;
    {
      std::unique_lock<std::mutex> hold(w.lock);
      w.work_ready.wait(hold, [&] { return w.taken < w.filled || w.input_over; });
      if (w.taken >= w.filled) return nullptr;
      seq = w.taken++;
    }
    Chunk& chunk = w.slot(seq);
    for (Item& item : chunk.items) identify_item(chunk, item, w.options, scan_buffer.data());
    format_records(chunk, w.options);
    std::lock_guard<std::mutex> hold(w.lock);
    chunk.done = true;
    if (seq == w.written) w.chunk_done.notify_one();
  }
}

Fill run_parallel(Source& source, Output& out, int jobs) {
  Window w(out.options, source, static_cast<std::size_t>(jobs) * 4 + 4);
  std::vector<pthread_t> threads;
  pthread_t reader;
  if (pthread_create(&reader, nullptr, reader_thread, &w) != 0) return run_serial(source, out);
  for (int i = 0; i < jobs; ++i) {
    pthread_t t;
    if (pthread_create(&t, nullptr, worker_thread, &w) != 0) break;
    threads.push_back(t);
  }
  if (threads.empty()) {
    // No worker could be started: this thread does the work.
    say_line({"cannot start worker threads"});
    plat::exit_process(kExitTrouble);
  }
  for (;;) {
    Chunk* chunk;
    {
      std::unique_lock<std::mutex> hold(w.lock);
      w.chunk_done.wait(hold, [&] {
        return (w.written < w.filled && w.slot(w.written).done) ||
               (w.input_over && w.written >= w.filled);
      });
      if (w.written >= w.filled) break;
      chunk = &w.slot(w.written);
    }
    out.buffer.append(chunk->records);
    out.count(*chunk);
    bool next_ready;
    {
      std::lock_guard<std::mutex> hold(w.lock);
      chunk->done = false;
      ++w.written;
      w.slot_free.notify_one();
      next_ready = w.written < w.filled && w.slot(w.written).done;
    }
    if (!next_ready || out.buffer.size() >= kFlushSize) out.flush();
  }
  out.flush();
  pthread_join(reader, nullptr);
  for (pthread_t t : threads) pthread_join(t, nullptr);
  return w.last_fill;
}

int run(int argc, char** argv) {
  plat::ignore_output_signals();
  Options options;
  std::string message;
  switch (parse_options(argc, argv, &options, &message)) {
    case Parse::kHelp:
      if (!plat::write_all(STDOUT_FILENO, kUsage, sizeof kUsage - 1)) return kExitTrouble;
      return kExitRead;
    case Parse::kVersion: {
      constexpr const char kVersion[] = "tolve-batch (TOLVE) " TOLVE_VERSION_FULL "\n";
      if (!plat::write_all(STDOUT_FILENO, kVersion, sizeof kVersion - 1)) return kExitTrouble;
      return kExitRead;
    }
    case Parse::kUsageError: usage_error(message);
    case Parse::kRun: break;
  }

  int fd = STDIN_FILENO;
  std::string input_name = "standard input";
  if (options.files_from != nullptr && std::strcmp(options.files_from, "-") != 0) {
    fd = ::open(options.files_from, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      say_line({"cannot open '", options.files_from, "': ", std::strerror(errno)});
      return kExitTrouble;
    }
    input_name.assign(1, '\'');
    input_name.append(options.files_from);
    input_name.push_back('\'');
  }
  Source source = options.names_given ? Source(options.names, options.name_count)
                                      : Source(fd, options.null_separated ? '\0' : '\n');

  options.terminal = plat::stdout_is_terminal();
  prepare_matching(options);
  Output out(options);
  Fill end = options.jobs > 1 ? run_parallel(source, out, options.jobs) : run_serial(source, out);
  out.flush();
  out.progress.clear();
  int status = out.summary.failures() > 0 ? kExitSomeNotRead : kExitRead;
  if (end == Fill::kError) {
    say_line({"cannot read the names from ", input_name, ": ", std::strerror(source.error())});
    status = kExitTrouble;
  }
  if (options.summary) say(out.summary.text());
  return status;
}

}  // namespace
}  // namespace tolve::batch

int main(int argc, char** argv) { tolve::plat::exit_process(tolve::batch::run(argc, argv)); }
