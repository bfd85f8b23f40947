// tolve-batch: tolve's answer for every name of a list, one record per
// name, in the order of the list, from one process.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string_view>

#include "batch/names.h"
#include "batch/options.h"
#include "batch/records.h"
#include "identify/engine.h"
#include "platform/process.h"
#include "tolve/tolve.h"
#include "version.h"

namespace tolve::batch {
namespace {

constexpr int kExitRead = 0;
constexpr int kExitSomeNotRead = 1;
constexpr int kExitTrouble = 2;

// Records go out when this much is buffered, or sooner when the writer has
// caught up with the work.
constexpr std::size_t kFlushSize = std::size_t{64} * 1024;

// Chunks in work at a time: two for each thread, so that no worker waits
// for the writer while another finishes a slow file.
constexpr std::size_t kMaxJobs = 1024;
constexpr std::size_t kMaxSlots = 2 * kMaxJobs + 2;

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
    "  -j, --jobs=N        identify with N threads (default: one per processor usable,\n"
    "                      up to four per processor while they wait for the disk)\n"
    "      --json          write JSON Lines records instead, with the media type,\n"
    "                      the rule that decided and the name against the content\n"
    "      --mismatch      write records only for names whose extension the\n"
    "                      content disagrees with, or that matched by name only\n"
    "      --only-content  never give a code for a name match: unknown content\n"
    "                      gets 98, whatever its name\n"
    "      --summary       print counts per format and failure to standard error\n"
    "  -h, --help          show this help and exit\n"
    "  -V, --version       show the version and exit\n"
    "\n"
    "With '-- FILE...' after the extensions the names are those arguments.\n"
    "Exit status: 0 every name was read, 1 some name was missing or could not\n"
    "be opened, 2 usage error or the records could not be written.\n"
    "See tolve-batch(1).\n";

void say(const char* text, std::size_t size) { (void)plat::write_all(STDERR_FILENO, text, size); }

// One line on standard error: "tolve-batch: " and the parts (cut at 1 KiB).
void say_line(std::initializer_list<std::string_view> parts) {
  char line[1024];
  std::size_t used = 0;
  auto put = [&](std::string_view part) {
    std::size_t n = part.size() < sizeof line - 1 - used ? part.size() : sizeof line - 1 - used;
    std::memcpy(line + used, part.data(), n);
    used += n;
  };
  put("tolve-batch: ");
  for (std::string_view part : parts) put(part);
  line[used++] = '\n';
  say(line, used);
}

[[noreturn]] void usage_error(const char* message) {
  say_line({message, "\nTry 'tolve-batch --help' for more information."});
  plat::exit_process(kExitTrouble);
}

[[noreturn]] void out_of_memory() {
  say_line({"out of memory"});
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

// --- Signals ---------------------------------------------------------------
//
// SIGINT, SIGTERM and SIGHUP end the run after the record being written,
// if any, and then the process by the same signal, as the shell expects
// (130 for SIGINT).  The handler only notes the signal; the writer acts on
// it between records.  A signal that the parent left ignored (nohup) stays
// ignored.

volatile std::sig_atomic_t caught_signal = 0;
Progress* shown_progress = nullptr;
// The handler writes a byte into this pipe, so that a wait of the main
// thread on a descriptor ends whenever the signal comes, even just before
// the wait began.  -1 when there is none.
int wake_fds[2] = {-1, -1};
pthread_t main_thread;

extern "C" void note_signal(int signal) {
  if (caught_signal == 0) caught_signal = signal;
  if (wake_fds[1] >= 0) {
    const int saved = errno;
    (void)!::write(wake_fds[1], "", 1);
    errno = saved;
  }
}

// The descriptor that a caught signal makes readable for a wait of the
// main thread; -1 once a signal has come, since it then stays readable.
int wake_fd() { return caught_signal == 0 ? wake_fds[0] : -1; }

void catch_ending_signals() {
  main_thread = pthread_self();
  if (::pipe2(wake_fds, O_CLOEXEC | O_NONBLOCK) != 0) wake_fds[0] = wake_fds[1] = -1;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old;
    if (::sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction sa = {};
    sa.sa_handler = note_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a waiting read or write comes back
    (void)::sigaction(signal, &sa, nullptr);
  }
}

[[noreturn]] void end_by_signal(int signal) {
  if (shown_progress != nullptr) shown_progress->clear();
  struct sigaction sa = {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  (void)::sigaction(signal, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  plat::exit_process(128 + signal);
}

void end_if_signalled() {
  if (caught_signal != 0) end_by_signal(caught_signal);
}

// --- Output ----------------------------------------------------------------

// The records on their way to standard output, and what the run found.
// Every write starts at the start of a record.
struct Output {
  const Options& options;
  const char terminator;  // the last byte of every record, found nowhere else in one
  const bool regular_file;
  char pending[kFlushSize];
  std::size_t used = 0;
  Summary summary;
  std::size_t done = 0;
  Progress progress;

  explicit Output(const Options& o)
      : options(o),
        terminator(o.null_separated && !o.json ? '\0' : '\n'),
        regular_file(is_regular_file(STDOUT_FILENO)) {}

  static bool is_regular_file(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  }

  // Whole records: kept for the next flush, or written now.
  void put(const char* records, std::size_t size) {
    if (size > sizeof pending - used) flush();
    if (size >= sizeof pending) {
      write_records(records, size);
      return;
    }
    std::memcpy(pending + used, records, size);
    used += size;
  }

  void flush() {
    if (used == 0) return;
    write_records(pending, used);
    used = 0;
  }

  // The end of the record of which data[0..written) has gone out: `written`
  // itself at a record's end.
  std::size_t record_end(const char* data, std::size_t size, std::size_t written) const {
    if (written == 0 || data[written - 1] == terminator) return written;
    const void* end = std::memchr(data + written, terminator, size - written);
    return end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - data) + 1
                          : size;
  }

  // Writes data[0..size), whole records.  A signal ends the process once
  // the record being written is out; a failure ends the run.
  void write_records(const char* data, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
      if (caught_signal != 0) {
        size = record_end(data, size, written);
        if (written == size) end_by_signal(caught_signal);
      }
      ssize_t n = ::write(STDOUT_FILENO, data + written, size - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
          plat::wait_ready(STDOUT_FILENO, plat::Ready::kToWrite, wake_fd()))
        continue;
      failed(n < 0 ? errno : EIO, data, written);
    }
    end_if_signalled();
  }

  // A reader that went away ends the run at once and quietly; any other
  // failure with one line.  A record cut short in a regular file is taken
  // back, so that the file ends with a whole record; what went into a pipe
  // stays there.
  [[noreturn]] void failed(int error, const char* data, std::size_t written) {
    progress.clear();
    if (regular_file) {
      std::size_t whole = written;
      while (whole > 0 && data[whole - 1] != terminator) --whole;
      off_t at = ::lseek(STDOUT_FILENO, 0, SEEK_CUR);
      const auto cut = static_cast<off_t>(written - whole);
      if (cut > 0 && at >= cut) (void)::ftruncate(STDOUT_FILENO, at - cut);
    }
    end_if_signalled();
    if (error != EPIPE && error != EAGAIN && error != EWOULDBLOCK) {
      say_line({"cannot write the records: ", std::strerror(error)});
    }
    plat::exit_process(kExitTrouble);
  }

  void count(const Chunk& chunk) {
    for (std::size_t i = 0; i < chunk.count; ++i) summary.add(chunk.items[i]);
    done += chunk.count;
    progress.update(done);
  }
};

// --- The run ---------------------------------------------------------------
//
// The library's engine (identify/engine.h) moves chunks of names through the slots:
// one thread fills them from the source, the workers identify the names
// and format the records, this thread writes them out in order.
//
// The library takes a shared lock on each file while it reads it, so the
// workers' files never stop each other: a name comes back locked only
// when a writer holds the file's exclusive lock, whichever worker asks.

struct Run {
  const Options& options;
  Source& source;
  Output& out;
  Chunk** slots;
  Fill last_fill = Fill::kEnd;

  Run(const Options& o, Source& s, Output& w, Chunk** c)
      : options(o), source(s), out(w), slots(c) {}
};

engine::Filled fill_slot(void* context, std::size_t slot, std::size_t most, std::size_t* items) {
  Run& run = *static_cast<Run*>(context);
  Chunk& chunk = *run.slots[slot];
  chunk.clear();
  Fill fill = run.source.fill(chunk, most);
  *items = chunk.count;
  if (fill == Fill::kEnd || fill == Fill::kError) {
    run.last_fill = fill;
    return engine::Filled::kLast;
  }
  return fill == Fill::kFull ? engine::Filled::kMore : engine::Filled::kDry;
}

void work_slot(void* context, std::size_t slot, unsigned char* buffer) {
  Run& run = *static_cast<Run*>(context);
  Chunk& chunk = *run.slots[slot];
  for (std::size_t i = 0; i < chunk.count; ++i) {
    identify_item(chunk, chunk.items[i], run.options, buffer);
  }
  // The records; when memory runs out, the whole ones before it, and this
  // thread's writer formats the rest one by one.
  chunk.formatted = chunk.count;
  for (std::size_t i = 0; i < chunk.count; ++i) {
    const std::size_t before = chunk.records.size();
    append_record(chunk.records, chunk, chunk.items[i], run.options);
    if (chunk.records.failed()) {
      chunk.records.cut(before);
      chunk.formatted = i;
      break;
    }
  }
}

// Room for one record of any name (of kMaxName bytes at most, written out
// in JSON at six bytes a byte, and its base64), taken at start.
constexpr std::size_t kOneRecord = std::size_t{64} * 1024;
Bytes one_record;

void deliver_slot(void* context, std::size_t slot, bool more_ready) {
  Run& run = *static_cast<Run*>(context);
  Chunk& chunk = *run.slots[slot];
  end_if_signalled();
  run.out.put(chunk.records.data(), chunk.records.size());
  // Records that found no memory in the worker, through memory of their own.
  for (std::size_t i = chunk.formatted; i < chunk.count; ++i) {
    one_record.clear();
    append_record(one_record, chunk, chunk.items[i], run.options);
    if (one_record.failed()) {
      run.out.flush();
      run.out.progress.clear();
      out_of_memory();
    }
    run.out.put(one_record.data(), one_record.size());
  }
  run.out.count(chunk);
  if (!more_ready) run.out.flush();
}

void while_waiting(void*) { end_if_signalled(); }

// Called when a read of the names is interrupted by a signal, and before
// each read: only the main thread ends the run, between records; the
// engine's reader reads on.
void read_interrupted() {
  if (pthread_equal(pthread_self(), main_thread) != 0) end_if_signalled();
}

int run(int argc, char** argv) {
  plat::ignore_output_signals();
  Options options;
  Message message;
  switch (parse_options(argc, argv, &options, &message)) {
    case Parse::kHelp:
      if (!plat::write_all(STDOUT_FILENO, kUsage, sizeof kUsage - 1)) return kExitTrouble;
      return kExitRead;
    case Parse::kVersion: {
      constexpr const char kVersion[] = "tolve-batch (TOLVE) " TOLVE_VERSION_FULL "\n";
      if (!plat::write_all(STDOUT_FILENO, kVersion, sizeof kVersion - 1)) return kExitTrouble;
      return kExitRead;
    }
    case Parse::kUsageError: usage_error(message.text);
    case Parse::kRun: break;
  }
  if (options.file_like_extension != nullptr) {
    say_line({"warning: '", options.file_like_extension,
              "' holds a '.' or a '/' as a file name does, not an extension; file names go "
              "after '--' (tolve-batch EXT... -- FILE...)"});
  }

  int fd = STDIN_FILENO;
  const char* input_name = "standard input";
  if (options.files_from != nullptr && std::strcmp(options.files_from, "-") != 0) {
    fd = ::open(options.files_from, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      say_line({"cannot open '", options.files_from, "': ", std::strerror(errno)});
      return kExitTrouble;
    }
    input_name = options.files_from;
  }
  if (!options.names_given && ::isatty(fd) == 1) {
    say_line({options.null_separated ? "reading NUL-separated names from the terminal"
                                     : "reading names from the terminal, one per line",
              "; end them with Ctrl-D"});
  }
  catch_ending_signals();
  static Source source_of_lines(fd, options.null_separated ? '\0' : '\n', read_interrupted,
                                wake_fds[0]);
  static Source source_of_arguments(options.names, options.name_count);
  Source& source = options.names_given ? source_of_arguments : source_of_lines;

  if (!one_record.reserve(kOneRecord)) out_of_memory();
  // The chunks: as many as memory allows, up to two for each thread.
  static Chunk* slots[kMaxSlots];
  std::size_t jobs = static_cast<std::size_t>(options.jobs);
  if (jobs > kMaxJobs) jobs = kMaxJobs;
  std::size_t most = static_cast<std::size_t>(options.most_jobs);
  if (most > kMaxJobs) most = kMaxJobs;
  const std::size_t threads = most > jobs ? most : jobs;
  std::size_t want = threads > 1 ? 2 * threads + 2 : 1;
  std::size_t slot_count = 0;
  while (slot_count < want) {
    Chunk* chunk = new (std::nothrow) Chunk;
    if (chunk == nullptr) break;
    if (!chunk->records.reserve(Chunk::kRecordsReserved)) {
      delete chunk;
      break;
    }
    slots[slot_count++] = chunk;
  }
  if (slot_count == 0) out_of_memory();
  // Fewer chunks than asked for: as many threads as they keep busy.
  if (slot_count < want) {
    const std::size_t busy = slot_count < 6 ? 1 : (slot_count - 2) / 2;
    if (jobs > busy) jobs = busy;
    if (most > busy) most = busy;
  }

  options.terminal = plat::stdout_is_terminal();
  prepare_matching(options);
  static Output out(options);
  shown_progress = &out.progress;
  Run state(options, source, out, slots);
  engine::Job job = {&state,       jobs > 1 || most > 1 ? slot_count : 1,
                     nullptr,      work_slot,
                     deliver_slot, while_waiting};
  job.fill_up_to = fill_slot;  // paced: one name at a time until the files are timed
  job.most_per_fill = Chunk::kMaxItems;
  // This process owns its descriptors: workers with tables of their own
  // open and close files without the shared table's lock.
  job.private_descriptors = true;
  out.summary.set_threads(
      engine::run(job, static_cast<unsigned>(jobs), static_cast<unsigned>(most)));
  out.flush();
  out.progress.clear();
  int status = out.summary.failures() > 0 ? kExitSomeNotRead : kExitRead;
  if (state.last_fill == Fill::kError) {
    say_line({"cannot read the names from ", fd == STDIN_FILENO ? "" : "'", input_name,
              fd == STDIN_FILENO ? "" : "'", ": ", std::strerror(source.error())});
    status = kExitTrouble;
  }
  if (options.summary) {
    char text[Summary::kTextSize];
    say(text, out.summary.text(text, sizeof text));
  }
  return status;
}

}  // namespace
}  // namespace tolve::batch

int main(int argc, char** argv) { tolve::plat::exit_process(tolve::batch::run(argc, argv)); }
