#include "identify/engine.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdlib>

#include "tolve/tolve.h"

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

namespace tolve::engine {
namespace {

// A thread's stack: the scan buffer and a few small frames.  The default
// (the stack limit, often 8 MiB) is address space that a run under a tight
// limit (ulimit -v) needs for more threads; sanitizers make frames larger.
#ifdef TOLVE_SANITIZED
constexpr std::size_t kStackSize = std::size_t{4} << 20;
#else
constexpr std::size_t kStackSize = std::size_t{256} << 10;
#endif

constexpr long kWaitingEveryNs = 100L * 1000 * 1000;

// The items of paced slots over which a worker's waits are counted.
constexpr std::size_t kItemsToWait = 16;

// Everything but the signals that a fault of the thread itself raises.
void async_signals(sigset_t* set) {
  static constexpr int kFaults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS};
  sigfillset(set);
  for (int s : kFaults) sigdelset(set, s);
}

bool start_thread(pthread_t* thread, void* (*body)(void*), void* arg) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  (void)pthread_attr_setstacksize(&attr, kStackSize);
  // The new thread starts with the signals blocked: they go to the
  // caller's threads.
  sigset_t blocked;
  sigset_t old;
  async_signals(&blocked);
  pthread_sigmask(SIG_BLOCK, &blocked, &old);
  const bool started = pthread_create(thread, &attr, body, arg) == 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  return started;
}

// One fill of `slot`, of at most `most` items when the caller's fill is
// paced (`items`: how many it put).
Filled fill_slot(const Job& job, std::size_t slot, std::size_t most, bool* has_work,
                 std::size_t* items) {
  *items = 0;
  if (job.fill_up_to == nullptr) return job.fill(job.context, slot, has_work);
  const Filled filled = job.fill_up_to(job.context, slot, most, items);
  *has_work = *items > 0;
  return filled;
}

unsigned long long now_ns() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<unsigned long long>(t.tv_sec) * 1000000000ULL +
         static_cast<unsigned long long>(t.tv_nsec);
}

unsigned run_alone(const Job& job) {
  unsigned char buffer[TOLVE_SCAN_BUFFER_SIZE];
  for (;;) {
    if (asked_to_stop(job)) return 0;
    bool has_work = false;
    std::size_t items;
    Filled filled = fill_slot(job, 0, job.most_per_fill, &has_work, &items);
    if (has_work && !asked_to_stop(job)) {
      job.work(job.context, 0, buffer);
      job.deliver(job.context, 0, filled == Filled::kMore);
    }
    if (filled == Filled::kLast) return 0;
  }
}

// The window of slots in flight: fill number `seq` lives in slot
// seq % slots.  filled, taken and written count fills; each slot's `done`
// is set by its worker and cleared by the calling thread.  Everything is
// guarded by `lock`.
struct Window {
  const Job* job;
  bool* done;
  bool no_workers;
  pthread_mutex_t lock;
  pthread_cond_t work_ready;  // workers wait for a slot to take
  pthread_cond_t slot_done;   // the calling thread waits for the next slot
  pthread_cond_t slot_free;   // the reader waits for a slot
  std::size_t filled;
  std::size_t taken;
  std::size_t written;
  bool input_over;
  bool stopped;                // asked to stop: nothing more begins
  std::size_t* items;          // each slot's items, when paced
  unsigned long long item_ns;  // an item's work, on average (0: none timed yet)
  pthread_t* workers;          // `started` of them run, room for `most`
  unsigned started;
  unsigned most;  // the workers the work may grow to; 0: no growth

  std::size_t slot(std::size_t seq) const { return seq % job->slots; }
  // No slot is left for a new worker to take.
  bool input_over_and_taken() const { return input_over && taken >= filled; }
  // The slots the reader may fill ahead of the writer: all of them, or
  // while the workers may still grow, two for each worker (and two more),
  // so that a run that does not grow cycles through as many as one
  // started with its workers would.
  std::size_t lead() const {
    if (most == 0) return job->slots;
    const std::size_t room = 2 * static_cast<std::size_t>(started) + 2;
    return room < job->slots ? room : job->slots;
  }
};

// The condition variables that the calling thread waits on with a time
// limit measure it on the monotonic clock.
bool init_window(Window& w, const Job& job, bool* done) {
  w = Window{};
  w.job = &job;
  w.done = done;
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) return false;
  (void)pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  const bool made =
      pthread_mutex_init(&w.lock, nullptr) == 0 && pthread_cond_init(&w.work_ready, nullptr) == 0 &&
      pthread_cond_init(&w.slot_done, &attr) == 0 && pthread_cond_init(&w.slot_free, nullptr) == 0;
  pthread_condattr_destroy(&attr);
  return made;  // the default attributes allocate nothing, so nothing to undo
}

void destroy_window(Window& w) {
  pthread_cond_destroy(&w.slot_free);
  pthread_cond_destroy(&w.slot_done);
  pthread_cond_destroy(&w.work_ready);
  pthread_mutex_destroy(&w.lock);
}

// Called with the lock held: the run stops, and every thread that waits
// hears of it.
void stop_locked(Window& w) {
  w.stopped = true;
  pthread_cond_broadcast(&w.work_ready);
  pthread_cond_broadcast(&w.slot_free);
  pthread_cond_broadcast(&w.slot_done);
}

// Called with the lock held: whether the run stops (now or before).
bool stopping(Window& w) {
  if (!w.stopped && asked_to_stop(*w.job)) stop_locked(w);
  return w.stopped;
}

void* reader_thread(void* arg) {
  Window& w = *static_cast<Window*>(arg);
  for (std::size_t seq = 0;;) {
    pthread_mutex_lock(&w.lock);
    while (seq - w.written >= w.lead() && !w.stopped) pthread_cond_wait(&w.slot_free, &w.lock);
    if (stopping(w)) {
      pthread_mutex_unlock(&w.lock);
      return nullptr;
    }
    const std::size_t most = paced_items(w.item_ns, w.job->most_per_fill);
    pthread_mutex_unlock(&w.lock);
    // No other thread looks at this slot until it is handed over.
    bool has_work = false;
    std::size_t items;
    Filled filled = fill_slot(*w.job, w.slot(seq), most, &has_work, &items);
    pthread_mutex_lock(&w.lock);
    if (w.items != nullptr) w.items[w.slot(seq)] = items;
    if (has_work) w.filled = ++seq;
    if (filled == Filled::kLast) {
      w.input_over = true;
      pthread_cond_broadcast(&w.work_ready);
      pthread_cond_broadcast(&w.slot_done);
      pthread_mutex_unlock(&w.lock);
      return nullptr;
    }
    pthread_cond_signal(&w.work_ready);
    if (w.no_workers) pthread_cond_signal(&w.slot_done);
    pthread_mutex_unlock(&w.lock);
  }
}

// Takes the next filled slot; false once the input is over and every slot
// has been taken.
bool take(Window& w, std::size_t* seq) {
  pthread_mutex_lock(&w.lock);
  while (w.taken >= w.filled && !w.input_over && !w.stopped)
    pthread_cond_wait(&w.work_ready, &w.lock);
  const bool got = !stopping(w) && w.taken < w.filled;
  if (got) *seq = w.taken++;
  pthread_mutex_unlock(&w.lock);
  return got;
}

void* worker_thread(void* arg);

// The calling thread's voluntary context switches so far: each is a wait
// in the kernel (a read from the disk, a lock held by another thread).
long waits_so_far() {
  struct rusage usage;
  return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nvcsw : 0;
}

// Slot `seq` is done, its work having taken `ns` nanoseconds (paced runs
// only); `waited`: its work kept the worker waiting, so more workers may
// find work while these wait: their number doubles, up to the most
// allowed.
void finish(Window& w, std::size_t seq, unsigned long long ns, bool waited = false) {
  pthread_mutex_lock(&w.lock);
  const std::size_t items = w.items != nullptr ? w.items[w.slot(seq)] : 0;
  if (items > 0) {
    // The average over the last few slots, so that the pace follows the
    // storage when it slows down or speeds up.
    const unsigned long long per_item = ns / items > 0 ? ns / items : 1;
    w.item_ns = w.item_ns == 0 ? per_item : (3 * w.item_ns + per_item) / 4;
  }
  if (waited && w.started < w.most && !w.input_over_and_taken() && !w.stopped) {
    unsigned goal = w.started < w.most - w.started ? 2 * w.started : w.most;
    while (w.started < goal && start_thread(&w.workers[w.started], worker_thread, &w)) ++w.started;
    pthread_cond_signal(&w.slot_free);  // the reader may fill further ahead
  }
  w.done[w.slot(seq)] = true;
  if (seq == w.written) pthread_cond_signal(&w.slot_done);
  pthread_mutex_unlock(&w.lock);
}

void* worker_thread(void* arg) {
  Window& w = *static_cast<Window*>(arg);
  // A descriptor table of the worker's own, when the caller asks for it
  // (Job::private_descriptors).  Threads that share one take its lock at
  // every open and close, and the kernel counts references on every
  // descriptor they use.  Where the call is refused the worker shares the
  // table, only more slowly.
#ifndef TOLVE_THREAD_SANITIZER
  if (w.job->private_descriptors) (void)::unshare(CLONE_FILES);
#else
  // Not under ThreadSanitizer: it follows each descriptor number as one
  // object of the whole process, so the same number opened and closed in
  // two tables at once looks like a race on it ("Location is file
  // descriptor").  With the one shared table it sees the real order.
#endif
  unsigned char buffer[TOLVE_SCAN_BUFFER_SIZE];
  std::size_t seq;
  const bool timed = w.items != nullptr;
  // Paced slots count together until they hold kItemsToWait items: the
  // worker waits when half of those items waited; an unpaced slot, when
  // it waited kWaitsToGrow times.
  long waits = 0;
  std::size_t items = 0;
  while (take(w, &seq)) {
    const long before = w.most > 0 ? waits_so_far() : 0;
    const unsigned long long start = timed ? now_ns() : 0;
    w.job->work(w.job->context, w.slot(seq), buffer);
    const unsigned long long ns = timed ? now_ns() - start : 0;
    bool waited = false;
    if (w.most > 0) {
      waits += waits_so_far() - before;
      if (!timed) {
        waited = waits >= kWaitsToGrow;
        waits = 0;
      } else if ((items += w.items[w.slot(seq)]) >= kItemsToWait) {
        waited = 2 * static_cast<std::size_t>(waits) >= items;
        waits = 0;
        items = 0;
      }
    }
    finish(w, seq, ns, waited);
  }
  return nullptr;
}

// Waits on slot_done, at most until the next call of job.waiting when
// there is one (which then runs without the lock), or the next look at
// job.stop.
void wait_for_slot(Window& w) {
  if (w.job->waiting == nullptr && w.job->stop == nullptr) {
    pthread_cond_wait(&w.slot_done, &w.lock);
    return;
  }
  struct timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_nsec += kWaitingEveryNs;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_nsec -= 1000000000L;
    ++until.tv_sec;
  }
  if (pthread_cond_timedwait(&w.slot_done, &w.lock, &until) != 0 && w.job->waiting != nullptr) {
    pthread_mutex_unlock(&w.lock);
    w.job->waiting(w.job->context);
    pthread_mutex_lock(&w.lock);
  }
}

// The calling thread: takes the slots back in order, and does their work
// itself when no worker could be started.
void write_in_order(Window& w) {
  unsigned char buffer[TOLVE_SCAN_BUFFER_SIZE];
  for (;;) {
    std::size_t seq = 0;
    bool work_it = false;
    pthread_mutex_lock(&w.lock);
    for (;;) {
      if (stopping(w)) {
        pthread_mutex_unlock(&w.lock);
        return;
      }
      if (w.written < w.filled && w.done[w.slot(w.written)]) break;
      if (w.input_over && w.written >= w.filled) {
        pthread_mutex_unlock(&w.lock);
        return;
      }
      if (w.no_workers && w.taken < w.filled) {
        seq = w.taken++;
        work_it = true;
        break;
      }
      wait_for_slot(w);
    }
    const std::size_t slot = w.slot(w.written);
    const bool more_ready = w.written + 1 < w.filled && w.done[w.slot(w.written + 1)];
    pthread_mutex_unlock(&w.lock);
    if (work_it) {
      const unsigned long long start = w.items != nullptr ? now_ns() : 0;
      w.job->work(w.job->context, w.slot(seq), buffer);
      finish(w, seq, w.items != nullptr ? now_ns() - start : 0);
      continue;
    }
    w.job->deliver(w.job->context, slot, more_ready);
    pthread_mutex_lock(&w.lock);
    w.done[slot] = false;
    ++w.written;
    pthread_cond_signal(&w.slot_free);
    pthread_mutex_unlock(&w.lock);
  }
}

}  // namespace

unsigned run(const Job& job, unsigned jobs, unsigned most_jobs) {
  const unsigned room = most_jobs > jobs ? most_jobs : jobs;
  if (room < 2 || job.slots < 2) return run_alone(job);
  if (jobs == 0) jobs = 1;
  auto* done = static_cast<bool*>(std::calloc(job.slots, sizeof(bool)));
  auto* workers = static_cast<pthread_t*>(std::malloc(room * sizeof(pthread_t)));
  // A paced run keeps each slot's items, to time an item's work.
  std::size_t* items = nullptr;
  if (job.fill_up_to != nullptr && done != nullptr)
    items = static_cast<std::size_t*>(std::calloc(job.slots, sizeof(std::size_t)));
  auto release = [&] {
    std::free(done);
    std::free(workers);
    std::free(items);
  };
  Window w;
  if (done == nullptr || workers == nullptr || (job.fill_up_to != nullptr && items == nullptr) ||
      !init_window(w, job, done)) {
    release();
    return run_alone(job);
  }
  // The reader's lead depends on `most` from its first fill on.
  w.workers = workers;
  w.items = items;
  w.most = most_jobs > jobs ? most_jobs : 0;
  pthread_t reader;
  if (!start_thread(&reader, reader_thread, &w)) {
    destroy_window(w);
    release();
    return run_alone(job);
  }
  // Workers that grow the pool take the lock first.
  pthread_mutex_lock(&w.lock);
  while (w.started < jobs && start_thread(&workers[w.started], worker_thread, &w)) ++w.started;
  if (w.started == 0) w.no_workers = true;
  pthread_cond_signal(&w.slot_free);  // the lead has grown with the workers
  pthread_mutex_unlock(&w.lock);
  write_in_order(w);
  pthread_join(reader, nullptr);
  // Every slot is written, so no worker starts another any more.
  pthread_mutex_lock(&w.lock);
  const unsigned started = w.started;
  pthread_mutex_unlock(&w.lock);
  for (unsigned i = 0; i < started; ++i) pthread_join(workers[i], nullptr);
  destroy_window(w);
  release();
  return started;
}

}  // namespace tolve::engine
