// The threaded engine's number of workers: work that waits in the kernel
// makes it start more, up to the most allowed; work that does not keeps
// the workers it started with.  Every slot is delivered once, in order.
#include "identify/engine.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

// The threads that pthread_create() may still start (-1: any number); past
// them it fails as under a process limit.  `late_starts`: the first start
// (the engine's reader) returns only once the reader waits at its lead, so
// that the reader goes ahead as far as it may before any worker starts.
// `fail_calloc`: the next calloc() fails.  The engine's calls come here
// (engine_tests is linked with --wrap=pthread_create,--wrap=calloc).
std::atomic<int> threads_left{-1};
std::atomic<bool> late_starts{false};
std::atomic<bool> fail_calloc{false};
std::atomic<int> starts{0};

// The engine's reader, known by the fills it makes (fill_ahead() sets
// these on its thread): the fills it had made when it last began to wait
// for a slot, which it does only when it may not fill further ahead.
thread_local bool on_reader = false;
thread_local std::size_t reader_fills = 0;
std::atomic<std::size_t> reader_waited_after{0};

double seconds_now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Waits until `ready()` holds; false when it still does not after a
// deadline far beyond any wait that ends (the program is stuck).  With
// `spin`, in user space only: no wait in the kernel, which would count as
// the work waiting for the disk.
template <typename Ready>
bool wait_until(Ready ready, bool spin = false) {
  const double start = seconds_now();
  while (!ready()) {
    if (seconds_now() - start > 20) return false;
    if (!spin) {
      timespec t = {0, 1000L * 1000};
      nanosleep(&t, nullptr);
    }
  }
  return true;
}

// The names are the linker's (--wrap=SYMBOL makes __wrap_SYMBOL and __real_SYMBOL).
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" int __real_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                     void* (*body)(void*), void* arg) {
  int left = threads_left.load();
  while (left > 0 && !threads_left.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 0) return EAGAIN;
  const int made = __real_pthread_create(thread, attr, body, arg);
  if (made == 0 && late_starts && starts++ == 0) {
    (void)wait_until([] { return reader_waited_after.load() > 0; });
  }
  return made;
}

// Every wait on a condition variable in this process, the engine's
// included: the test program's own pthread_cond_wait() comes before the C
// library's.
extern "C" int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  using Wait = int (*)(pthread_cond_t*, pthread_mutex_t*);
  static const auto real = reinterpret_cast<Wait>(dlsym(RTLD_NEXT, "pthread_cond_wait"));
  if (on_reader) reader_waited_after = reader_fills;
  return real(cond, mutex);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" void* __real_calloc(std::size_t, std::size_t);
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" void* __wrap_calloc(std::size_t n, std::size_t size) {
  if (fail_calloc.exchange(false)) return nullptr;
  return __real_calloc(n, size);
}

namespace tolve {
namespace {

// Something that happens once, for threads to wait on.  A wait gives up
// after `guard_seconds`, a deadline far beyond any wait that ends: it
// comes only when the program is stuck, and the caller then fails.
class Event {
 public:
  void set() {
    std::lock_guard<std::mutex> hold(lock_);
    set_ = true;
    changed_.notify_all();
  }
  bool wait(double guard_seconds = 20) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::duration<double>(guard_seconds),
                             [this] { return set_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool set_ = false;
};

struct Counted {
  std::size_t fills = 0;  // fills so far (the reader thread alone)
  std::size_t total = 0;  // fills to make
  std::vector<std::size_t> in_slot;
  std::vector<std::size_t> delivered;
  bool waits = false;  // each slot's work waits in the kernel
  // Each fill waits until the work of the fill before it is done: the
  // input comes no faster than the work.
  bool paced_fills = false;
  // The input ends with a fill of no work, once every slot is delivered.
  bool ends_empty = false;
  // The first fill's work waits until this many works are in flight.
  int hold_first_until = 0;
  std::atomic<std::size_t> works_done{0};
  std::atomic<std::size_t> delivered_count{0};
  std::atomic<bool> stuck{false};  // a wait of the fixture met its deadline
  std::atomic<int> at_once{0};
  std::atomic<int> most_at_once{0};
};

engine::Filled fill(void* context, std::size_t slot, bool* has_work) {
  Counted& c = *static_cast<Counted*>(context);
  if (c.paced_fills && c.fills > 0 && !wait_until([&c] { return c.works_done >= c.fills; }))
    c.stuck = true;
  *has_work = c.fills < c.total;
  if (*has_work) c.in_slot[slot] = c.fills++;
  if (c.ends_empty) {
    if (*has_work) return engine::Filled::kDry;
    if (!wait_until([&c] { return c.delivered_count >= c.total; })) c.stuck = true;
    return engine::Filled::kLast;
  }
  return c.fills < c.total ? engine::Filled::kMore : engine::Filled::kLast;
}

void work(void* context, std::size_t slot, unsigned char*) {
  Counted& c = *static_cast<Counted*>(context);
  const int now = ++c.at_once;
  int seen = c.most_at_once.load();
  while (now > seen && !c.most_at_once.compare_exchange_weak(seen, now)) {
  }
  if (c.hold_first_until > 0 && c.in_slot[slot] == 0 &&
      !wait_until([&c] { return c.at_once >= c.hold_first_until; }))
    c.stuck = true;
  if (c.waits) {
    // Exactly as many waits as make a worker count as waiting: each sleep
    // of the thread is one, however long it lasts.
    for (int i = 0; i < engine::kWaitsToGrow; ++i) {
      timespec t = {0, 200000};  // 0.2 ms
      nanosleep(&t, nullptr);
    }
  } else {
    // Busy, in user space only: no wait in the kernel.
    volatile unsigned sum = 0;
    for (unsigned i = 0; i < 20000; ++i) sum = sum + i;
  }
  --c.at_once;
  ++c.works_done;
}

void deliver(void* context, std::size_t slot, bool) {
  Counted& c = *static_cast<Counted*>(context);
  c.delivered.push_back(c.in_slot[slot]);
  ++c.delivered_count;
}

unsigned run(Counted& c, std::size_t slots, unsigned jobs, unsigned most) {
  c.in_slot.assign(slots, 0);
  engine::Job job = {&c, slots, fill, work, deliver, nullptr};
  const unsigned started = engine::run(job, jobs, most);
  EXPECT_FALSE(c.stuck.load()) << "a wait of the test met its deadline: stuck";
  return started;
}

void expect_in_order(const Counted& c) {
  ASSERT_EQ(c.delivered.size(), c.total);
  for (std::size_t i = 0; i < c.total; ++i) ASSERT_EQ(c.delivered[i], i);
}

TEST(Engine, WorkThatWaitsGrowsTheWorkersToTheMost) {
  Counted c;
  c.total = 400;
  c.waits = true;
  c.hold_first_until = 3;  // more than the two it starts with
  EXPECT_EQ(run(c, 34, 2, 16), 16u);
  expect_in_order(c);
  EXPECT_GE(c.most_at_once.load(), 3);
}

// The workers a run ends with, every fill delivered once and in order.
TEST(Engine, WorkersStartedForEachKindOfRun) {
  struct Case {
    const char* what;
    std::size_t total;  // fills
    std::size_t slots;
    unsigned jobs, most, want;  // want: the workers run() reports
    bool waits, paced_fills, ends_empty;
  };
  const Case cases[] = {
      {"work that does not wait keeps its workers", 2000, 34, 3, 16, 3, false, false, false},
      // Each fill waits for the work before it: the workers have taken
      // every filled slot whenever one finishes, and still they grow.
      {"work that waits grows while the input comes slowly", 30, 10, 1, 4, 4, true, true, false},
      {"one worker grows too", 200, 10, 1, 4, 4, true, false, false},
      // The one slot's work waits in the kernel, but by then the input is
      // over and taken: a new worker would find nothing to do.
      {"no worker starts once the last slot is taken", 1, 8, 1, 4, 1, true, false, false},
      {"without a most the workers stay whatever the work", 200, 34, 3, 0, 3, true, false, false},
      {"one job without a most is the calling thread alone", 50, 34, 1, 0, 0, true, false, false},
      {"no jobs but a most starts one worker", 300, 10, 0, 4, 1, false, false, false},
      {"one slot is the calling thread alone", 20, 1, 2, 0, 0, false, false, false},
      {"two slots are threaded", 20, 2, 2, 0, 2, false, false, false},
      // Everything is delivered when the last fill says the input is over:
      // the calling thread, waiting with no waiting(), must hear of it.
      {"the input ends with a fill of no work", 5, 8, 2, 0, 2, false, false, true},
      {"the input ends with a fill of no work, alone", 5, 8, 1, 0, 0, false, false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Counted c;
    c.total = k.total;
    c.waits = k.waits;
    c.paced_fills = k.paced_fills;
    c.ends_empty = k.ends_empty;
    EXPECT_EQ(run(c, k.slots, k.jobs, k.most), k.want);
    expect_in_order(c);
  }
}

TEST(Engine, WhenNoWorkerStartsTheCallingThreadWorksAsTheInputComes) {
  // The reader starts, no worker does: the calling thread does the work,
  // and each fill waits for it (with no waiting()).  Without the reader
  // either, it does everything alone.
  for (int threads : {1, 0}) {
    Counted c;
    c.total = 10;
    c.paced_fills = true;
    threads_left = threads;
    const unsigned started = run(c, 8, 4, 0);
    threads_left = -1;
    EXPECT_EQ(started, 0u) << threads;
    expect_in_order(c);
  }
}

TEST(Engine, WithoutMemoryForTheWindowTheCallingThreadWorksAlone) {
  Counted c;
  c.total = 50;
  fail_calloc = true;
  const unsigned started = run(c, 8, 2, 0);
  EXPECT_FALSE(fail_calloc.load()) << "the engine made no calloc()";
  fail_calloc = false;
  EXPECT_EQ(started, 0u);
  expect_in_order(c);
}

// more_ready says whether the next slot is done: never while it is not (a
// writer that waits for it would hold records back behind a slow file),
// and at the end of the input too.  With 3 workers over 8 slots of 8
// fills: fill 3 finishes only once fill 2 is delivered; fill 2 only once
// fill 4 is done, so that a look at any slot but the next sees one done;
// fill 6 only once the last is, whose done slot more_ready must then
// report.  A slot counts as done once its worker has gone on: to its next
// work (the one free worker takes 5 after 4), or, after the last, out of
// the engine (its thread ends).
struct Ready {
  std::size_t fills = 0;
  std::size_t total = 8;
  std::vector<std::size_t> in_slot = std::vector<std::size_t>(8);
  std::vector<std::atomic<bool>> finished = std::vector<std::atomic<bool>>(8);
  std::vector<int> ready = std::vector<int>(8, -1);  // more_ready of each deliver
  std::vector<bool> next_finished = std::vector<bool>(8);
  std::size_t delivered = 0;
  Event two_delivered;
  Event four_done;
  Event last_done;
  std::atomic<bool> stuck{false};
};

// The fill whose work this thread did last; at the thread's end, the run
// it worked for hears of it.
thread_local std::size_t did_last = SIZE_MAX;
struct ThreadEnd {
  Ready* ready = nullptr;
  ~ThreadEnd() {
    if (ready != nullptr && did_last == 7) ready->last_done.set();
  }
};
thread_local ThreadEnd thread_end;

TEST(Engine, MoreReadyIsWhetherTheNextSlotIsDone) {
  Ready r;
  auto fill_ready = [](void* context, std::size_t slot, bool* has_work) {
    Ready& r = *static_cast<Ready*>(context);
    *has_work = true;
    r.in_slot[slot] = r.fills++;
    return r.fills < r.total ? engine::Filled::kMore : engine::Filled::kLast;
  };
  auto work_ready = [](void* context, std::size_t slot, unsigned char*) {
    Ready& r = *static_cast<Ready*>(context);
    const std::size_t n = r.in_slot[slot];
    thread_end.ready = &r;
    if (did_last == 4) r.four_done.set();
    bool in_time = true;
    if (n == 3) in_time = r.two_delivered.wait();
    if (n == 2) in_time = r.four_done.wait();
    if (n == 6) in_time = r.last_done.wait();
    if (!in_time) r.stuck = true;
    r.finished[n] = true;
    did_last = n;
  };
  auto deliver_ready = [](void* context, std::size_t, bool more_ready) {
    Ready& r = *static_cast<Ready*>(context);
    const std::size_t n = r.delivered++;
    r.ready[n] = more_ready ? 1 : 0;
    r.next_finished[n] = n + 1 < r.total && r.finished[n + 1];
    if (n == 2) r.two_delivered.set();
  };
  engine::Job job = {&r, 8, fill_ready, work_ready, deliver_ready, nullptr};
  EXPECT_EQ(engine::run(job, 3, 0), 3u);
  EXPECT_FALSE(r.stuck.load()) << "a work waited in vain: stuck";
  ASSERT_EQ(r.delivered, r.total);
  for (std::size_t n = 0; n < r.total; ++n) {
    if (r.ready[n] == 1) {
      EXPECT_TRUE(r.next_finished[n]) << "more_ready at " << n;
    }
  }
  EXPECT_EQ(r.ready[2], 0) << "the next, 3, is held";
  EXPECT_EQ(r.ready[6], 1) << "the last is done before 6";
  EXPECT_EQ(r.ready[7], 0) << "nothing follows the last";
}

// How far the reader fills ahead of the calling thread while the first
// slot's work holds everything up.
struct Ahead {
  std::size_t total = 100;
  std::size_t wanted = 0;  // the lead the first slot's work waits for
  std::atomic<std::size_t> fills{0};
  std::atomic<std::size_t> delivered{0};
  std::atomic<std::size_t> most_ahead{0};
  std::size_t ahead_while_held = 0;  // most_ahead when the first slot's work ends
  bool others_wait = false;          // the other slots' work waits in the kernel: workers grow
  bool stuck = false;
  std::vector<std::size_t> in_slot;
};

engine::Filled fill_ahead(void* context, std::size_t slot, bool* has_work) {
  Ahead& a = *static_cast<Ahead*>(context);
  on_reader = true;
  const std::size_t n = a.fills.load();
  *has_work = n < a.total;
  if (*has_work) {
    a.in_slot[slot] = n;
    const std::size_t ahead = n + 1 - a.delivered.load();
    if (ahead > a.most_ahead.load()) a.most_ahead = ahead;
    reader_fills = n + 1;
    a.fills = n + 1;
  }
  return a.fills.load() < a.total ? engine::Filled::kMore : engine::Filled::kLast;
}

// The first slot's work spins (in user space: no wait in the kernel, so
// the workers do not grow) until the reader is `wanted` slots ahead and
// waits there, after its last fill: as far as it may go.
void work_ahead(void* context, std::size_t slot, unsigned char*) {
  Ahead& a = *static_cast<Ahead*>(context);
  if (a.in_slot[slot] != 0) {
    for (int i = 0; a.others_wait && i < engine::kWaitsToGrow + 1; ++i) {
      timespec t = {0, 200000};  // 0.2 ms
      nanosleep(&t, nullptr);
    }
    return;
  }
  a.stuck = !wait_until(
      [&a] { return a.most_ahead >= a.wanted && reader_waited_after.load() == a.fills.load(); },
      true);
  a.ahead_while_held = a.most_ahead.load();
}

void deliver_ahead(void* context, std::size_t, bool) { ++static_cast<Ahead*>(context)->delivered; }

std::size_t most_ahead(std::size_t slots, unsigned jobs, unsigned most, std::size_t wanted,
                       bool others_wait = false, bool late = false) {
  late_starts = late;
  starts = 0;
  reader_waited_after = 0;
  Ahead a;
  a.wanted = wanted;
  a.others_wait = others_wait;
  a.in_slot.assign(slots, 0);
  engine::Job job = {&a, slots, fill_ahead, work_ahead, deliver_ahead, nullptr};
  engine::run(job, jobs, most);
  late_starts = false;
  EXPECT_FALSE(a.stuck) << "the reader never stopped at " << wanted << ": stuck";
  EXPECT_EQ(a.delivered.load(), a.total);
  EXPECT_EQ(a.most_ahead.load(), a.ahead_while_held);
  return a.ahead_while_held;
}

TEST(Engine, TheReaderFillsAheadEverySlotOrTwoPerWorkerWhileTheyMayGrow) {
  // Without growth every slot may be in flight; while the workers may
  // grow, two per started worker and two more.
  EXPECT_EQ(most_ahead(16, 2, 0, 16), 16u);
  EXPECT_EQ(most_ahead(16, 2, 8, 6), 6u);
  EXPECT_EQ(most_ahead(16, 3, 8, 8), 8u);
  EXPECT_EQ(most_ahead(6, 3, 8, 6), 6u);  // never more than the slots
  // Workers that grow (2 to 4) let the reader further ahead at once.
  EXPECT_EQ(most_ahead(16, 2, 4, 10, true), 10u);
  // A most no larger than the jobs is no growth.
  EXPECT_EQ(most_ahead(16, 2, 2, 16), 16u);
  // Workers that start late: the reader, started first, keeps to the lead
  // of a growing run, and goes on as soon as they are there.
  EXPECT_EQ(most_ahead(16, 2, 8, 6, false, true), 6u);
}

// Without threads, deliver's more_ready says what the fill said.
struct Said {
  std::size_t fills = 0;
  std::vector<bool> more;   // kMore for each fill
  std::vector<bool> ready;  // more_ready for each deliver
};

TEST(Engine, AloneDeliverSaysWhetherTheFillHadMoreAtHand) {
  Said s;
  s.more = {true, false, true, true, false, false};
  auto fill_said = [](void* context, std::size_t, bool* has_work) {
    Said& s = *static_cast<Said*>(context);
    *has_work = true;
    const std::size_t n = s.fills++;
    if (n + 1 == s.more.size()) return engine::Filled::kLast;
    return s.more[n] ? engine::Filled::kMore : engine::Filled::kDry;
  };
  auto deliver_said = [](void* context, std::size_t, bool more_ready) {
    static_cast<Said*>(context)->ready.push_back(more_ready);
  };
  engine::Job job = {&s,           4,      fill_said, [](void*, std::size_t, unsigned char*) {},
                     deliver_said, nullptr};
  EXPECT_EQ(engine::run(job, 1, 0), 0u);
  std::vector<bool> expected = s.more;
  expected.back() = false;  // the last fill says kLast
  EXPECT_EQ(s.ready, expected);
}

// The signals blocked in the thread that calls it.
bool blocks(int signal) {
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, signal) == 1;
}

struct Masks {
  std::size_t fills = 0;
  std::atomic<int> wrong{0};          // engine threads that take a process signal or block a fault
  std::atomic<std::size_t> stack{0};  // the largest stack of an engine thread
};

void check_thread(Masks& m) {
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD, SIGUSR1}) {
    if (!blocks(s)) ++m.wrong;
  }
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) {
    if (blocks(s)) ++m.wrong;
  }
  pthread_attr_t attr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  if (size > m.stack.load()) m.stack = size;
}

std::size_t default_stack() {
  std::size_t size = 0;
  std::thread([&size] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &size);
      pthread_attr_destroy(&attr);
    }
  }).join();
  return size;
}

TEST(Engine, ItsThreadsLeaveTheProcessSignalsToTheCallerAndHaveSmallStacks) {
  Masks m;
  auto fill_masks = [](void* context, std::size_t, bool* has_work) {
    Masks& m = *static_cast<Masks*>(context);
    check_thread(m);  // the reader
    *has_work = true;
    return ++m.fills < 50 ? engine::Filled::kMore : engine::Filled::kLast;
  };
  auto work_masks = [](void* context, std::size_t, unsigned char*) {
    check_thread(*static_cast<Masks*>(context));  // a worker
  };
  engine::Job job = {&m, 8, fill_masks, work_masks, [](void*, std::size_t, bool) {}, nullptr};
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, nullptr, &before);
  ASSERT_FALSE(blocks(SIGINT));
  EXPECT_EQ(engine::run(job, 3, 0), 3u);
  EXPECT_EQ(m.wrong.load(), 0);
  // The calling thread's own mask is as it was.
  for (int s = 1; s < 32; ++s) EXPECT_EQ(blocks(s), sigismember(&before, s) == 1) << s;
  EXPECT_GT(m.stack.load(), 0u);
  EXPECT_LT(m.stack.load(), default_stack());
}

// The calling thread, waiting on a slot that takes long, calls
// job.waiting about every 100 ms: neither never (the slot's work waits for
// twelve calls, long enough to cross a whole second of the clock) nor in a
// loop (each call comes after a wait of 100 ms: never more calls than
// tenths of a second the run took, however fast or loaded the machine).
struct Waits {
  std::size_t fills = 0;
  std::atomic<int> calls{0};
  bool stuck = false;
};

TEST(Engine, WaitingIsCalledEveryTenthOfASecondWhileASlotTakesLong) {
  Waits w;
  auto fill_one = [](void* context, std::size_t, bool* has_work) {
    *has_work = static_cast<Waits*>(context)->fills++ == 0;
    return engine::Filled::kLast;
  };
  auto work_long = [](void* context, std::size_t, unsigned char*) {
    Waits& w = *static_cast<Waits*>(context);
    w.stuck = !wait_until([&w] { return w.calls >= 12; });
  };
  auto waiting = [](void* context) { ++static_cast<Waits*>(context)->calls; };
  engine::Job job = {&w, 4, fill_one, work_long, [](void*, std::size_t, bool) {}, waiting};
  const double start = seconds_now();
  engine::run(job, 2, 0);
  const double took = seconds_now() - start;
  EXPECT_FALSE(w.stuck) << "waiting() was not called twelve times: " << w.calls.load();
  EXPECT_LE(w.calls.load(), static_cast<int>(took / 0.1) + 1) << "in " << took << " s";
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kPrivateTablesKept = false;  // the engine shares the table under ThreadSanitizer
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kPrivateTablesKept = false;
#else
constexpr bool kPrivateTablesKept = true;
#endif
#else
constexpr bool kPrivateTablesKept = true;
#endif

// A pipe whose write end another thread closes while a worker is at work:
// its reader sees the end at once, before the run returns, unless the
// caller asked for descriptor tables of the workers' own, which hold the
// write end until they end.
struct Closing {
  int pipe[2] = {-1, -1};
  Event working;        // the worker is in the slot's work
  Event looked;         // the closing thread has looked at the read end
  bool ended = false;   // the read end saw the end while the worker worked
  bool in_time = true;  // the work heard from the closing thread
  std::size_t fills = 0;
};

TEST(Engine, TheCallersDescriptorsAreItsOwnUnlessPrivateTablesAreAsked) {
  for (bool private_tables : {false, true}) {
    if (private_tables && !kPrivateTablesKept) continue;
    SCOPED_TRACE(private_tables ? "private tables" : "the process's table");
    Closing c;
    ASSERT_EQ(::pipe(c.pipe), 0);
    auto fill_one = [](void* context, std::size_t, bool* has_work) {
      *has_work = static_cast<Closing*>(context)->fills++ == 0;
      return engine::Filled::kLast;
    };
    auto work_held = [](void* context, std::size_t, unsigned char*) {
      Closing& c = *static_cast<Closing*>(context);
      c.working.set();
      c.in_time = c.looked.wait();
    };
    std::thread closer([&c, private_tables] {
      if (!c.working.wait()) return;
      ::close(c.pipe[1]);
      // The end comes at once when no other reference to the write end
      // is left; a table that still holds one keeps it open until the
      // worker ends, which waits for this look.
      pollfd p = {c.pipe[0], POLLIN, 0};
      const int ready = ::poll(&p, 1, private_tables ? 0 : 20000);
      char byte;
      c.ended = ready == 1 && ::read(c.pipe[0], &byte, 1) == 0;
      c.looked.set();
    });
    engine::Job job = {&c, 4, fill_one, work_held, [](void*, std::size_t, bool) {}, nullptr};
    job.private_descriptors = private_tables;
    EXPECT_EQ(engine::run(job, 2, 0), 2u);
    closer.join();
    EXPECT_TRUE(c.in_time) << "the closing thread never looked: stuck";
    EXPECT_EQ(c.ended, !private_tables);
    ::close(c.pipe[0]);
  }
}

// A run asked to stop while its works are held: no fill, work or deliver
// begins after the engine sees it (the calling thread has no waiting()
// that would wake it), and run() returns once the works held end.
// Threaded, both workers are held and nothing is delivered; alone, the
// one work held is delivered, and nothing follows it.
struct Stopping {
  volatile int stop = 0;
  std::atomic<std::size_t> fills{0};
  std::atomic<unsigned> begun{0};
  std::atomic<std::size_t> delivered{0};
  unsigned held = 0;  // the first works, held until the stop
  Event all_held;
  Event released;
  std::atomic<bool> stuck{false};
};

TEST(Engine, AStoppedRunBeginsNothingMoreAndEndsWithItsWorks) {
  for (unsigned jobs : {2u, 1u}) {
    SCOPED_TRACE("jobs " + std::to_string(jobs));
    Stopping st;
    st.held = jobs;
    auto fill_on = [](void* context, std::size_t, bool* has_work) {
      ++static_cast<Stopping*>(context)->fills;
      *has_work = true;
      return engine::Filled::kMore;  // the input never ends by itself
    };
    auto work_held = [](void* context, std::size_t, unsigned char*) {
      Stopping& st = *static_cast<Stopping*>(context);
      const unsigned n = ++st.begun;
      if (n > st.held) return;
      if (n == st.held) st.all_held.set();
      if (!st.released.wait()) st.stuck = true;
    };
    auto deliver_counted = [](void* context, std::size_t, bool) {
      ++static_cast<Stopping*>(context)->delivered;
    };
    std::thread stopper([&st] {
      if (!st.all_held.wait()) st.stuck = true;
      __atomic_store_n(&st.stop, 1, __ATOMIC_RELEASE);
      st.released.set();
    });
    engine::Job job = {&st, 8, fill_on, work_held, deliver_counted, nullptr};
    job.stop = &st.stop;
    engine::run(job, jobs, 0);
    stopper.join();
    EXPECT_FALSE(st.stuck.load());
    EXPECT_EQ(st.begun.load(), jobs);
    EXPECT_EQ(st.delivered.load(), jobs == 1 ? 1u : 0u);
    EXPECT_LE(st.fills.load(), jobs == 1 ? 1u : 8u);
  }
  // Asked before it starts, nothing at all.
  Stopping st;
  st.stop = 1;
  engine::Job job = {&st,
                     8,
                     [](void* context, std::size_t, bool* has_work) {
                       ++static_cast<Stopping*>(context)->fills;
                       *has_work = true;
                       return engine::Filled::kMore;
                     },
                     [](void*, std::size_t, unsigned char*) {},
                     [](void*, std::size_t, bool) {},
                     nullptr};
  job.stop = &st.stop;
  for (unsigned jobs : {1u, 3u}) {
    engine::run(job, jobs, 0);
    EXPECT_EQ(st.fills.load(), 0u) << jobs;
  }
}

// A paced fill: the items are numbers, as many as the engine asks for of
// those at hand (all `total` of them from the start).
struct Paced {
  std::size_t total = 0;
  std::size_t next = 0;  // the reader's alone
  std::vector<std::size_t> first, end;
  std::vector<std::size_t> sizes;  // of each fill, in order (the reader's)
  std::atomic<std::size_t> fills{0};
  std::atomic<std::size_t> in_flight{0};
  std::atomic<std::size_t> delivered_items{0};
  std::size_t barrier = 0;  // each item waits until this many are in flight
  long item_sleep_ns = 0;   // each item's work sleeps this long at least
  std::atomic<bool> stuck{false};
  bool in_order = true;
};

engine::Filled fill_paced(void* context, std::size_t slot, std::size_t most, std::size_t* items) {
  Paced& p = *static_cast<Paced*>(context);
  p.first[slot] = p.next;
  p.next = p.total - p.next < most ? p.total : p.next + most;
  p.end[slot] = p.next;
  p.sizes.push_back(p.next - p.first[slot]);
  *items = p.next - p.first[slot];
  ++p.fills;
  return p.next < p.total ? engine::Filled::kMore : engine::Filled::kLast;
}

void work_paced(void* context, std::size_t slot, unsigned char*) {
  Paced& p = *static_cast<Paced*>(context);
  for (std::size_t i = p.first[slot]; i < p.end[slot]; ++i) {
    ++p.in_flight;
    if (p.item_sleep_ns > 0) {
      timespec t = {0, p.item_sleep_ns};
      nanosleep(&t, nullptr);
    }
    if (p.barrier > 0 && !p.stuck && !wait_until([&p] { return p.in_flight >= p.barrier; }))
      p.stuck = true;  // once: the other items do not wait for it again
  }
}

void deliver_paced(void* context, std::size_t slot, bool) {
  Paced& p = *static_cast<Paced*>(context);
  if (p.first[slot] != p.delivered_items) p.in_order = false;
  p.delivered_items += p.end[slot] - p.first[slot];
}

unsigned run_paced(Paced& p, std::size_t slots, unsigned jobs, std::size_t most_per_fill) {
  p.first.assign(slots, 0);
  p.end.assign(slots, 0);
  engine::Job job = {&p, slots, nullptr, work_paced, deliver_paced, nullptr};
  job.fill_up_to = fill_paced;
  job.most_per_fill = most_per_fill;
  const unsigned started = engine::run(job, jobs, 0);
  EXPECT_FALSE(p.stuck.load()) << "a wait met its deadline: stuck";
  EXPECT_EQ(p.delivered_items.load(), p.total);
  EXPECT_TRUE(p.in_order);
  return started;
}

// 64 items at hand from the start, 64 workers: each item's work waits
// until 64 are in flight, which only a run that gives every worker one
// item of its own reaches (one slot of two items leaves 63 slots for 64
// items).
TEST(Engine, APacedFillGivesEachIdleWorkerOneItemFromTheFirstOn) {
  Paced p;
  p.total = 64;
  p.barrier = 64;
  EXPECT_EQ(run_paced(p, 130, 64, 64), 64u);
  EXPECT_EQ(p.sizes, std::vector<std::size_t>(64, 1));
}

// Once work is timed, a fill asks for about a millisecond's worth of
// items, from one to the most.  Items whose work sleeps 2 ms (a read from
// slow storage: never less, however fast the machine) go one at a time
// all along; alone, every fill asks for the most.
TEST(Engine, APacedFillAsksForAMillisecondsWorthOfItems) {
  const struct {
    unsigned long long item_ns;
    std::size_t most, want;
  } cases[] = {{0, 64, 1},        {1, 64, 64},     {15625, 64, 64},
               {20000, 64, 50},   {500000, 64, 2}, {1000000, 64, 1},
               {50000000, 64, 1}, {10, 1, 1},      {10, 0, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(engine::paced_items(c.item_ns, c.most), c.want) << c.item_ns << " ns, " << c.most;
  }

  Paced slow;
  slow.total = 24;
  slow.item_sleep_ns = 2L * 1000 * 1000;
  EXPECT_EQ(run_paced(slow, 16, 2, 16), 2u);
  EXPECT_EQ(slow.sizes, std::vector<std::size_t>(24, 1));

  Paced alone;
  alone.total = 40;
  EXPECT_EQ(run_paced(alone, 16, 1, 16), 0u);
  EXPECT_EQ(alone.sizes, (std::vector<std::size_t>{16, 16, 8}));
}

}  // namespace
}  // namespace tolve
