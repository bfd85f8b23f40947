#include "batch/engine.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "tolve/tolve.h"

namespace tolve::engine {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOLVE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TOLVE_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define TOLVE_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOLVE_THREAD_SANITIZER 1
#endif
#endif

// A thread's stack: the scan buffer and a few small frames.  The default
// (the stack limit, often 8 MiB) is address space that a run under a tight
// limit (ulimit -v) needs for more threads; sanitizers make frames larger.
#ifdef TOLVE_SANITIZED
constexpr std::size_t kStackSize = std::size_t{4} << 20;
#else
constexpr std::size_t kStackSize = std::size_t{256} << 10;
#endif

constexpr auto kWaitingEvery = std::chrono::milliseconds(100);

// Everything but the signals that a fault of the thread itself raises.
void async_signals(sigset_t* set) {
  sigfillset(set);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(set, s);
}

bool start_thread(pthread_t* thread, void* (*body)(void*), void* arg) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  (void)pthread_attr_setstacksize(&attr, kStackSize);
  // The new thread starts with the signals blocked: they go to the caller.
  sigset_t blocked;
  sigset_t old;
  async_signals(&blocked);
  pthread_sigmask(SIG_BLOCK, &blocked, &old);
  const bool started = pthread_create(thread, &attr, body, arg) == 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  return started;
}

unsigned run_alone(const Job& job) {
  unsigned char buffer[TOLVE_SCAN_BUFFER_SIZE];
  for (;;) {
    bool has_work = false;
    Filled filled = job.fill(job.context, 0, &has_work);
    if (has_work) {
      job.work(job.context, 0, buffer);
      job.deliver(job.context, 0, filled == Filled::kMore);
    }
    if (filled == Filled::kLast) return 0;
  }
}

// The window of slots in flight: fill number `seq` lives in slot
// seq % slots.  filled, taken and written count fills; each slot's `done`
// is set by its worker and cleared by the calling thread.
struct Window {
  const Job& job;
  bool* done;
  bool no_workers = false;
  std::mutex lock;
  std::condition_variable work_ready;  // workers wait for a slot to take
  std::condition_variable slot_done;   // the calling thread waits for the next slot
  std::condition_variable slot_free;   // the reader waits for a slot
  std::size_t filled = 0;
  std::size_t taken = 0;
  std::size_t written = 0;
  bool input_over = false;
  pthread_t* workers = nullptr;  // `started` of them run, room for `most`
  unsigned started = 0;
  unsigned most = 0;

  Window(const Job& j, bool* d) : job(j), done(d) {}
  std::size_t slot(std::size_t seq) const { return seq % job.slots; }
  // No slot is left for a new worker to take.
  bool input_over_and_taken() const { return input_over && taken >= filled; }
  // The slots the reader may fill ahead of the writer: all of them, or
  // while the workers may still grow, two for each worker (and two more),
  // so that a run that does not grow cycles through as many as one
  // started with its workers would.
  std::size_t lead() const {
    if (most == 0) return job.slots;
    const std::size_t room = 2 * static_cast<std::size_t>(started) + 2;
    return room < job.slots ? room : job.slots;
  }
};

void* reader_thread(void* arg) {
  Window& w = *static_cast<Window*>(arg);
  for (std::size_t seq = 0;;) {
    {
      std::unique_lock<std::mutex> hold(w.lock);
      w.slot_free.wait(hold, [&] { return seq - w.written < w.lead(); });
    }
    // No other thread looks at this slot until it is handed over.
    bool has_work = false;
    Filled filled = w.job.fill(w.job.context, w.slot(seq), &has_work);
    std::lock_guard<std::mutex> hold(w.lock);
    if (has_work) w.filled = ++seq;
    if (filled == Filled::kLast) {
      w.input_over = true;
      w.work_ready.notify_all();
      w.slot_done.notify_all();
      return nullptr;
    }
    w.work_ready.notify_one();
    if (w.no_workers) w.slot_done.notify_one();
  }
}

// Takes the next filled slot; false once the input is over and every slot
// has been taken.
bool take(Window& w, std::size_t* seq) {
  std::unique_lock<std::mutex> hold(w.lock);
  w.work_ready.wait(hold, [&] { return w.taken < w.filled || w.input_over; });
  if (w.taken >= w.filled) return false;
  *seq = w.taken++;
  return true;
}

void* worker_thread(void* arg);

// The calling thread's voluntary context switches so far: each is a wait
// in the kernel (a read from the disk, a lock held by another thread).
long waits_so_far() {
  struct rusage usage;
  return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nvcsw : 0;
}

// Slot `seq` is done; `waited`: its work kept the worker waiting, so more
// workers may find work while these wait: their number doubles, up to the
// most allowed.
void finish(Window& w, std::size_t seq, bool waited = false) {
  std::lock_guard<std::mutex> hold(w.lock);
  if (waited && w.started < w.most && !w.input_over_and_taken()) {
    unsigned goal = w.started < w.most - w.started ? 2 * w.started : w.most;
    while (w.started < goal && start_thread(&w.workers[w.started], worker_thread, &w)) ++w.started;
    w.slot_free.notify_one();  // the reader may fill further ahead
  }
  w.done[w.slot(seq)] = true;
  if (seq == w.written) w.slot_done.notify_one();
}

void* worker_thread(void* arg) {
  Window& w = *static_cast<Window*>(arg);
  // A descriptor table of the worker's own.  Threads that share one take
  // its lock at every open and close, and the kernel counts references on
  // every descriptor they use; with 15 workers that cost twice the system
  // time of 15 processes.  Workers use no descriptor but the files they
  // open themselves, so a private copy changes nothing else.  Where the
  // call is refused the worker shares the table, only more slowly.
  // ThreadSanitizer tracks descriptors by number across the whole process,
  // so in its build the private tables would show as races on every
  // descriptor number two workers reuse: that build shares the table.
#ifndef TOLVE_THREAD_SANITIZER
  (void)::unshare(CLONE_FILES);
#endif
  unsigned char buffer[TOLVE_SCAN_BUFFER_SIZE];
  std::size_t seq;
  while (take(w, &seq)) {
    const long before = w.most > 0 ? waits_so_far() : 0;
    w.job.work(w.job.context, w.slot(seq), buffer);
    finish(w, seq, w.most > 0 && waits_so_far() - before >= kWaitsToGrow);
  }
  return nullptr;
}

// The calling thread: takes the slots back in order, and does their work
// itself when no worker could be started.
void write_in_order(Window& w) {
  unsigned char buffer[TOLVE_SCAN_BUFFER_SIZE];
  for (;;) {
    std::size_t seq = 0;
    bool work_it = false;
    {
      std::unique_lock<std::mutex> hold(w.lock);
      for (;;) {
        if (w.written < w.filled && w.done[w.slot(w.written)]) break;
        if (w.input_over && w.written >= w.filled) return;
        if (w.no_workers && w.taken < w.filled) {
          seq = w.taken++;
          work_it = true;
          break;
        }
        if (w.job.waiting == nullptr) {
          w.slot_done.wait(hold);
        } else if (w.slot_done.wait_for(hold, kWaitingEvery) == std::cv_status::timeout) {
          hold.unlock();
          w.job.waiting(w.job.context);
          hold.lock();
        }
      }
    }
    if (work_it) {
      w.job.work(w.job.context, w.slot(seq), buffer);
      finish(w, seq);
      continue;
    }
    const std::size_t slot = w.slot(w.written);
    bool more_ready;
    {
      std::lock_guard<std::mutex> hold(w.lock);
      more_ready = w.written + 1 < w.filled && w.done[w.slot(w.written + 1)];
    }
    w.job.deliver(w.job.context, slot, more_ready);
    std::lock_guard<std::mutex> hold(w.lock);
    w.done[slot] = false;
    ++w.written;
    w.slot_free.notify_one();
  }
}

}  // namespace

unsigned run(const Job& job, unsigned jobs, unsigned most_jobs) {
  const unsigned room = most_jobs > jobs ? most_jobs : jobs;
  if (room < 2 || job.slots < 2) return run_alone(job);
  if (jobs == 0) jobs = 1;
  bool* done = new (std::nothrow) bool[job.slots]();
  pthread_t* workers = new (std::nothrow) pthread_t[room];
  if (done == nullptr || workers == nullptr) {
    delete[] done;
    delete[] workers;
    return run_alone(job);
  }
  Window w(job, done);
  pthread_t reader;
  if (!start_thread(&reader, reader_thread, &w)) {
    delete[] done;
    delete[] workers;
    return run_alone(job);
  }
  {
    // Workers that grow the pool take the lock first.
    std::lock_guard<std::mutex> hold(w.lock);
    w.workers = workers;
    w.most = most_jobs > jobs ? most_jobs : 0;
    while (w.started < jobs && start_thread(&workers[w.started], worker_thread, &w)) ++w.started;
    if (w.started == 0) w.no_workers = true;
  }
  write_in_order(w);
  pthread_join(reader, nullptr);
  // Every slot is written, so no worker starts another any more.
  unsigned started;
  {
    std::lock_guard<std::mutex> hold(w.lock);
    started = w.started;
  }
  for (unsigned i = 0; i < started; ++i) pthread_join(workers[i], nullptr);
  delete[] done;
  delete[] workers;
  return started;
}

}  // namespace tolve::engine
