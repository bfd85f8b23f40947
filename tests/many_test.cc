// tolve_identify_many() through libtolve.so.1, on real files: every result
// is the one tolve_identify() gives for its path, in the order of the
// paths, for one thread and many, for a list with every path many times,
// for lists that end on and beside the slots' boundaries; the null
// arguments; and the calling thread alone when no thread can start.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/temp_dir.h"
#include "tolve/tolve.h"

// Every thread started in this process, the library's included: the test
// program's own pthread_create() comes before the C library's, so the
// library's calls reach it too.
std::atomic<int> threads_started{0};

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*),
                              void* arg) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  ++threads_started;
  return real(thread, attr, body, arg);
}

namespace {

class IdentifyMany : public tolve::test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    const std::string zip = std::string("PK\x03\x04\x14\x00\x00\x00\x08\x00", 10) + "zzzzzzzzzz";
    std::string sfx = "MZ";
    sfx.resize(40000, '\0');
    sfx.replace(700, 6, "aRJsfX");
    const std::pair<const char*, std::string> files[] = {
        {"a.zip", zip},
        {"p.gif", std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14)},
        {"p.jpg", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01", 12)},
        {"p.bmp", "BM" + std::string(60, '\0')},
        {"t.txt", "plain text\n"},
        {"e.txt", ""},
        {"setup.exe", sfx},
        {"plain.exe", "MZ" + std::string(9000, '\0')},
        {"zip.dat", zip},
    };
    for (const auto& [name, bytes] : files) paths_.push_back(write(name, bytes));
    ASSERT_EQ(mkdir((dir_ + "/adir").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir_ + "/fifo.zip").c_str(), 0644), 0);
    paths_.push_back(dir_ + "/adir");
    paths_.push_back(dir_ + "/fifo.zip");
    paths_.push_back(dir_ + "/missing.zip");
    paths_.push_back(dir_ + "/a.zip/x");
    paths_.push_back("");
    paths_.push_back(std::string(5000, 'n'));
  }

  static std::vector<const char*> pointers(const std::vector<std::string>& names) {
    std::vector<const char*> p;
    for (const std::string& n : names) p.push_back(n.c_str());
    return p;
  }

  // tolve_identify_many() over `names` with `jobs`, against tolve_identify()
  // for each name.
  static void expect_as_one_by_one(const std::vector<const char*>& names, unsigned jobs) {
    std::vector<tolve_result> many(names.size(), tolve_result{-7, -7, -7, "unset"});
    ASSERT_EQ(tolve_identify_many(names.data(), names.size(), jobs, many.data()), 0);
    for (std::size_t i = 0; i < names.size(); ++i) {
      tolve_result one;
      tolve_identify(names[i], &one);
      const char* name = names[i] != nullptr ? names[i] : "(null)";
      SCOPED_TRACE(std::string(name).substr(0, 80) + " at " + std::to_string(i) + ", jobs " +
                   std::to_string(jobs));
      ASSERT_EQ(many[i].outcome, one.outcome);
      ASSERT_EQ(many[i].status, one.status);
      ASSERT_EQ(many[i].error, one.error);
      ASSERT_EQ(many[i].format, one.format);  // the same static text
    }
  }

  std::vector<std::string> paths_;
};

TEST_F(IdentifyMany, EachResultIsTolveIdentifysForItsPathInOrder) {
  std::vector<const char*> names = pointers(paths_);
  names.push_back(nullptr);  // a name that reaches nothing
  for (unsigned jobs : {0u, 1u, 2u, 8u, 64u}) expect_as_one_by_one(names, jobs);
}

TEST_F(IdentifyMany, EveryPathManyTimesShuffled) {
  std::vector<const char*> base = pointers(paths_);
  std::vector<const char*> names;
  for (int k = 0; k < 300; ++k) names.insert(names.end(), base.begin(), base.end());
  std::shuffle(names.begin(), names.end(), std::mt19937(16));
  for (unsigned jobs : {1u, 3u, 16u, 200u}) expect_as_one_by_one(names, jobs);
}

TEST_F(IdentifyMany, ListsAtAndBesideTheSlotsBoundaries) {
  std::vector<const char*> base = pointers(paths_);
  for (std::size_t count : {1u, 2u, 31u, 32u, 33u, 63u, 64u, 65u, 1000u}) {
    std::vector<const char*> names;
    for (std::size_t i = 0; i < count; ++i) names.push_back(base[(i * 7) % base.size()]);
    for (unsigned jobs : {2u, 7u}) expect_as_one_by_one(names, jobs);
  }
}

TEST_F(IdentifyMany, NothingToDoAndNullArguments) {
  tolve_result r = {-7, -7, -7, "unset"};
  EXPECT_EQ(tolve_identify_many(nullptr, 0, 4, nullptr), 0);
  const char* one[] = {paths_[0].c_str()};
  errno = 0;
  EXPECT_EQ(tolve_identify_many(nullptr, 1, 4, &r), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(tolve_identify_many(one, 1, 4, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(r.outcome, -7);  // untouched
  ASSERT_EQ(tolve_identify_many(one, 1, 4, &r), 0);
  EXPECT_EQ(r.outcome, TOLVE_OUTCOME_ZIP);
}

pthread_mutex_t hold = PTHREAD_MUTEX_INITIALIZER;

// Waits until the test lets go of `hold`, so that it counts while the
// next one is started.
void* idle(void*) {
  pthread_mutex_lock(&hold);
  pthread_mutex_unlock(&hold);
  return nullptr;
}

// How many threads a process can have running at once now, at most
// `most`; each is joined after.
int startable_threads(int most) {
  std::vector<pthread_t> threads;
  pthread_mutex_lock(&hold);
  for (int i = 0; i < most; ++i) {
    pthread_t t;
    if (pthread_create(&t, nullptr, idle, nullptr) != 0) break;
    threads.push_back(t);
  }
  pthread_mutex_unlock(&hold);
  for (pthread_t t : threads) pthread_join(t, nullptr);
  return static_cast<int>(threads.size());
}

// Under a limit of processes that lets no thread start, or only one (the
// engine's reader, with no worker after it), the calling thread does the
// work.  In a child process; as root, under a user id of its own, whom the
// limit binds and no other process shares.
TEST_F(IdentifyMany, FewOrNoThreadsCanStartTheResultsStayTheSame) {
  std::vector<const char*> base = pointers(paths_);
  std::vector<const char*> names;
  for (int k = 0; k < 40; ++k) names.insert(names.end(), base.begin(), base.end());
  std::vector<tolve_result> want(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) tolve_identify(names[i], &want[i]);
  const bool root = getuid() == 0;
  for (rlim_t limit : {1, 2}) {
    if (!root && limit > 1) continue;  // the user's other processes count too
    SCOPED_TRACE("processes " + std::to_string(limit));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const uid_t own = 56000 + static_cast<uid_t>(getpid()) % 4000;
      if (root && (setgid(own) != 0 || setuid(own) != 0)) _exit(3);
      struct rlimit lim = {limit, limit};
      if (setrlimit(RLIMIT_NPROC, &lim) != 0) _exit(4);
      // The limit binds: fewer threads than it at once (a thread just
      // joined may still count for a moment, so fewer still at times).
      if (startable_threads(3) > static_cast<int>(limit) - 1) _exit(7);
      std::vector<tolve_result> got(names.size());
      if (tolve_identify_many(names.data(), names.size(), 16, got.data()) != 0) _exit(5);
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (got[i].outcome != want[i].outcome || got[i].status != want[i].status ||
            got[i].error != want[i].error || got[i].format != want[i].format)
          _exit(6);
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3, 4: set-up; 7: the limit does not bind; 5, 6: results";
  }
}

// The threads one call starts.
int threads_of(const std::vector<const char*>& names, unsigned jobs) {
  std::vector<tolve_result> got(names.size());
  const int before = threads_started;
  if (tolve_identify_many(names.data(), names.size(), jobs, got.data()) != 0) return -1;
  return threads_started - before;
}

// By default one worker per processor the caller may run on, up to four
// per processor: pinned to one processor, the reader and one to four
// workers, however many processors the machine has.  In a child process,
// whose affinity its threads inherit.
TEST_F(IdentifyMany, TheDefaultThreadsFollowTheProcessorsTheCallerMayUse) {
  std::vector<const char*> names(std::size_t{40} * 32, paths_[0].c_str());
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &all)) ++cpu;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(90);
    _exit(threads_of(names, 0));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_NE(WEXITSTATUS(status), 90) << "cannot pin the child";
  EXPECT_GE(WEXITSTATUS(status), 2);
  EXPECT_LE(WEXITSTATUS(status), 5);
}

// No more than one worker for each path: 8 jobs asked for, and the reader
// besides the workers, or no thread at all for one path.
TEST_F(IdentifyMany, OneWorkerForEachPathAtMost) {
  const struct {
    std::size_t paths;
    int threads;
  } cases[] = {{1, 0}, {2, 3}, {3, 4}, {7, 8}, {8, 9}, {9, 9}, {33, 9}, {97, 9}};
  for (const auto& c : cases) {
    std::vector<const char*> names(c.paths, paths_[0].c_str());
    EXPECT_EQ(threads_of(names, 8), c.threads) << c.paths << " paths";
  }
}

// A call made on a thread of its own whose opens of one name wait, in the
// kernel, until the test lets them go (every other open waits there too,
// for the moment the supervisor takes to answer: a wait as a disk's): the thread and the threads it
// starts (the library's) have their openat() calls handed to a supervisor
// here (a seccomp filter with a listener), which lets every other open go
// on at once.  The test hears when the first open of the name is waiting,
// so it acts while the call is surely in progress, without any sleep.
class HeldOpens {
 public:
  explicit HeldOpens(std::string held) : held_(std::move(held)) {}
  ~HeldOpens() {
    release();
    if (call_.joinable()) call_.join();
    quit_ = true;
    if (supervisor_.joinable()) supervisor_.join();
    if (listener_ >= 0) close(listener_);
  }

  // Starts `call` on the filtered thread; false (with `why`) when this
  // system does not let a process filter its own calls.
  template <typename Call>
  bool start(Call call, std::string* why) {
    // The handshake outlives this function: the call's thread may still be
    // taking the lock back after the last notify.
    std::mutex& m = start_lock_;
    std::condition_variable& cv = start_changed_;
    int& state = start_state_;  // 1: filtered, -1: refused, 2: go
    call_ = std::thread([&m, &cv, &state, this, call] {
      struct sock_filter code[] = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      };
      struct sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
      int fd = -1;
      if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) {
        fd = static_cast<int>(syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER,
                                      SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
      }
      {
        std::unique_lock<std::mutex> hold(m);
        listener_ = fd;
        state = fd >= 0 ? 1 : -1;
        cv.notify_all();
        // The call begins once its opens are answered.
        if (fd >= 0) cv.wait(hold, [&] { return state == 2; });
      }
      if (fd >= 0) call();
      finished_ = true;
    });
    std::unique_lock<std::mutex> hold(m);
    cv.wait(hold, [&] { return state != 0; });
    if (state < 0) {
      *why = std::string("seccomp with a listener: ") + std::strerror(errno);
      hold.unlock();
      call_.join();
      return false;
    }
    supervisor_ = std::thread([this] { supervise(); });
    state = 2;
    cv.notify_all();
    return true;
  }

  // Waits until an open of the held name waits; false after a deadline
  // that only a call that never opens it meets.
  bool wait_held() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(30), [this] { return !waiting_.empty(); });
  }

  // Lets the waiting opens go, and every later one at once.
  void release() {
    std::lock_guard<std::mutex> hold(lock_);
    released_ = true;
    for (std::uint64_t id : waiting_) answer(id);
    waiting_.clear();
  }

  // Waits for the call to return; false after a deadline only a stuck
  // call meets.
  bool join() {
    for (int i = 0; i < 30000 && !finished_; ++i) usleep(1000);
    if (!finished_) return false;
    call_.join();
    return true;
  }

  bool finished() const { return finished_; }

 private:
  void answer(std::uint64_t id) {
    struct seccomp_notif_resp response = {};
    response.id = id;
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    (void)ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &response);
  }

  // Whether the bytes at `address` of this process are the held name and
  // its end.
  bool reads_as_held(std::uint64_t address) const {
    std::vector<char> got(held_.size() + 1);
    iovec local = {got.data(), got.size()};
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the kernel gives the pointer as a number
    iovec remote = {reinterpret_cast<void*>(address), got.size()};
    return address != 0 &&
           process_vm_readv(getpid(), &local, 1, &remote, 1, 0) ==
               static_cast<ssize_t>(got.size()) &&
           std::memcmp(got.data(), held_.c_str(), got.size()) == 0;
  }

  void supervise() {
    while (!quit_) {
      pollfd p = {listener_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0 || (p.revents & POLLIN) == 0) continue;
      struct seccomp_notif request = {};
      if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
      // The caller is a thread of this process, stopped in the call: its
      // path is read through the kernel (process_vm_readv), which orders
      // it after the thread's writes as ThreadSanitizer cannot see.
      const bool is_held = reads_as_held(request.data.args[1]);
      std::lock_guard<std::mutex> hold(lock_);
      if (!released_ && is_held) {
        waiting_.push_back(request.id);
        changed_.notify_all();
      } else {
        answer(request.id);
      }
    }
  }

  std::string held_;
  std::mutex start_lock_;
  std::condition_variable start_changed_;
  int start_state_ = 0;
  int listener_ = -1;
  std::thread call_;
  std::thread supervisor_;
  std::atomic<bool> finished_{false};
  std::atomic<bool> quit_{false};
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::uint64_t> waiting_;
  bool released_ = false;
};

// The workers grow while their opens wait in the kernel, as reads from a
// disk do: by default up to four per processor, with jobs given never
// beyond them.  2,000 files, in a child pinned to one processor whose exit
// status is the threads the call started; their opens wait for a
// supervisor (HeldOpens, holding no name) or, from the page cache, never.
TEST_F(IdentifyMany, WorkersGrowWhileOpensWaitUpToFourPerProcessor) {
  std::vector<std::string> files;
  for (int i = 0; i < 2000; ++i) {
    std::string name = std::to_string(i);
    name += ".zip";
    files.push_back(write(name, "PK\3\4 some bytes"));
  }
  std::vector<const char*> names;
  for (const std::string& f : files) names.push_back(f.c_str());
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &all)) ++cpu;
  auto threads_pinned = [&](unsigned jobs, bool waiting) {
    const pid_t child = fork();
    if (child == 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(90);
      if (!waiting) _exit(threads_of(names, jobs));
      int threads = -1;
      HeldOpens opens("");
      std::string why;
      if (!opens.start([&] { threads = threads_of(names, jobs); }, &why)) _exit(91);
      if (!opens.join()) _exit(92);
      _exit(threads);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  };
  const int waiting = threads_pinned(0, true);
  if (waiting == 91) GTEST_SKIP() << "no seccomp listener here";
  EXPECT_EQ(waiting, 5) << "by default, opens that wait: the reader and 4 workers";
  EXPECT_EQ(threads_pinned(0, false), 2) << "by default from the cache: the reader and 1 worker";
  EXPECT_EQ(threads_pinned(2, true), 3) << "2 jobs, opens that wait: the reader and 2 workers";
}

// At most 1,024 workers, however many jobs are asked for: with enough
// paths for more, 1,025 jobs start as many threads as 1,024, and 1,023 one
// fewer.
TEST_F(IdentifyMany, JobsAreCappedAtAThousandAndTwentyFour) {
  const std::string missing = dir_ + "/missing.zip";
  std::vector<const char*> names(std::size_t{1100} * 32, missing.c_str());
  const int at_cap = threads_of(names, 1024);
  ASSERT_GT(at_cap, 1024);  // the workers and the reader
  EXPECT_EQ(threads_of(names, 1025), at_cap);
  EXPECT_EQ(threads_of(names, 5000), at_cap);
  EXPECT_EQ(threads_of(names, 1023), at_cap - 1);
}

// While the call runs, the caller's descriptors are its own: a pipe whose
// write end the test closes, with the call held in an open, sees its end
// at once.
TEST_F(IdentifyMany, ThePipeACallerClosesEndsWhileTheCallRuns) {
  const std::string held = paths_[0];
  std::vector<const char*> names(std::size_t{200}, held.c_str());
  std::vector<tolve_result> got(names.size());
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  HeldOpens opens(held);
  std::string why;
  if (!opens.start([&] { tolve_identify_many(names.data(), names.size(), 4, got.data()); }, &why))
    GTEST_SKIP() << why;
  ASSERT_TRUE(opens.wait_held()) << "the call never opened the file";
  ASSERT_FALSE(opens.finished());
  close(p[1]);
  pollfd look = {p[0], POLLIN, 0};
  const bool ended = poll(&look, 1, 0) == 1 && (look.revents & POLLHUP) != 0;
  opens.release();
  ASSERT_TRUE(opens.join()) << "the call never returned";
  close(p[0]);
  EXPECT_TRUE(ended) << "a thread of the call still holds the write end";
  EXPECT_EQ(got.back().outcome, TOLVE_OUTCOME_ZIP);
}

// tolve_identify_many_until(): a stop never set changes nothing; a stop
// set before the call identifies nothing; a stop set while the call is
// held in the open of its first path ends it once that open is let go,
// every path not begun left ECANCELED.
TEST_F(IdentifyMany, AStoppedCallEndsOnceThePathsInProgressAreDone) {
  std::vector<const char*> base = pointers(paths_);
  std::vector<const char*> names;
  for (int k = 0; k < 20; ++k) names.insert(names.end(), base.begin(), base.end());
  for (unsigned jobs : {1u, 4u, 0u}) {
    SCOPED_TRACE("jobs " + std::to_string(jobs));
    volatile int stop = 0;
    std::vector<tolve_result> got(names.size());
    ASSERT_EQ(tolve_identify_many_until(names.data(), names.size(), jobs, got.data(), &stop), 0);
    for (std::size_t i = 0; i < names.size(); ++i) {
      tolve_result one;
      tolve_identify(names[i], &one);
      ASSERT_EQ(got[i].outcome, one.outcome) << i;
      ASSERT_EQ(got[i].error, one.error) << i;
    }
    stop = 1;
    errno = 0;
    ASSERT_EQ(tolve_identify_many_until(names.data(), names.size(), jobs, got.data(), &stop), -1);
    EXPECT_EQ(errno, ECANCELED);
    for (const tolve_result& r : got) {
      ASSERT_EQ(r.outcome, TOLVE_OUTCOME_NOT_OPENED);
      ASSERT_EQ(r.status, TOLVE_STATUS_NOT_OPENED);
      ASSERT_EQ(r.error, ECANCELED);
      ASSERT_EQ(r.format, nullptr);
    }
  }
  errno = 0;
  EXPECT_EQ(tolve_identify_many_until(nullptr, 1, 2, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);

  const std::string held = paths_[0];  // a.zip
  for (unsigned jobs : {1u, 4u}) {
    SCOPED_TRACE("held, jobs " + std::to_string(jobs));
    std::vector<const char*> same(std::size_t{1000}, held.c_str());
    std::vector<tolve_result> got(same.size());
    volatile int stop = 0;
    int returned = 0, error = 0;
    HeldOpens opens(held);
    std::string why;
    if (!opens.start(
            [&] {
              returned =
                  tolve_identify_many_until(same.data(), same.size(), jobs, got.data(), &stop);
              error = errno;
            },
            &why))
      GTEST_SKIP() << why;
    ASSERT_TRUE(opens.wait_held()) << "the call never opened the file";
    __atomic_store_n(&stop, 1, __ATOMIC_RELEASE);  // from another thread than the call's
    opens.release();
    ASSERT_TRUE(opens.join()) << "the stopped call never returned";
    EXPECT_EQ(returned, -1);
    EXPECT_EQ(error, ECANCELED);
    EXPECT_EQ(got.back().error, ECANCELED) << "the last path was begun after the stop";
    // Which paths were in progress is the workers' affair (any of the
    // first few, one per worker); that the held one was done is not.
    std::size_t identified = 0;
    for (const tolve_result& r : got) identified += r.outcome == TOLVE_OUTCOME_ZIP ? 1 : 0;
    EXPECT_GE(identified, std::size_t{1}) << "the path in progress is done";
    EXPECT_LE(identified, std::size_t{jobs}) << "paths were begun after the stop";
  }
}

}  // namespace
