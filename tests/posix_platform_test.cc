// The POSIX platform layer on real descriptors: interrupted and
// non-blocking reads and writes, and the opens that must refuse without
// leaving a descriptor behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/process.h"
#include "tests/temp_dir.h"

namespace tolve {
namespace {

using PosixPlatform = test::TempDirTest;

void on_alarm(int) {}

// SIGALRM interrupts a blocking call of this thread once, `ms` from now:
// no SA_RESTART, so the call fails with EINTR.
class AlarmOnce {
 public:
  explicit AlarmOnce(int ms) {
    struct sigaction sa = {};
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, &old_);
    itimerval t = {{0, 0}, {0, static_cast<suseconds_t>(ms) * 1000}};
    setitimer(ITIMER_REAL, &t, nullptr);
  }
  ~AlarmOnce() {
    itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_, nullptr);
  }

 private:
  struct sigaction old_ = {};
};

// Runs `work` on a thread that never takes SIGALRM, so the alarm reaches the
// test's own thread.
std::thread without_alarm(std::function<void()> work) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  std::thread t(std::move(work));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

// The lowest free descriptor: the same before and after a refused open
// when the refusal closed what it opened.
int lowest_free_descriptor() {
  int fd = dup(2);
  close(fd);
  return fd;
}

TEST_F(PosixPlatform, ReadGoesOnAfterAnInterruption) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::thread writer = without_alarm([&] {
    usleep(300000);  // well after the alarm
    (void)!::write(p[1], "data", 4);
  });
  char buf[8] = {};
  long n;
  {
    AlarmOnce alarm(50);
    n = plat::fd::read(p[0], buf, sizeof buf);
  }
  writer.join();
  EXPECT_EQ(n, 4);
  EXPECT_EQ(std::string(buf, 4), "data");
  close(p[0]);
  close(p[1]);
}

TEST_F(PosixPlatform, ReadEndsAtTheEndAndOnABadDescriptor) {
  const std::string path = write("short.bin", "ab");
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[8];
  EXPECT_EQ(plat::fd::read(fd, buf, sizeof buf), 2);
  errno = EINTR;  // left over from an earlier call: the end is still the end
  EXPECT_EQ(plat::fd::read(fd, buf, sizeof buf), 0);
  close(fd);
  EXPECT_LT(plat::fd::read(fd, buf, sizeof buf), 0) << "a closed descriptor";
}

// A blocking pipe that is full: the write is interrupted before any byte
// goes, and must go on once the reader drains the pipe.
TEST_F(PosixPlatform, WriteGoesOnAfterAnInterruption) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const int capacity = fcntl(p[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  const std::string fill(static_cast<std::size_t>(capacity), 'f');
  ASSERT_EQ(::write(p[1], fill.data(), fill.size()), capacity);
  std::size_t drained = 0;
  std::thread reader = without_alarm([&] {
    usleep(300000);
    char buf[65536];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) drained += static_cast<std::size_t>(n);
  });
  bool ok;
  {
    AlarmOnce alarm(50);
    ok = plat::write_all(p[1], "more", 4);
  }
  close(p[1]);
  reader.join();
  close(p[0]);
  EXPECT_TRUE(ok);
  EXPECT_EQ(drained, fill.size() + 4);
}

// The same on a non-blocking pipe: the wait for room is interrupted, and
// goes on.
TEST_F(PosixPlatform, WaitForRoomGoesOnAfterAnInterruption) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
  const int capacity = fcntl(p[1], F_GETPIPE_SZ);
  const std::string data(static_cast<std::size_t>(capacity) * 3, 'd');
  std::size_t drained = 0;
  std::thread reader = without_alarm([&] {
    usleep(300000);
    fcntl(p[0], F_SETFL, 0);  // the reader blocks as usual
    char buf[65536];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) drained += static_cast<std::size_t>(n);
  });
  bool ok;
  {
    AlarmOnce alarm(50);
    ok = plat::write_all(p[1], data.data(), data.size());
  }
  close(p[1]);
  reader.join();
  close(p[0]);
  EXPECT_TRUE(ok);
  EXPECT_EQ(drained, data.size());
}

// A non-blocking pipe with room for one byte: a write of more than
// PIPE_BUF bytes may be split, and the first write takes that one byte
// alone; the rest goes once the late reader makes room.  A write that
// takes one byte is progress, not a failure.
TEST_F(PosixPlatform, AWriteThatTakesOneByteGoesOn) {
  const std::string record(4097, 'r');
  // One byte short of full: a first write of the record takes one byte.
  auto nearly_full_pipe = [](int p[2], std::string* fill) {
    if (pipe2(p, O_NONBLOCK) != 0) return false;
    const int capacity = fcntl(p[1], F_GETPIPE_SZ);
    fill->assign(static_cast<std::size_t>(capacity > 1 ? capacity - 1 : 0), 'f');
    return capacity > 1 && ::write(p[1], fill->data(), fill->size()) == capacity - 1;
  };
  int p[2];
  std::string fill;
  ASSERT_TRUE(nearly_full_pipe(p, &fill));
  ASSERT_EQ(::write(p[1], record.data(), record.size()), 1) << "the case this test relies on";
  close(p[0]);
  close(p[1]);

  ASSERT_TRUE(nearly_full_pipe(p, &fill));
  std::string drained;
  std::thread reader([&] {
    usleep(300000);
    fcntl(p[0], F_SETFL, 0);  // the reader blocks as usual
    char buf[65536];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0)
      drained.append(buf, static_cast<std::size_t>(n));
  });
  const bool ok = plat::write_all(p[1], record.data(), record.size());
  close(p[1]);
  reader.join();
  close(p[0]);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(drained == fill + record)
      << drained.size() << " of " << fill.size() + record.size() << " bytes";
}

// What the wait tells without waiting: input that has ended is ready (the
// read then sees the end), output whose reader is gone ends the write, and
// a descriptor that is not open is never ready.
TEST_F(PosixPlatform, WaitAnswersAtOnceWhenNothingWillChange) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
  close(p[1]);
  EXPECT_TRUE(plat::wait_ready(p[0], plat::Ready::kToRead)) << "writer gone: the end is readable";
  close(p[0]);

  plat::ignore_output_signals();  // as the programs do: EPIPE, not SIGPIPE
  ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
  close(p[0]);
  EXPECT_FALSE(plat::write_all(p[1], "x", 1)) << "reader gone";
  close(p[1]);

  const int closed = lowest_free_descriptor();
  EXPECT_FALSE(plat::wait_ready(closed, plat::Ready::kToRead));
  EXPECT_FALSE(plat::wait_ready(closed, plat::Ready::kToWrite));
}

TEST_F(PosixPlatform, RefusedOpensLeaveNoDescriptor) {
  const std::string file = write("locked.zip", "PK");
  const int free_before = lowest_free_descriptor();

  plat::OpenFailure why = {true, 0};
  EXPECT_FALSE(plat::is_open(plat::open_regular(dir_.c_str(), &why))) << "a directory";
  EXPECT_FALSE(why.missing);
  EXPECT_EQ(why.error, EISDIR);
  EXPECT_EQ(lowest_free_descriptor(), free_before) << "the directory was left open";

  int holder = open(file.c_str(), O_RDONLY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  const int free_with_holder = lowest_free_descriptor();
  why = {true, 0};
  EXPECT_FALSE(plat::is_open(plat::open_exclusive(file.c_str(), &why))) << "a locked file";
  EXPECT_FALSE(why.missing);
  EXPECT_EQ(why.error, EWOULDBLOCK);
  EXPECT_EQ(lowest_free_descriptor(), free_with_holder) << "the locked file was left open";
  close(holder);
}

// With standard input closed, the file under test gets descriptor 0, which
// is a descriptor like any other.
TEST_F(PosixPlatform, DescriptorZeroIsAnOpenFile) {
  const std::string file = write("a.zip", "PK\x03\x04");
  const int saved = dup(0);
  ASSERT_GE(saved, 0);
  close(0);
  plat::File f = plat::open_exclusive(file.c_str());
  const plat::File g = f;
  if (plat::is_open(f)) plat::close(f);
  dup2(saved, 0);
  close(saved);
  EXPECT_TRUE(plat::is_open(g));
  EXPECT_EQ(g.fd, 0);
}

}  // namespace
}  // namespace tolve
