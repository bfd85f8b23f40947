// Runs of the built program on whatever a caller may hand it: files that
// are empty, huge, special, unreachable or locked, command lines that are
// long, empty or not ASCII, and standard outputs that cannot be written.
// Every run must end by itself (run_program kills it after its time limit),
// with the exit code and report the inputs decide, and must leave the file
// as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "identify/identify.h"
#include "tests/expected_report.h"
#include "tests/fake_platform.h"
#include "tests/run_program.h"

namespace tolve {
namespace {

using test::Result;
using test::run_program;
using test::RunOptions;

const std::string kZip =
    std::string("PK\x03\x04\x14\x00\x00\x00\x08\x00", 10) + std::string(40, 'z');
const std::string kUnknown = "Unknown archiving format...";
const std::string kIsZip = "File type is 'ZIP'...";

// What a run may change of a file: its bytes (or, for a big one, its
// allocated blocks), size and modification time.
struct Snapshot {
  bool exists = false;
  std::string bytes;
  off_t size = 0;
  blkcnt_t blocks = 0;
  std::int64_t mtime_ns = 0;
  mode_t mode = 0;

  bool operator==(const Snapshot&) const = default;
};

Snapshot take_snapshot(const std::string& path, bool with_bytes = true) {
  Snapshot s;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.size = st.st_size;
  s.blocks = st.st_blocks;
  s.mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  s.mode = st.st_mode;
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    if (n > 0) s.bytes.assign(target, static_cast<std::size_t>(n));
  } else if (S_ISREG(st.st_mode) && with_bytes) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    s.bytes = all.str();
  }
  return s;
}

void expect_clean_end(const Result& r, const std::string& what) {
  EXPECT_FALSE(r.timed_out) << what << ": hung and was killed";
  EXPECT_EQ(r.signal, 0) << what;
  EXPECT_EQ(r.err, "") << what;
}

class BadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tolve-bad-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Reachable by the unprivileged user of the permission test.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  }
  void TearDown() override {
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::system(("chmod -R u+rwx '" + dir_ + "' 2>/dev/null; rm -rf '" + dir_ + "'").c_str());
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string write(const std::string& name, const std::string& content) {
    std::string p = path(name);
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  Result run(const std::vector<std::string>& args, const RunOptions& options = {}) {
    return run_program(TOLVE_BINARY, args, options);
  }

  // A child process that runs `hold` (which takes a lock) and then waits
  // until it is killed.  Returns its id once `hold` has succeeded, or -1.
  pid_t start_holder(const std::function<bool()>& hold) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      char c = hold() ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      for (;;) pause();
    }
    close(ready[1]);
    children_.push_back(pid);
    char c = 'n';
    if (read(ready[0], &c, 1) != 1) c = 'n';
    close(ready[0]);
    return c == 'y' ? pid : -1;
  }

  std::string dir_;
  std::vector<pid_t> children_;
};

// ---------------------------------------------------------------------------
// Files that are empty, tiny or not files at all.

TEST_F(BadInput, FilesThatAreNotArchives) {
  ASSERT_EQ(mkdir(path("folder.zip").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(path("pipe.zip").c_str(), 0644), 0);
  ASSERT_EQ(symlink(path("missing.zip").c_str(), path("dangling.zip").c_str()), 0);
  ASSERT_EQ(symlink(path("loop-b.zip").c_str(), path("loop-a.zip").c_str()), 0);
  ASSERT_EQ(symlink(path("loop-a.zip").c_str(), path("loop-b.zip").c_str()), 0);
  ASSERT_EQ(symlink(path("self.zip").c_str(), path("self.zip").c_str()), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path("socket.zip").c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(sock, 1), 0);

  const std::vector<std::string> list = {"zip", "arc", "txt"};
  struct Case {
    std::string what;
    std::string path;
    int exit_code;
    std::string out;
  } cases[] = {
      {"empty file", write("empty.zip", ""), 98, no_match(path("empty.zip"), list, kUnknown)},
      {"empty file, token matches", write("empty.txt", ""), 3,
       matched(path("empty.txt"), list, kUnknown, 3)},
      {"1 byte 1A (ARC family, tail unreadable)", write("one.arc", "\x1a"), 98,
       no_match(path("one.arc"), list, kUnknown)},
      {"1 byte P", write("one.txt", "P"), 3, matched(path("one.txt"), list, kUnknown, 3)},
      {"15 bytes of a ZIP header", write("short.dat", kZip.substr(0, 15)), 1,
       matched(path("short.dat"), list, kIsZip, 1)},
      {"directory", path("folder.zip"), 120, cannot_open(path("folder.zip"), list)},
      {"FIFO with no writer", path("pipe.zip"), 120, cannot_open(path("pipe.zip"), list)},
      {"listening socket", path("socket.zip"), 120, cannot_open(path("socket.zip"), list)},
      {"/dev/null", "/dev/null", 120, cannot_open("/dev/null", list)},
      {"/dev/zero", "/dev/zero", 120, cannot_open("/dev/zero", list)},
      {"dangling symlink", path("dangling.zip"), 115, invalid_name(path("dangling.zip"))},
      {"symlink loop", path("loop-a.zip"), 115, invalid_name(path("loop-a.zip"))},
      {"symlink to itself", path("self.zip"), 115, invalid_name(path("self.zip"))},
      {"empty file name", "", 115, invalid_name("")},
      {"name in a missing folder", path("none/x.zip"), 115, invalid_name(path("none/x.zip"))},
      {"name through a file", path("empty.zip/x.zip"), 115, invalid_name(path("empty.zip/x.zip"))},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {c.path};
    args.insert(args.end(), list.begin(), list.end());
    const bool device = c.path.rfind("/dev/", 0) == 0;
    Snapshot before = take_snapshot(c.path, !device);
    Snapshot missing_before = take_snapshot(path("missing.zip"));
    Result r = run(args);
    expect_clean_end(r, c.what);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    if (!device) {
      EXPECT_TRUE(take_snapshot(c.path) == before) << c.what << ": changed";
    }
    EXPECT_TRUE(take_snapshot(path("missing.zip")) == missing_before) << c.what << ": created";
  }
  EXPECT_FALSE(take_snapshot(path("missing.zip")).exists)
      << "the dangling link's target was created";
  close(sock);
}

// A FIFO with a writer blocked in open(): the run must not open the FIFO,
// which would wake the writer and make it write to nobody.
TEST_F(BadInput, FifoWithAWaitingWriterIsLeftAlone) {
  const std::string fifo = path("waiting.zip");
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
  children_.push_back(writer);
  close(ready[1]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the writer never started";
  close(ready[0]);

  Result r = run({fifo, "zip"});
  expect_clean_end(r, "fifo");
  EXPECT_EQ(r.exit_code, 120);
  EXPECT_EQ(r.out, cannot_open(fifo, {"zip"}));
  EXPECT_EQ(waitpid(writer, nullptr, WNOHANG), 0) << "the run opened the FIFO: the writer woke";

  // A reader does wake it: the check above can see an open.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  int status = -1;
  EXPECT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  children_.pop_back();
  close(reader);
}

// A file the user may not read: run as 'nobody' when the tests run as root
// (root reads every file).
TEST_F(BadInput, UnreadableFileCannotBeOpened) {
  const std::string file = write("secret.zip", kZip);
  ASSERT_EQ(chmod(file.c_str(), 0200), 0);
  RunOptions as_user;
  if (geteuid() == 0) {
    passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user 'nobody' to run the program as";
    as_user.uid = static_cast<int>(nobody->pw_uid);
    as_user.gid = static_cast<int>(nobody->pw_gid);
  }
  // A copy of the program in the test's folder, which everybody can reach
  // (the build folder may not be).
  const std::string program = path("tolve");
  {
    std::ifstream in(TOLVE_BINARY, std::ios::binary);
    std::ofstream(program, std::ios::binary) << in.rdbuf();
  }
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);

  Snapshot before = take_snapshot(file, false);
  Result r = run_program(program, {file, "zip"}, as_user);
  if (r.exit_code == 126 || r.exit_code == 127)
    GTEST_SKIP() << "cannot run the program as an unprivileged user (exit " << r.exit_code << ")";
  expect_clean_end(r, "unreadable");
  EXPECT_EQ(r.exit_code, 120);
  EXPECT_EQ(r.out, cannot_open(file, {"zip"}));
  EXPECT_TRUE(take_snapshot(file, false) == before);

  // The same user on the same file made readable: the switch of user is
  // not what made it fail.
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  Result readable = run_program(program, {file, "zip"}, as_user);
  EXPECT_EQ(readable.exit_code, 1);
  EXPECT_EQ(readable.out, matched(file, {"zip"}, kIsZip, 1));
}

// Another process holds a lock on the file.  An exclusive flock() (a
// writer's) stops the run; a shared one (another reader's) does not, nor
// do POSIX record locks (fcntl), a separate kind on Linux.
TEST_F(BadInput, FileLockedByAnotherProcess) {
  struct Case {
    std::string what;
    std::function<bool(int)> lock;
    int exit_code;
  } cases[] = {
      {"flock exclusive", [](int fd) { return flock(fd, LOCK_EX) == 0; }, 120},
      {"flock shared", [](int fd) { return flock(fd, LOCK_SH) == 0; }, 1},
      {"fcntl read lock",
       [](int fd) {
         struct flock fl = {};
         fl.l_type = F_RDLCK;
         fl.l_whence = SEEK_SET;
         return fcntl(fd, F_SETLK, &fl) == 0;
       },
       1},
  };
  for (const Case& c : cases) {
    const std::string file = write("locked.zip", kZip);
    pid_t holder = start_holder([&] {
      int fd = open(file.c_str(), O_RDONLY);
      return fd >= 0 && c.lock(fd);
    });
    ASSERT_GT(holder, 0) << c.what;
    Snapshot before = take_snapshot(file);
    Result r = run({file, "zip"});
    expect_clean_end(r, c.what);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what;
    EXPECT_EQ(r.out,
              c.exit_code == 120 ? cannot_open(file, {"zip"}) : matched(file, {"zip"}, kIsZip, 1))
        << c.what;
    EXPECT_TRUE(take_snapshot(file) == before) << c.what;
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    children_.pop_back();
    EXPECT_EQ(run({file, "zip"}).exit_code, 1) << c.what << ": lock released";
  }
}

// ---------------------------------------------------------------------------
// A 10 GiB sparse .EXE: the scan reads a bounded part of it.

std::string make_sparse(const std::string& path, std::int64_t size, std::int64_t marker_at,
                        const std::string& marker) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return "open: " + std::string(std::strerror(errno));
  std::string error;
  if (pwrite(fd, "MZ", 2, 0) != 2) error = "pwrite";
  if (marker_at >= 0 &&
      pwrite(fd, marker.data(), marker.size(), marker_at) != static_cast<ssize_t>(marker.size()))
    error = "pwrite marker";
  if (ftruncate(fd, size) != 0) error = "ftruncate: " + std::string(std::strerror(errno));
  close(fd);
  return error;
}

constexpr std::int64_t kTenGiB = std::int64_t{10} << 30;
const std::string kZipMarker("PK\x03\x04\x14\x00", 6);

TEST_F(BadInput, HugeSparseExeIsScannedBoundedly) {
  const std::vector<std::string> list = {"zip", "exe"};
  struct Case {
    std::string what;
    std::int64_t marker_at;  // -1: none
    int exit_code;
    std::string file_type;
  } cases[] = {
      {"no marker: unknown, matched by its name", -1, 2, kUnknown},
      {"ZIP marker after the jump", 47000, 1, kIsZip},
      {"ZIP marker past the scan's end", 48001, 2, kUnknown},
      {"ZIP marker near the end of the file", kTenGiB - 100, 2, kUnknown},
  };
  for (const Case& c : cases) {
    const std::string file = path("big.exe");
    std::string error = make_sparse(file, kTenGiB, c.marker_at, kZipMarker);
    if (!error.empty()) GTEST_SKIP() << "cannot make a 10 GiB sparse file here: " << error;
    Snapshot before = take_snapshot(file, false);
    Result r = run({file, "zip", "exe"});
    expect_clean_end(r, c.what);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what;
    EXPECT_EQ(r.out, matched(file, list, c.file_type, c.exit_code)) << c.what;
    EXPECT_TRUE(take_snapshot(file, false) == before) << c.what << ": changed";
  }
}

// The same file under strace: the reads of the file itself, counted on the
// real program.  strace is optional; the in-memory test below checks the
// same bound without it.
TEST_F(BadInput, HugeSparseExeReadsAtMostFiveBlocks) {
  std::string why;
  if (!test::strace_can_run(&why)) GTEST_SKIP() << why;
  const std::string file = path("big.exe");
  std::string error = make_sparse(file, kTenGiB, -1, "");
  if (!error.empty()) GTEST_SKIP() << "cannot make a 10 GiB sparse file here: " << error;
  const std::string trace = path("trace.txt");
  Result r = run_program("/bin/sh", {"-c", "exec " + test::strace_command_line() +
                                               "-qq -s 4096 -e trace=openat,read -o '" + trace +
                                               "' '" TOLVE_BINARY "' '" + file + "' zip exe"});
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.exit_code, 2) << r.err;

  std::ifstream in(trace);
  std::string line, fd;
  int reads = 0;
  long largest = 0;
  while (std::getline(in, line)) {
    // The file is found by name with O_PATH, which cannot read, then opened
    // for reading through /proc/thread-self/fd.
    const bool opens_file = line.find(file) != std::string::npos ||
                            line.find("/proc/thread-self/fd/") != std::string::npos;
    if (line.find("openat(") == 0 && opens_file && line.find("O_PATH") == std::string::npos) {
      fd = line.substr(line.rfind("= ") + 2);
    } else if (!fd.empty() && line.find("read(" + fd + ",") == 0) {
      ++reads;
      largest =
          std::max(largest, std::strtol(line.substr(line.rfind("= ") + 2).c_str(), nullptr, 10));
    }
  }
  ASSERT_FALSE(fd.empty()) << "no open of the file in the trace";
  EXPECT_GE(reads, 2) << "the scan read nothing";
  EXPECT_LE(reads, 1 + 5) << "header read plus at most five scan reads";
  EXPECT_LE(largest, 8192);
}

// On the in-memory file layer: a file of any size, 10 GiB included, costs
// the header read and at most five reads of 8 KiB.
TEST(BadInputFake, ScanOfAnyFileSizeReadsAtMostFiveBlocks) {
  std::uint8_t disk_buffer[8192];
  std::vector<std::uint64_t> sizes = {0,
                                      1,
                                      11,
                                      12,
                                      8191,
                                      8192,
                                      8193,
                                      16373,
                                      20020,
                                      24554,
                                      45989,
                                      46000,
                                      46001,
                                      47000,
                                      48000,
                                      48011,
                                      54181,
                                      60000,
                                      static_cast<std::uint64_t>(kTenGiB)};
  for (std::uint64_t s = 0; s <= 70000; s += 97) sizes.push_back(s);
  int most = 0;
  for (std::uint64_t size : sizes) {
    fake::reset();
    fake::add_file("BIG.EXE", {'M', 'Z'}, size);
    EXPECT_EQ(identify_file("BIG.EXE", disk_buffer), -1) << size;
    const fake::Counts& n = fake::counts();
    EXPECT_LE(n.reads, 1 + 5) << size;
    EXPECT_LE(n.bytes_delivered, 16u + 5u * 8192u) << size;
    EXPECT_EQ(n.closes, 1) << size;
    most = std::max(most, n.reads);
  }
  EXPECT_EQ(most, 1 + 5) << "some size needs all five scan reads";
}

// ---------------------------------------------------------------------------
// Command lines.

TEST_F(BadInput, CommandLines) {
  const std::string zip = write("test.zip", kZip);
  const std::string text = write("readme", "plain text\n");
  const std::string high = write("caf\xe9.d\xe9t", "plain text\n");

  std::vector<std::string> ten_thousand;
  for (int i = 1; i < 10000; ++i) ten_thousand.push_back("x" + std::to_string(i));
  ten_thousand.push_back("zip");
  const std::string long_entry = "zip" + std::string(100 * 1024 - 3, 'q');

  struct Case {
    std::string what;
    std::string path;
    std::vector<std::string> entries;
    int exit_code;
    std::string out;
  } cases[] = {
      {"10,000 entries, ZIP last", zip, ten_thousand, 121,
       echo(zip, ten_thousand) + kIsZip + "matched with extension #10000 in list.\n" +
           "ERROR: List position 10000 cannot be returned as an exit code\n" + report(121)},
      {"an entry of 100 KiB", zip, {long_entry}, 1, matched(zip, {long_entry}, kIsZip, 1)},
      {"empty entries before a match",
       zip,
       {"", "", "zip"},
       3,
       matched(zip, {"", "", "zip"}, kIsZip, 3)},
      {"only empty entries", zip, {"", ""}, 98, no_match(zip, {"", ""}, kIsZip)},
      {"empty entries, name without a token",
       text,
       {"", ""},
       98,
       no_match(text, {"", ""}, kUnknown)},
      // 0xC9 and 0xE9 are É and é in Latin-1: only a to z are folded.
      {"bytes 0x80 and up are not folded",
       high,
       {"d\xc9t", "D\xe9T"},
       2,
       matched(high, {"d\xc9t", "D\xe9T"}, kUnknown, 2)},
      {"high byte entry, no match", high, {"d\xc9t"}, 98, no_match(high, {"d\xc9t"}, kUnknown)},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {c.path};
    args.insert(args.end(), c.entries.begin(), c.entries.end());
    Snapshot before = take_snapshot(c.path);
    Result r = run(args);
    expect_clean_end(r, c.what);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what;
    EXPECT_TRUE(r.out == c.out) << c.what << ": got " << r.out.size() << " bytes:\n"
                                << r.out.substr(0, 2000);
    EXPECT_TRUE(take_snapshot(c.path) == before) << c.what;
  }
}

// Names as long as the system takes, and longer.
TEST_F(BadInput, LongFileNames) {
  // A file reached through a path of about 4000 bytes, in folders of 200.
  std::string deep = dir_;
  while (deep.size() < 3800) {
    deep += "/" + std::string(199, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << std::strerror(errno);
  }
  const std::string deep_file = deep + "/" + std::string(190 - (deep.size() % 10), 'f') + ".zip";
  { std::ofstream(deep_file, std::ios::binary) << kZip; }
  ASSERT_TRUE(take_snapshot(deep_file).exists);
  ASSERT_GT(deep_file.size(), 3900u);
  ASSERT_LT(deep_file.size(), 4096u);

  std::string too_long = dir_ + "/";
  too_long += std::string(4096 - too_long.size(), 'n');
  const std::string long_piece = dir_ + "/" + std::string(256, 'p') + ".zip";  // NAME_MAX is 255

  struct Case {
    std::string what;
    std::string path;
    int exit_code;
    std::string out;
  } cases[] = {
      {"path of about 4000 bytes", deep_file, 1, matched(deep_file, {"zip"}, kIsZip, 1)},
      {"path of 4096 bytes", too_long, 115, invalid_name(too_long)},
      {"path of 40,000 bytes", too_long + std::string(36000, 'n'), 115,
       invalid_name(too_long + std::string(36000, 'n'))},
      {"name of 256 bytes", long_piece, 115, invalid_name(long_piece)},
  };
  for (const Case& c : cases) {
    Snapshot before = take_snapshot(deep_file);
    Result r = run({c.path, "zip"});
    expect_clean_end(r, c.what);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what;
    EXPECT_TRUE(r.out == c.out) << c.what << ":\n" << r.out.substr(0, 300);
    EXPECT_TRUE(take_snapshot(deep_file) == before) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Standard output that cannot take the report: the exit code is still the
// one the run decided, and the process ends normally.

TEST_F(BadInput, UnwritableStandardOutput) {
  const std::string zip = write("test.zip", kZip);
  std::vector<std::string> long_list;  // a report of several buffers
  for (int i = 0; i < 2000; ++i) long_list.push_back("x" + std::to_string(i));
  long_list.push_back("zip");

  struct Run {
    std::string what;
    std::vector<std::string> args;
    int exit_code;
  } runs[] = {
      {"match", {zip, "arj", "zip"}, 2},
      {"no match", {zip, "arj"}, 98},
      {"usage", {zip}, 99},
      {"missing file", {path("missing.zip"), "zip"}, 115},
      {"cannot open", {dir_, "zip"}, 120},
      {"long report",
       [&] {
         std::vector<std::string> a = {zip};
         a.insert(a.end(), long_list.begin(), long_list.end());
         return a;
       }(),
       121},
  };

  struct Output {
    std::string what;
    std::function<bool(RunOptions&, int& to_close)> connect;
  } outputs[] = {
      {"closed standard output",
       [](RunOptions& o, int&) {
         o.close_stdout = true;
         return true;
       }},
      {"pipe without reader",
       [](RunOptions& o, int& to_close) {
         int p[2];
         if (pipe(p) != 0) return false;
         close(p[0]);  // the reader is gone before the run starts
         o.stdout_fd = p[1];
         to_close = p[1];
         return true;
       }},
      {"/dev/full",
       [](RunOptions& o, int& to_close) {
         int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
         o.stdout_fd = fd;
         to_close = fd;
         return fd >= 0;
       }},
  };

  for (const Output& output : outputs) {
    for (const Run& run_case : runs) {
      const std::string what = output.what + ", " + run_case.what;
      RunOptions options;
      int to_close = -1;
      ASSERT_TRUE(output.connect(options, to_close)) << what;
      Snapshot before = take_snapshot(zip);
      Result r = run(run_case.args, options);
      if (to_close >= 0) close(to_close);
      expect_clean_end(r, what);
      EXPECT_EQ(r.exit_code, run_case.exit_code) << what;
      EXPECT_TRUE(take_snapshot(zip) == before) << what << ": the file was written";
    }
  }
}

// ---------------------------------------------------------------------------
// Standard output that is slow, limited in size or non-blocking: the report
// is never cut short while it can still be written, a limit never kills the
// process, and the exit code never depends on what happened to the report.

// A list long enough for a report several times the size of a pipe's
// buffer (64 KiB): about 200,000 bytes, the match at position 20,001.
std::vector<std::string> huge_list() {
  std::vector<std::string> list;
  for (int i = 0; i < 20000; ++i) list.push_back("entry" + std::to_string(i));
  list.push_back("zip");
  return list;
}

std::string huge_report(const std::string& zip, const std::vector<std::string>& list) {
  return echo(zip, list) + kIsZip + "matched with extension #20001 in list.\n" +
         "ERROR: List position 20001 cannot be returned as an exit code\n" + report(121);
}

TEST_F(BadInput, FileSizeLimitOnTheReport) {
  const std::string zip = write("test.zip", kZip);
  const std::vector<std::string> short_list = {"arj", "zip"};
  const std::vector<std::string> list = huge_list();
  std::vector<std::string> huge_args = {zip};
  huge_args.insert(huge_args.end(), list.begin(), list.end());
  const std::string whole_short = matched(zip, short_list, kIsZip, 2);
  const std::string whole_huge = huge_report(zip, list);

  struct Case {
    std::string what;
    std::vector<std::string> args;
    const std::string& whole;
    long limit;
    int exit_code;
  } cases[] = {
      {"limit 0, short report", {zip, "arj", "zip"}, whole_short, 0, 2},
      {"limit inside the banner", {zip, "arj", "zip"}, whole_short, 50, 2},
      {"limit one byte short of the report",
       {zip, "arj", "zip"},
       whole_short,
       static_cast<long>(whole_short.size()) - 1,
       2},
      {"limit 0, long report", huge_args, whole_huge, 0, 121},
      {"limit inside the first buffer", huge_args, whole_huge, 1000, 121},
      {"limit after several buffers", huge_args, whole_huge, 70000, 121},
      {"missing file under a limit",
       {path("none.zip"), "zip"},
       invalid_name(path("none.zip")),
       10,
       115},
  };
  for (const Case& c : cases) {
    const std::string log = path("report.txt");
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    RunOptions options;
    options.stdout_fd = fd;
    options.file_size_limit = c.limit;
    Result r = run(c.args, options);
    close(fd);
    expect_clean_end(r, c.what);  // SIGXFSZ would show as a signal here
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what;
    std::ifstream in(log, std::ios::binary);
    std::ostringstream got;
    got << in.rdbuf();
    const std::size_t kept = std::min(c.whole.size(), static_cast<std::size_t>(c.limit));
    EXPECT_EQ(got.str(), c.whole.substr(0, kept)) << c.what << ": not the report's first bytes";
  }
}

TEST_F(BadInput, NonBlockingPipeWithALateReaderGetsTheWholeReport) {
  const std::string zip = write("test.zip", kZip);
  const std::vector<std::string> list = huge_list();
  std::vector<std::string> args = {zip};
  args.insert(args.end(), list.begin(), list.end());
  RunOptions options;
  options.nonblocking_stdout = true;
  options.read_delay_ms = 500;  // the pipe fills long before the reader starts
  Result r = run(args, options);
  expect_clean_end(r, "late reader");
  EXPECT_EQ(r.exit_code, 121);
  const std::string whole = huge_report(zip, list);
  ASSERT_GT(whole.size(), std::size_t{65536} * 2);
  EXPECT_EQ(r.out.size(), whole.size());
  EXPECT_TRUE(r.out == whole) << "the report arrived changed";

  // The wait sleeps in poll until the reader makes room: a few calls, not
  // one after another for the half second the reader is away.
  std::string why;
  if (test::strace_can_run(&why)) {
    const std::string trace = path("poll.trace");
    std::vector<std::string> traced = test::strace_arguments();
    for (const char* word : {"-qq", "-e", "trace=poll", "-e", "signal=none", "-o"})
      traced.push_back(word);
    traced.push_back(trace);
    traced.push_back(TOLVE_BINARY);
    traced.insert(traced.end(), args.begin(), args.end());
    const std::string program = traced.front();
    traced.erase(traced.begin());
    // Traced, the program runs slower: the reader stays away longer, so that
    // the pipe still fills first on a busy machine.
    RunOptions slow_reader = options;
    slow_reader.read_delay_ms = 2000;
    Result t = run_program(program, traced, slow_reader);
    ASSERT_EQ(t.exit_code, 121) << t.err;
    EXPECT_TRUE(t.out == whole);
    std::ifstream in(trace);
    int polls = 0;
    for (std::string line; std::getline(in, line);) polls += line.rfind("poll(", 0) == 0 ? 1 : 0;
    EXPECT_GE(polls, 1) << "the pipe never filled: the test shows nothing";
    EXPECT_LE(polls, 20) << "the wait is a busy loop";
  }

  // A short report on a non-blocking pipe whose reader is prompt.
  RunOptions prompt;
  prompt.nonblocking_stdout = true;
  r = run({zip, "arj", "zip"}, prompt);
  expect_clean_end(r, "prompt reader");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, matched(zip, {"arj", "zip"}, kIsZip, 2));
}

TEST_F(BadInput, NonBlockingPipeWhoseReaderLeavesHalfWay) {
  const std::string zip = write("test.zip", kZip);
  const std::vector<std::string> list = huge_list();
  std::vector<std::string> args = {zip};
  args.insert(args.end(), list.begin(), list.end());
  for (int delay : {0, 300}) {
    RunOptions options;
    options.nonblocking_stdout = true;
    options.read_delay_ms = delay;
    options.close_after_bytes = 1;  // leaves after its first read
    options.timeout_ms = 60000;     // a hang guard: the run ends as soon as its reader leaves
    Result r = run(args, options);
    const std::string what = "reader leaves after " + std::to_string(delay) + " ms";
    expect_clean_end(r, what);
    EXPECT_EQ(r.exit_code, 121) << what;
    EXPECT_LT(r.out.size(), huge_report(zip, list).size()) << what;
  }
}

}  // namespace
}  // namespace tolve
