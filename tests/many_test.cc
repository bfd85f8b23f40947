// tolve_identify_many() through libtolve.so.1, on real files: every result
// is the one tolve_identify() gives for its path, in the order of the
// paths, for one thread and many, for a list with every path many times,
// for lists that end on and beside the slots' boundaries; the null
// arguments; and the calling thread alone when no thread can start.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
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

// No more than one worker for each 32 paths: 8 jobs asked for, and the
// reader besides the workers, or no thread at all for one worker's paths.
TEST_F(IdentifyMany, OneWorkerForEachThirtyTwoPaths) {
  const struct {
    std::size_t paths;
    int threads;
  } cases[] = {{1, 0}, {31, 0}, {32, 0}, {33, 3}, {64, 3}, {65, 4}, {96, 4}, {97, 5}};
  for (const auto& c : cases) {
    std::vector<const char*> names(c.paths, paths_[0].c_str());
    EXPECT_EQ(threads_of(names, 8), c.threads) << c.paths << " paths";
  }
}

// The workers grow while their reads wait for the disk: by default up to
// four per processor, with jobs given never beyond them.  2,000 files put
// out of the page cache (posix_fadvise) before each call, in a child pinned
// to one processor; its exit status is the threads the call started.
TEST_F(IdentifyMany, WorkersGrowWhileReadsWaitUpToFourPerProcessor) {
  std::vector<std::string> files;
  for (int i = 0; i < 2000; ++i) {
    files.push_back(dir_ + "/cold" + std::to_string(i) + ".zip");
    const int fd = ::open(files.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string bytes = "PK\3\4" + std::string(4000, static_cast<char>('a' + i % 26));
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::close(fd), 0);
  }
  std::vector<const char*> names;
  for (const std::string& f : files) names.push_back(f.c_str());
  auto cold = [&] {  // pages under write-back stay: the file system's sync first
    const int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    ASSERT_EQ(syncfs(dir), 0);
    ::close(dir);
    for (const std::string& f : files) {
      const int fd = ::open(f.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
      ::close(fd);
    }
  };
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &all)) ++cpu;
  auto threads_pinned = [&](unsigned jobs) {
    const pid_t child = fork();
    if (child == 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(90);
      _exit(threads_of(names, jobs));
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  };
  cold();
  EXPECT_EQ(threads_pinned(0), 5) << "by default from the disk: the reader and 4 workers";
  EXPECT_EQ(threads_pinned(0), 2) << "by default from the cache: the reader and 1 worker";
  cold();
  EXPECT_EQ(threads_pinned(2), 3) << "2 jobs from the disk: the reader and 2 workers";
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

}  // namespace
