// The POSIX platform layer on real descriptors: interrupted and
// non-blocking reads and writes, and the opens that must refuse without
// leaving a descriptor behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/process.h"
#include "tests/temp_dir.h"

namespace tolve {
namespace {

using PosixPlatform = test::TempDirTest;

std::atomic<int> alarms_handled{0};
void on_alarm(int) { ++alarms_handled; }

// SIGALRM, handled without SA_RESTART while this lives: a blocking call it
// interrupts fails with EINTR.
class AlarmHandled {
 public:
  AlarmHandled() {
    struct sigaction sa = {};
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, &old_);
  }
  ~AlarmHandled() { sigaction(SIGALRM, &old_, nullptr); }

 private:
  struct sigaction old_ = {};
};

// Interrupts `thread`, which is in a blocking call or on its way there,
// with SIGALRM three times, each once the one before was handled, a
// millisecond apart so that the call is entered again in between; true
// when each was handled before a deadline that only a stuck thread meets.
// Whether or not a signal meets the thread inside the call, the call must
// end as it would have without it.
bool interrupt_three_times(pthread_t thread) {
  for (int i = 0; i < 3; ++i) {
    const int before = alarms_handled;
    pthread_kill(thread, SIGALRM);
    for (int waited = 0; alarms_handled == before; ++waited) {
      if (waited > 20000) return false;
      usleep(1000);
    }
    usleep(1000);
  }
  return true;
}

// Waits until the pipe whose read end is `fd` holds `bytes` bytes (a
// writer that filled it now waits for room); false after a deadline that
// only a stuck writer meets.
bool wait_for_bytes_in_pipe(int fd, int bytes) {
  for (int waited = 0; waited <= 20000; ++waited) {
    int held = 0;
    if (ioctl(fd, FIONREAD, &held) == 0 && held >= bytes) return true;
    usleep(1000);
  }
  return false;
}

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

// The numbers of the descriptors open now, below the usual limit: a leak
// shows whatever number it holds.
std::vector<int> open_descriptors() {
  std::vector<int> open;
  for (int fd = 0; fd < 1024; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) open.push_back(fd);
  }
  return open;
}

TEST_F(PosixPlatform, ReadGoesOnAfterAnInterruption) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  AlarmHandled handled;
  bool in_time = false;
  std::thread writer = without_alarm([&, reader = pthread_self()] {
    in_time = interrupt_three_times(reader);
    (void)!::write(p[1], "data", 4);
  });
  char buf[8] = {};
  const long n = plat::fd::read(p[0], buf, sizeof buf);
  writer.join();
  EXPECT_TRUE(in_time) << "an interruption was never handled: stuck";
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
  AlarmHandled handled;
  bool in_time = false;
  std::thread reader = without_alarm([&, writer = pthread_self()] {
    in_time = interrupt_three_times(writer);
    char buf[65536];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) drained += static_cast<std::size_t>(n);
  });
  const bool ok = plat::write_all(p[1], "more", 4);
  close(p[1]);
  reader.join();
  close(p[0]);
  EXPECT_TRUE(in_time) << "an interruption was never handled: stuck";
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
  AlarmHandled handled;
  bool in_time = false;
  std::thread reader = without_alarm([&, writer = pthread_self()] {
    // The writer has filled the pipe: it waits for room.
    in_time = wait_for_bytes_in_pipe(p[0], capacity) && interrupt_three_times(writer);
    fcntl(p[0], F_SETFL, 0);  // the reader blocks as usual
    char buf[65536];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) drained += static_cast<std::size_t>(n);
  });
  const bool ok = plat::write_all(p[1], data.data(), data.size());
  close(p[1]);
  reader.join();
  close(p[0]);
  EXPECT_TRUE(in_time) << "the pipe never filled, or an interruption was never handled";
  EXPECT_TRUE(ok);
  EXPECT_EQ(drained, data.size());
}

// A non-blocking pipe with room for one byte: a write of more than
// PIPE_BUF bytes may be split, and the first write takes that one byte
// alone; the rest goes once the late reader makes room.  A write that
// takes one byte is progress, not a failure.
TEST_F(PosixPlatform, AWriteThatTakesOneByteGoesOn) {
  // No two neighbouring bytes alike, so that a byte sent twice or skipped
  // shows.
  std::string record(4097, '\0');
  for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<char>('a' + i % 23);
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
  const int capacity = static_cast<int>(fill.size()) + 1;
  bool filled = false;
  std::thread reader([&] {
    // The first write took the one byte: the writer waits for room.
    filled = wait_for_bytes_in_pipe(p[0], capacity);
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
  EXPECT_TRUE(filled) << "the pipe never filled: stuck";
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

// A regular file opened, read and closed, after a look of its own or
// within the open: the descriptors in use are the ones before it.
TEST_F(PosixPlatform, AnOpenedFileLeavesNoDescriptorWhenClosed) {
  const std::string file = write("plain.zip", "PK\x03\x04 and some more bytes");
  const std::vector<int> before = open_descriptors();
  for (int round = 0; round < 3; ++round) {
    plat::OpenFailure why = {true, 0};
    plat::File f;
    if (round == 0) {
      f = plat::open_shared(file.c_str(), &why);
    } else {
      plat::Found found = plat::find_path(file.c_str());
      ASSERT_EQ(found.kind, plat::PathKind::kRegular);
      f = plat::open_found(file.c_str(), found, &why);
    }
    ASSERT_TRUE(plat::is_open(f)) << "round " << round;
    char head[4];
    EXPECT_EQ(plat::read(f, head, sizeof head), 4);
    plat::close(f);
    EXPECT_EQ(open_descriptors(), before) << "round " << round << " left one open";
  }
}

// A read at the end delivers 0 and leaves errno as it was: an EINTR left
// there by the caller's last failed call does not make the read try again.
TEST_F(PosixPlatform, AReadAtTheEndEndsWhateverErrnoHeld) {
  const std::string file = write("short.bin", "abc");
  const int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buffer[8];
  ASSERT_EQ(lseek(fd, 0, SEEK_END), 3);
  errno = EINTR;
  EXPECT_EQ(plat::fd::read(fd, buffer, sizeof buffer), 0);
  errno = EINTR;
  EXPECT_EQ(plat::fd::pread(fd, buffer, sizeof buffer, 3), 0);
  errno = EINTR;
  EXPECT_EQ(plat::fd::pread(fd, buffer, sizeof buffer, 1000), 0) << "past the end";
  close(fd);
}

TEST_F(PosixPlatform, RefusedOpensLeaveNoDescriptor) {
  const std::string file = write("locked.zip", "PK");
  const std::vector<int> before = open_descriptors();

  plat::OpenFailure why = {true, 0};
  EXPECT_FALSE(plat::is_open(plat::open_shared(dir_.c_str(), &why))) << "a directory";
  EXPECT_FALSE(why.missing);
  EXPECT_EQ(why.error, EISDIR);
  EXPECT_EQ(open_descriptors(), before) << "the directory was left open";

  int holder = open(file.c_str(), O_RDONLY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  const std::vector<int> with_holder = open_descriptors();
  why = {true, 0};
  EXPECT_FALSE(plat::is_open(plat::open_shared(file.c_str(), &why))) << "a locked file";
  EXPECT_FALSE(why.missing);
  EXPECT_EQ(why.error, EWOULDBLOCK);
  EXPECT_EQ(open_descriptors(), with_holder) << "the locked file was left open";
  close(holder);
}

// The name is swapped after the look: a FIFO with a writer waiting in
// open(), then a symbolic link to a device, renamed over it.  What is
// opened is the regular file the look found, by its handle; the FIFO is
// never opened (its writer stays asleep), the device never touched.  A
// name that is a FIFO at the look is refused without being opened.
TEST_F(PosixPlatform, WhatTheLookFoundIsOpenedNotWhatTheNameNowReaches) {
  const std::string name = write("swapped.zip", "PK\x03\x04 the regular one");
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t writer = fork();
  if (writer == 0) {
    // On its way into open(), where it stays until a reader opens the FIFO.
    (void)!::write(ready[1], "r", 1);
    int fd = open(fifo.c_str(), O_WRONLY);
    _exit(fd >= 0 ? 0 : 1);
  }
  ASSERT_GT(writer, 0);
  // A failed check ends the test early: the writer must not wait on.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid <= 0) return;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reaper{writer};
  close(ready[1]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the writer never started";
  close(ready[0]);
  const int free_before = lowest_free_descriptor();

  const std::string link = dir_ + "/tty";
  // The look's descriptor at several numbers, so that its /proc name is
  // right for one digit, two and three.
  for (int level : {0, 9, 18, 123}) {
    for (const std::string& swapped_in : {fifo, link}) {
      std::vector<int> taken;  // descriptors below `level`, taken for the while
      while (lowest_free_descriptor() < level) taken.push_back(dup(2));
      const int free_here = lowest_free_descriptor();
      if (swapped_in == link) {
        ASSERT_EQ(symlink("/dev/tty", link.c_str()), 0);
      }
      const std::string keep = dir_ + "/kept";
      if (swapped_in == fifo) {
        ASSERT_EQ(::link(fifo.c_str(), keep.c_str()), 0);  // the FIFO keeps a name of its own
      }
      plat::Found found = plat::find_path(name.c_str());
      ASSERT_EQ(found.kind, plat::PathKind::kRegular);
      ASSERT_EQ(rename(swapped_in.c_str(), name.c_str()), 0) << swapped_in;
      plat::OpenFailure why = {true, 0};
      plat::File f = plat::open_found(name.c_str(), found, &why);
      ASSERT_TRUE(plat::is_open(f)) << swapped_in << " at " << level << ": errno " << why.error;
      char bytes[32] = {};
      EXPECT_EQ(plat::read(f, bytes, sizeof bytes), 20) << swapped_in;
      EXPECT_EQ(std::string(bytes, 6), "PK\x03\x04 t") << swapped_in;
      plat::close(f);
      EXPECT_EQ(lowest_free_descriptor(), free_here) << swapped_in << ": a descriptor was left";
      EXPECT_EQ(waitpid(writer, nullptr, WNOHANG), 0) << swapped_in << ": the FIFO was opened";
      for (int t : taken) close(t);
      // Back to the regular file under the name, the FIFO under its own.
      if (swapped_in == fifo) {
        ASSERT_EQ(rename(keep.c_str(), fifo.c_str()), 0);
      }
      ASSERT_EQ(unlink(name.c_str()), 0);
      write("swapped.zip", "PK\x03\x04 the regular one");
    }
  }

  // Found as a FIFO: refused, nothing opened, nothing left open.
  plat::Found found = plat::find_path(fifo.c_str());
  EXPECT_EQ(found.kind, plat::PathKind::kOther);
  EXPECT_EQ(found.error, ENODEV);
  plat::OpenFailure why = {true, 0};
  EXPECT_FALSE(plat::is_open(plat::open_shared(fifo.c_str(), &why)));
  EXPECT_FALSE(why.missing);
  EXPECT_EQ(why.error, ENODEV);
  EXPECT_EQ(lowest_free_descriptor(), free_before);
  EXPECT_EQ(waitpid(writer, nullptr, WNOHANG), 0) << "the FIFO was opened";

  // A reader does wake the writer: the checks above can see an open.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  int status = -1;
  EXPECT_EQ(waitpid(writer, &status, 0), writer);
  reaper.pid = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(reader);
}

// Without /proc (a tmpfs over it, in a mount namespace of a child's own)
// the file is opened by its name again: a regular file is read, and a FIFO
// swapped in after the look is refused after that open, with ENODEV and no
// descriptor left.  Needs the right to make a mount namespace.
TEST_F(PosixPlatform, WithoutProcTheNameIsOpenedAgainAndChecked) {
  const std::string name = write("again.zip", "PK\x03\x04");
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
      _exit(77);
    int failures = 0;
    const int free_before = lowest_free_descriptor();
    plat::File f = plat::open_shared(name.c_str());
    char bytes[4] = {};
    if (!plat::is_open(f) || plat::read(f, bytes, 4) != 4 || bytes[0] != 'P') failures |= 1;
    if (plat::is_open(f)) plat::close(f);
    plat::Found found = plat::find_path(name.c_str());
    if (found.kind != plat::PathKind::kRegular) failures |= 2;
    if (rename(fifo.c_str(), name.c_str()) != 0) failures |= 4;
    plat::OpenFailure why = {true, 0};
    if (plat::is_open(plat::open_found(name.c_str(), found, &why))) failures |= 8;
    if (why.missing || why.error != ENODEV) failures |= 16;
    if (lowest_free_descriptor() != free_before) failures |= 32;
    // A loop of symbolic links swapped in: the open by name fails, with
    // its own errno.
    const std::string loop = dir_ + "/loop";
    if (unlink(name.c_str()) != 0 || symlink("again.zip", loop.c_str()) != 0) failures |= 4;
    write("again.zip", "PK\x03\x04");
    found = plat::find_path(name.c_str());
    if (rename(loop.c_str(), name.c_str()) != 0) failures |= 4;
    why = {true, 0};
    if (plat::is_open(plat::open_found(name.c_str(), found, &why))) failures |= 8;
    if (why.missing || why.error != ELOOP) failures |= 64;
    if (lowest_free_descriptor() != free_before) failures |= 32;
    _exit(failures);
  }
  ASSERT_GT(child, 0);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot make a mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "failed checks (bits): 1 read, 2 look, 4 rename, 8 FIFO "
         "opened, 16 reason, 32 descriptor left, 64 the failed open's errno";
}

// Another reader's shared lock does not stop the open; a writer's
// exclusive one does, in this process as in another.
TEST_F(PosixPlatform, SharedLocksAreCompatibleExclusiveOnesStop) {
  const std::string file = write("held.zip", "PK\x03\x04");
  int holder = open(file.c_str(), O_RDONLY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_SH), 0);
  plat::File a = plat::open_shared(file.c_str());
  plat::File b = plat::open_shared(file.c_str());
  EXPECT_TRUE(plat::is_open(a)) << "beside a shared lock";
  EXPECT_TRUE(plat::is_open(b)) << "beside another open of its own";
  if (plat::is_open(a)) plat::close(a);
  if (plat::is_open(b)) plat::close(b);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  plat::OpenFailure why = {true, 0};
  EXPECT_FALSE(plat::is_open(plat::open_shared(file.c_str(), &why))) << "beside an exclusive lock";
  EXPECT_EQ(why.error, EWOULDBLOCK);
  close(holder);
}

// With standard input closed, the look at the file holds it as descriptor
// 0, which is a descriptor like any other: the file is opened through it
// and read.
TEST_F(PosixPlatform, DescriptorZeroIsAnOpenFile) {
  const std::string file = write("a.zip", "PK\x03\x04");
  const int saved = dup(0);
  ASSERT_GE(saved, 0);
  close(0);
  plat::Found found = plat::find_path(file.c_str());
  const int held = found.handle;
  plat::File f = plat::open_found(file.c_str(), found);
  char bytes[8] = {};
  const long got = plat::is_open(f) ? plat::read(f, bytes, sizeof bytes) : -1;
  if (plat::is_open(f)) plat::close(f);
  dup2(saved, 0);
  close(saved);
  EXPECT_EQ(held, 0);
  EXPECT_EQ(got, 4);
  EXPECT_EQ(std::string(bytes, 2), "PK");
}

}  // namespace
}  // namespace tolve
