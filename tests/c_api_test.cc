// The C interface (tolve.h) through libtolve.so.1, on files in a temporary
// directory: the outcome and format, missing against not opened with the
// errno, the scan buffer variants, null arguments, and that tolve_match()
// is the exit code of the tolve program over a table of files and lists.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/earlier_headers.h"
#include "tests/run_program.h"
#include "tests/temp_dir.h"
#include "tolve/tolve.h"
#include "version.h"

namespace {

using tolve::test::Result;
using tolve::test::run_program;

const std::string kZip =
    std::string("PK\x03\x04\x14\x00\x00\x00\x08\x00", 10) + std::string(40, 'z');
const std::string kGif89 = std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14);
const std::string kGif87 = std::string("GIF87a\x01\x00\x01\x00\x00\x00\x00;", 14);

// An MZ program with an ARJ self-extractor's marker at offset 700: found
// only by the scan, which runs only behind an .EXE name.
std::string arj_self_extractor() {
  std::string s = "MZ";
  s.resize(40000, '\0');
  s.replace(700, 6, "aRJsfX");
  return s;
}

using CInterface = tolve::test::TempDirTest;

// The format name the program reports, "-" for an unknown one, "ERROR" for
// a file it did not read.
std::string reported_format(const Result& r) {
  const std::string tag = "File type is '";
  std::size_t at = r.out.find(tag);
  if (at != std::string::npos) {
    std::size_t from = at + tag.size();
    return r.out.substr(from, r.out.find('\'', from) - from);
  }
  return r.out.find("Unknown archiving format...") != std::string::npos ? "-" : "ERROR";
}

int match(const std::string& path, const std::vector<std::string>& list) {
  std::vector<const char*> entries;
  for (const std::string& e : list) entries.push_back(e.c_str());
  return tolve_match(path.c_str(), entries.data(), entries.size());
}

TEST_F(CInterface, MatchIsTheProgramsExitCodeAndIdentifyItsReport) {
  std::string sfx = arj_self_extractor();
  ASSERT_EQ(mkdir((dir_ + "/a.b").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir_ + "/folder.zip").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((dir_ + "/pipe.zip").c_str(), 0600), 0);
  ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), (dir_ + "/dangling.zip").c_str()), 0);
  const std::vector<std::string> files = {
      write("test.zip", kZip),
      write("test.dat", kZip),
      write("Mixed.Zip", kZip),
      write("picture.bin", kGif89),
      write("old.gif", kGif87),
      write("readme.txt", "Just some text.\n"),
      write("broken.zip", "Just some text.\n"),
      write("empty.txt", ""),
      write("noext", "text\n"),
      write("archive.tar.gz", "text\n"),
      write("setup.exe", sfx),
      write("SETUP.EXEC", sfx),
      write("setup.ex", sfx),
      write("a.b/setup.exe", sfx),
      dir_ + "/folder.zip",
      dir_ + "/pipe.zip",
      dir_ + "/dangling.zip",
      dir_ + "/absent.zip",
      dir_ + "/test.zip/below",
      "",
  };
  std::vector<std::string> long_list(255, "arj");
  long_list.push_back("zip");
  const std::vector<std::vector<std::string>> lists = {
      {"zip"},        {"arj", "Zip", "zip"},
      {"ZIPX"},       {".zip"},
      {"gif", "zip"}, {"txt", "zip"},
      {"TXT"},        {"dat"},
      {"exe", "arj"}, {"ex", "ARJ"},
      {"b/s"},        {"tar"},
      {""},           long_list,
  };
  for (const std::string& path : files) {
    tolve_result r;
    tolve_identify(path.c_str(), &r);
    for (const auto& list : lists) {
      std::vector<std::string> args = {path};
      args.insert(args.end(), list.begin(), list.end());
      Result program = run_program(TOLVE_BINARY, args);
      ASSERT_GE(program.exit_code, 0) << path;
      EXPECT_EQ(match(path, list), program.exit_code) << path << " with " << list[0];

      std::vector<const char*> entries;
      for (const std::string& e : list) entries.push_back(e.c_str());
      EXPECT_EQ(tolve_match_result(&r, path.c_str(), entries.data(), entries.size()),
                program.exit_code)
          << path << " with " << list[0];
      if (&list == &lists.front()) {
        std::string want = reported_format(program);
        std::string got = r.status != TOLVE_STATUS_READ ? "ERROR"
                          : r.format != nullptr         ? r.format
                                                        : "-";
        EXPECT_EQ(got, want) << path;
      }
    }
  }
}

TEST_F(CInterface, OutcomeFormatAndStatusOfEachKindOfFile) {
  std::string sfx = arj_self_extractor();
  ASSERT_EQ(mkdir((dir_ + "/folder").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((dir_ + "/pipe").c_str(), 0600), 0);
  ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), (dir_ + "/dangling").c_str()), 0);
  std::string socket_path = dir_ + "/socket";
  int server = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(server, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  struct Case {
    std::string path;
    int outcome;
    const char* format;
    int status;
    int error;
  } cases[] = {
      {write("a.zip", kZip), TOLVE_OUTCOME_ZIP, "ZIP", TOLVE_STATUS_READ, 0},
      {write("a.gif", kGif89), TOLVE_OUTCOME_GIF89A, "GIF", TOLVE_STATUS_READ, 0},
      {write("b.gif", kGif87), TOLVE_OUTCOME_GIF87A, "GIF", TOLVE_STATUS_READ, 0},
      {write("setup.exe", sfx), TOLVE_OUTCOME_ARJ, "ARJ", TOLVE_STATUS_READ, 0},
      {write("setup.bin", sfx), TOLVE_OUTCOME_UNIDENTIFIED, nullptr, TOLVE_STATUS_READ, 0},
      {write("a.txt", "text\n"), TOLVE_OUTCOME_UNIDENTIFIED, nullptr, TOLVE_STATUS_READ, 0},
      {write("empty", ""), TOLVE_OUTCOME_UNIDENTIFIED, nullptr, TOLVE_STATUS_READ, 0},
      {dir_ + "/absent", TOLVE_OUTCOME_NOT_OPENED, nullptr, TOLVE_STATUS_MISSING, ENOENT},
      {dir_ + "/dangling", TOLVE_OUTCOME_NOT_OPENED, nullptr, TOLVE_STATUS_MISSING, ENOENT},
      {dir_ + "/a.zip/below", TOLVE_OUTCOME_NOT_OPENED, nullptr, TOLVE_STATUS_MISSING, ENOTDIR},
      {"", TOLVE_OUTCOME_NOT_OPENED, nullptr, TOLVE_STATUS_MISSING, ENOENT},
      {dir_ + "/folder", TOLVE_OUTCOME_NOT_OPENED, nullptr, TOLVE_STATUS_NOT_OPENED, EISDIR},
      {dir_ + "/pipe", TOLVE_OUTCOME_NOT_OPENED, nullptr, TOLVE_STATUS_NOT_OPENED, ENODEV},
      {socket_path, TOLVE_OUTCOME_NOT_OPENED, nullptr, TOLVE_STATUS_NOT_OPENED, ENODEV},
      {"/dev/null", TOLVE_OUTCOME_NOT_OPENED, nullptr, TOLVE_STATUS_NOT_OPENED, ENODEV},
  };
  for (const Case& c : cases) {
    tolve_result r;
    std::memset(&r, 0x5a, sizeof r);  // every field must be written
    EXPECT_EQ(tolve_identify(c.path.c_str(), &r), c.outcome) << c.path;
    EXPECT_EQ(r.outcome, c.outcome) << c.path;
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.error, c.error) << c.path;
    if (c.format == nullptr) {
      EXPECT_EQ(r.format, nullptr) << c.path;
    } else {
      ASSERT_NE(r.format, nullptr) << c.path;
      EXPECT_STREQ(r.format, c.format) << c.path;
    }
    // Without a result the outcome is still returned.
    EXPECT_EQ(tolve_identify(c.path.c_str(), nullptr), c.outcome) << c.path;
  }
  close(server);
}

TEST_F(CInterface, ALockedFileIsNotOpenedUntilReleased) {
  std::string path = write("locked.zip", kZip);
  int held = open(path.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  tolve_result r;
  EXPECT_EQ(tolve_identify(path.c_str(), &r), TOLVE_OUTCOME_NOT_OPENED);
  EXPECT_EQ(r.status, TOLVE_STATUS_NOT_OPENED);
  EXPECT_EQ(r.error, EWOULDBLOCK);
  const char* zip[] = {"zip"};
  EXPECT_EQ(tolve_match(path.c_str(), zip, 1), TOLVE_EXIT_NOT_OPENED);
  close(held);
  EXPECT_EQ(tolve_identify(path.c_str(), &r), TOLVE_OUTCOME_ZIP);
  EXPECT_EQ(r.status, TOLVE_STATUS_READ);
  EXPECT_EQ(tolve_match(path.c_str(), zip, 1), 1);
}

// A flock(1) process that holds a lock of `mode` ("-s" or "-x") on `path`
// until stop_flock(); returns once the lock is held: the command that
// flock runs with it says so on a pipe (-1 when it never does).
pid_t hold_with_flock(const char* mode, const std::string& path) {
  int said[2];
  if (pipe(said) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(said[1], STDOUT_FILENO);
    close(said[0]);
    close(said[1]);
    execlp("flock", "flock", "-o", mode, path.c_str(), "sh", "-c", "echo held; exec sleep 600",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(said[1]);
  char line[8] = {};
  const bool held = pid > 0 && ::read(said[0], line, sizeof line) > 0;  // ends when flock ends
  close(said[0]);
  if (pid > 0 && !held) {
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}
// Returns once the lock is free: flock and its command are gone, and with
// them the lock, which only flock's descriptor held (-o).  The look at the
// lock has a deadline that only a lock never let go meets.
void stop_flock(pid_t pid, const std::string& path) {
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  const int probe = open(path.c_str(), O_RDONLY);
  bool free = false;
  for (int i = 0; i < 2000 && !free; ++i) {
    free = flock(probe, LOCK_EX | LOCK_NB) == 0;
    if (!free) usleep(10 * 1000);
  }
  close(probe);
  EXPECT_TRUE(free) << "the lock of flock " << pid << " is still held";
}

// Readers never stop each other: 32 threads on one file, and a process
// that holds flock -s on it.  A writer's flock -x stops every one of them.
TEST_F(CInterface, ReadersOfOneFileNeverStopEachOther) {
  if (std::system("command -v flock >/dev/null 2>&1") != 0) GTEST_SKIP() << "flock missing";
  const std::string path = write("shared.zip", kZip);
  auto from_threads = [&](int threads, int calls) {
    std::vector<int> not_read(static_cast<std::size_t>(threads), 0);
    std::vector<int> errors(static_cast<std::size_t>(threads), 0);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
      running.emplace_back([&, t] {
        for (int i = 0; i < calls; ++i) {
          tolve_result r;
          if (tolve_identify(path.c_str(), &r) != TOLVE_OUTCOME_ZIP) {
            ++not_read[static_cast<std::size_t>(t)];
            errors[static_cast<std::size_t>(t)] = r.error;
          }
        }
      });
    }
    for (std::thread& th : running) th.join();
    int total = 0, error = 0;
    for (int t = 0; t < threads; ++t) {
      total += not_read[static_cast<std::size_t>(t)];
      if (errors[static_cast<std::size_t>(t)] != 0) error = errors[static_cast<std::size_t>(t)];
    }
    return std::pair<int, int>(total, error);
  };
  const std::pair<int, int> kAllRead(0, 0), kAllLocked(400, EWOULDBLOCK);
  EXPECT_EQ(from_threads(32, 2000), kAllRead) << "32 threads on one file";

  pid_t reader = hold_with_flock("-s", path);
  ASSERT_GT(reader, 0);
  EXPECT_EQ(from_threads(4, 100), kAllRead) << "beside flock -s";
  const char* zip[] = {"zip"};
  EXPECT_EQ(tolve_match(path.c_str(), zip, 1), 1) << "beside flock -s";
  stop_flock(reader, path);

  pid_t writer = hold_with_flock("-x", path);
  ASSERT_GT(writer, 0);
  EXPECT_EQ(from_threads(4, 100), kAllLocked) << "beside flock -x";
  EXPECT_EQ(tolve_match(path.c_str(), zip, 1), TOLVE_EXIT_NOT_OPENED) << "beside flock -x";
  stop_flock(writer, path);
  EXPECT_EQ(from_threads(4, 100), kAllRead) << "after flock -x";
}

// /proc/self/mem is a regular file that opens, but whose read at offset 0
// fails with EIO: a file that was not read, with the read's errno.  The
// program keeps its documented answer, since the header read's count is
// not consulted there.
TEST_F(CInterface, AFileWhoseReadFailsIsNotRead) {
  const char* mem = "/proc/self/mem";
  int fd = open(mem, O_RDONLY);
  char byte;
  if (fd < 0 || pread(fd, &byte, 1, 0) != -1 || errno != EIO) {
    if (fd >= 0) close(fd);
    GTEST_SKIP() << "/proc/self/mem does not fail its read at 0 with EIO here";
  }
  tolve_result r;
  std::memset(&r, 0x5a, sizeof r);
  EXPECT_EQ(tolve_identify(mem, &r), TOLVE_OUTCOME_NOT_OPENED);
  EXPECT_EQ(r.outcome, TOLVE_OUTCOME_NOT_OPENED);
  EXPECT_EQ(r.status, TOLVE_STATUS_READ_FAILED);
  EXPECT_EQ(r.error, EIO);
  EXPECT_EQ(r.format, nullptr);
  const char* exts[] = {"zip"};
  EXPECT_EQ(tolve_match(mem, exts, 1), TOLVE_EXIT_NOT_OPENED);
  EXPECT_EQ(tolve_match_result(&r, mem, exts, 1), TOLVE_EXIT_NOT_OPENED);

  std::memset(&r, 0x5a, sizeof r);
  EXPECT_EQ(tolve_identify_descriptor(fd, mem, &r), TOLVE_OUTCOME_NOT_OPENED);
  EXPECT_EQ(r.status, TOLVE_STATUS_READ_FAILED);
  EXPECT_EQ(r.error, EIO);
  close(fd);

  Result program = run_program(TOLVE_BINARY, {mem, "zip"});
  EXPECT_EQ(program.exit_code, TOLVE_EXIT_NO_MATCH);
  EXPECT_EQ(reported_format(program), "-");
}

// A pread() of the descriptor with a negative errno value on failure.
long pread_at(void* context, std::uint64_t offset, void* buffer, std::size_t count) {
  const ssize_t n = pread(*static_cast<int*>(context), buffer, count, static_cast<off_t>(offset));
  return n >= 0 ? static_cast<long>(n) : -errno;
}

// Bytes in memory, an open descriptor, a reader and the ranges alone give
// what the named file gives, under the same name.
TEST_F(CInterface, EverySourceGivesTheNamedFilesAnswer) {
  std::string arc = std::string("\x1A\x08NAME.TXT\0", 11) + std::string(40, 'x');
  std::string pak = arc;
  pak[pak.size() - 2] = '\xFE';
  std::string sfx_far = "MZ";
  sfx_far.resize(60000, ' ');
  sfx_far.replace(47990, 10, std::string("SQZ\0\0\0\0SFX", 10));
  const std::vector<std::string> paths = {
      write("a.zip", kZip),
      write("b.gif", kGif89),
      write("setup.exe", arj_self_extractor()),
      write("setup.bin", arj_self_extractor()),
      write("far.exe", sfx_far),
      write("a.arc", arc),
      write("a.pak", pak),
      write("text", "text\n"),
      write("empty.exe", ""),
  };
  int seen_archives = 0;
  for (const std::string& path : paths) {
    tolve_result want;
    tolve_identify(path.c_str(), &want);
    ASSERT_EQ(want.status, TOLVE_STATUS_READ) << path;
    if (want.outcome >= 0 && want.outcome <= 8) ++seen_archives;

    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);

    std::vector<std::pair<const char*, tolve_result>> got(4);
    got[0].first = "memory";
    tolve_identify_memory(bytes.data(), bytes.size(), path.c_str(), &got[0].second);
    got[1].first = "descriptor";
    tolve_identify_descriptor(fd, path.c_str(), &got[1].second);
    got[2].first = "reader";
    tolve_identify_reader(pread_at, &fd, bytes.size(), path.c_str(), &got[2].second);
    got[3].first = "ranges";
    tolve_range runs[TOLVE_RANGES_MAX];
    const std::size_t n = tolve_ranges(bytes.size(), path.c_str(), runs, TOLVE_RANGES_MAX);
    ASSERT_LE(n, std::size_t{TOLVE_RANGES_MAX});
    std::vector<std::string> fetched(n);
    for (std::size_t i = 0; i < n; ++i) {
      fetched[i] = bytes.substr(runs[i].offset, runs[i].length);
      runs[i].bytes = reinterpret_cast<const unsigned char*>(fetched[i].data());
    }
    tolve_identify_ranges(bytes.size(), path.c_str(), runs, n, &got[3].second);
    close(fd);

    for (const auto& [source, r] : got) {
      EXPECT_EQ(r.outcome, want.outcome) << source << " " << path;
      EXPECT_EQ(r.status, TOLVE_STATUS_READ) << source << " " << path;
      EXPECT_EQ(r.error, 0) << source << " " << path;
      EXPECT_EQ(r.format, want.format) << source << " " << path;
    }
  }
  EXPECT_GE(seen_archives, 5);
}

// The caller's descriptor: read at offsets, its file offset where it was,
// no lock taken (a file another holder has locked is read), left open.
// What cannot be read at an offset fails as pread() does.
TEST_F(CInterface, ADescriptorIsTheCallersOwn) {
  const std::string path = write("setup.exe", arj_self_extractor());
  int holder = open(path.c_str(), O_RDONLY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, 123, SEEK_SET), 123);
  tolve_result r;
  EXPECT_EQ(tolve_identify_descriptor(fd, "SETUP.EXE", &r), TOLVE_OUTCOME_ARJ);
  EXPECT_EQ(r.status, TOLVE_STATUS_READ);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 123) << "the descriptor's offset moved";
  EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the descriptor was closed";
  EXPECT_EQ(tolve_identify_descriptor(fd, nullptr, &r), TOLVE_OUTCOME_UNIDENTIFIED)
      << "no name, no scan";
  EXPECT_EQ(tolve_identify(path.c_str(), &r), TOLVE_OUTCOME_NOT_OPENED) << "the path is locked";
  close(holder);
  close(fd);

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(::write(p[1], kZip.data(), kZip.size()), static_cast<ssize_t>(kZip.size()));
  int dir = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  struct Case {
    int fd;
    int error;
  } cases[] = {{p[0], ESPIPE}, {dir, EISDIR}, {-1, EBADF}};
  for (const Case& c : cases) {
    std::memset(&r, 0x5a, sizeof r);
    EXPECT_EQ(tolve_identify_descriptor(c.fd, "a.zip", &r), TOLVE_OUTCOME_NOT_OPENED) << c.error;
    EXPECT_EQ(r.status, TOLVE_STATUS_READ_FAILED) << c.error;
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.format, nullptr);
  }
  close(p[0]);
  close(p[1]);
  close(dir);
}

TEST_F(CInterface, TheScanUsesTheCallersBufferOnlyWhenItIsLargeEnough) {
  std::string path = write("setup.exe", arj_self_extractor());
  constexpr std::size_t kSlack = 64;
  struct Case {
    std::size_t size;  // the size passed
    bool used;         // whether the scan reads into it
  } cases[] = {
      {TOLVE_SCAN_BUFFER_SIZE, true},
      {TOLVE_SCAN_BUFFER_SIZE + kSlack, true},  // only the first 8192 bytes
      {TOLVE_SCAN_BUFFER_SIZE - 1, false},
      {16, false},
      {0, false},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> buffer(TOLVE_SCAN_BUFFER_SIZE + kSlack, 0xa5);
    tolve_result r;
    EXPECT_EQ(tolve_identify_with_buffer(path.c_str(), buffer.data(), c.size, &r),
              TOLVE_OUTCOME_ARJ)
        << c.size;
    EXPECT_STREQ(r.format, "ARJ");
    std::size_t touched = 0;
    for (std::size_t i = 0; i < TOLVE_SCAN_BUFFER_SIZE; ++i) touched += buffer[i] != 0xa5;
    if (c.used) {
      EXPECT_GT(touched, 0u) << c.size;
    } else {
      EXPECT_EQ(touched, 0u) << c.size;
    }
    for (std::size_t i = TOLVE_SCAN_BUFFER_SIZE; i < buffer.size(); ++i) {
      ASSERT_EQ(buffer[i], 0xa5) << "byte " << i << " written with size " << c.size;
    }
  }
  // A null buffer: the call's own.
  tolve_result r;
  EXPECT_EQ(tolve_identify_with_buffer(path.c_str(), nullptr, TOLVE_SCAN_BUFFER_SIZE, &r),
            TOLVE_OUTCOME_ARJ);
  // The missing/not-opened distinction is the same as without a buffer.
  std::vector<unsigned char> buffer(TOLVE_SCAN_BUFFER_SIZE);
  EXPECT_EQ(
      tolve_identify_with_buffer((dir_ + "/absent").c_str(), buffer.data(), buffer.size(), &r),
      TOLVE_OUTCOME_NOT_OPENED);
  EXPECT_EQ(r.status, TOLVE_STATUS_MISSING);
  EXPECT_EQ(tolve_identify_with_buffer(dir_.c_str(), buffer.data(), buffer.size(), &r),
            TOLVE_OUTCOME_NOT_OPENED);
  EXPECT_EQ(r.status, TOLVE_STATUS_NOT_OPENED);
  EXPECT_EQ(r.error, EISDIR);
}

TEST_F(CInterface, NullArguments) {
  std::string zip = write("a.zip", kZip);
  std::string text = write("notes.txt", "text\n");
  tolve_result r;
  EXPECT_EQ(tolve_identify(nullptr, &r), TOLVE_OUTCOME_NOT_OPENED);
  EXPECT_EQ(r.status, TOLVE_STATUS_MISSING);
  EXPECT_EQ(r.error, ENOENT);
  EXPECT_EQ(r.format, nullptr);
  EXPECT_EQ(tolve_identify(nullptr, nullptr), TOLVE_OUTCOME_NOT_OPENED);

  const char* list[] = {"arj", "zip"};
  EXPECT_EQ(tolve_match(nullptr, list, 2), TOLVE_EXIT_MISSING);
  EXPECT_EQ(tolve_match(zip.c_str(), list, 0), TOLVE_EXIT_USAGE);
  EXPECT_EQ(tolve_match(nullptr, nullptr, 0), TOLVE_EXIT_USAGE);  // usage comes first
  EXPECT_EQ(tolve_match(zip.c_str(), nullptr, 2), TOLVE_EXIT_NO_MATCH);
  const char* with_null[] = {"arj", nullptr, "ZIP"};
  EXPECT_EQ(tolve_match(zip.c_str(), with_null, 3), 3);
  // A null entry is an empty text, which matches no token.
  const char* null_then_txt[] = {nullptr, "txt"};
  EXPECT_EQ(tolve_match(text.c_str(), null_then_txt, 2), 2);

  EXPECT_EQ(tolve_match_result(nullptr, zip.c_str(), list, 2), TOLVE_EXIT_MISSING);
  EXPECT_EQ(tolve_match_result(nullptr, zip.c_str(), list, 0), TOLVE_EXIT_USAGE);
  tolve_identify(text.c_str(), &r);
  const char* txt[] = {"txt"};
  // Without the name there is no extension token to match.
  EXPECT_EQ(tolve_match_result(&r, nullptr, txt, 1), TOLVE_EXIT_NO_MATCH);
  EXPECT_EQ(tolve_match_result(&r, text.c_str(), txt, 1), 1);
}

// tolve_match_result() on results made by hand: the status decides what
// was not read, and an outcome of 200 is never matched, whatever the status.
TEST(CInterfaceResults, MatchOfAResultAtHand) {
  const char* list[] = {"arj", "zip", "txt"};
  struct Case {
    tolve_result result;
    const char* path;
    int code;
  } cases[] = {
      {{TOLVE_OUTCOME_ZIP, TOLVE_STATUS_READ, 0, "ZIP"}, "a.dat", 2},
      {{TOLVE_OUTCOME_ARJ, TOLVE_STATUS_READ, 0, "ARJ"}, "a.zip", 1},
      {{TOLVE_OUTCOME_UNIDENTIFIED, TOLVE_STATUS_READ, 0, nullptr}, "a.txt", 3},
      {{TOLVE_OUTCOME_UNIDENTIFIED, TOLVE_STATUS_READ, 0, nullptr}, "a.zip", 98},
      {{TOLVE_OUTCOME_NOT_OPENED, TOLVE_STATUS_MISSING, ENOENT, nullptr}, "a.zip", 115},
      {{TOLVE_OUTCOME_NOT_OPENED, TOLVE_STATUS_NOT_OPENED, EISDIR, nullptr}, "a.zip", 120},
      {{TOLVE_OUTCOME_NOT_OPENED, TOLVE_STATUS_READ, 0, nullptr}, "a.zip", 120},
      {{TOLVE_OUTCOME_ZIP, TOLVE_STATUS_NOT_OPENED, 0, "ZIP"}, "a.zip", 120},
      {{TOLVE_OUTCOME_ZIP, TOLVE_STATUS_MISSING, 0, "ZIP"}, "a.zip", 115},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tolve_match_result(&c.result, c.path, list, 3), c.code)
        << c.result.outcome << "/" << c.result.status << " " << c.path;
  }
  // A count beyond what an int holds must not wrap to an empty or shorter
  // list: the first entry matches, and nothing behind it is looked at.
  const tolve_result zip = {TOLVE_OUTCOME_ZIP, TOLVE_STATUS_READ, 0, "ZIP"};
  const char* first_matches[] = {"zip"};
  for (std::size_t count :
       {std::size_t{0x80000000u}, std::size_t{0xffffffffu}, std::size_t{0x100000001u}, SIZE_MAX}) {
    EXPECT_EQ(tolve_match_result(&zip, "a.dat", first_matches, count), 1) << count;
  }
}

TEST(CInterfaceNames, FormatNamesAndVersion) {
  struct Case {
    int outcome;
    const char* name;
  } cases[] = {
      {0, "ARC"},
      {1, "ARJ"},
      {2, "HYP"},
      {3, "LZH"},
      {4, "PAK"},
      {5, "RAR"},
      {6, "SQZ"},
      {7, "ZIP"},
      {8, "ZOO"},
      {87, "GIF"},
      {89, "GIF"},
      {99, "JPG"},
      {100, "BMP"},
      {-1, nullptr},
      {200, nullptr},
      {9, nullptr},
      {88, nullptr},
      {101, nullptr},
      {-2, nullptr},
      {0x7fffffff, nullptr},
      {-0x7fffffff - 1, nullptr},
  };
  for (const Case& c : cases) {
    const char* got = tolve_format_name(c.outcome);
    if (c.name == nullptr) {
      EXPECT_EQ(got, nullptr) << c.outcome;
    } else {
      ASSERT_NE(got, nullptr) << c.outcome;
      EXPECT_STREQ(got, c.name) << c.outcome;
    }
  }
  EXPECT_STREQ(tolve_version(), TOLVE_VERSION_FULL);
}

// Through the real file layer, as a caller of the library meets it: right
// after a file that a rule identified, a file with fewer of that header's
// bytes than the rule needs, or an empty one, identifies nothing.
TEST_F(CInterface, NothingOfAnEarlierFileIsMatched) {
  for (const tolve::test::EarlierHeader& e : tolve::test::earlier_headers()) {
    const std::string earlier = write(std::string(e.what) + ".bin", e.content);
    std::vector<std::string> later;
    for (std::size_t n = 0; n < e.needed; ++n)
      later.push_back(
          write(std::string(e.what) + std::to_string(n) + ".bin", e.content.substr(0, n)));
    // The two calls one right after the other, nothing else between them.
    for (std::size_t n = 0; n < e.needed; ++n) {
      tolve_result first, second;
      const int a = tolve_identify(earlier.c_str(), &first);
      const int b = tolve_identify(later[n].c_str(), &second);
      ASSERT_EQ(a, e.outcome) << e.what;
      EXPECT_EQ(b, TOLVE_OUTCOME_UNIDENTIFIED) << e.what << " then " << n << " of its bytes";
      EXPECT_EQ(second.status, TOLVE_STATUS_READ);
    }
  }
}

// A reader that delivers the first `delivered` bytes of a header and
// leaves the whole header in the rest of the buffer it was lent.
struct LeavesTheRest {
  const std::string* header;
  std::size_t delivered;
};

long leaves_the_rest(void* context, std::uint64_t offset, void* buffer, std::size_t count) {
  const auto& c = *static_cast<const LeavesTheRest*>(context);
  auto* out = static_cast<unsigned char*>(buffer);
  for (std::size_t i = 0; i < count; ++i)
    out[i] =
        offset + i < c.header->size() ? static_cast<unsigned char>((*c.header)[offset + i]) : 0;
  return offset < c.delivered ? static_cast<long>(std::min(count, c.delivered - offset)) : 0;
}

// Only the bytes a read delivered are looked at: with the header's other
// bytes in the buffer past them, fewer bytes than a rule needs identify
// nothing, for every rule.
TEST(CInterfaceReader, BytesPastWhatAReadDeliveredAreNotLookedAt) {
  for (const tolve::test::EarlierHeader& e : tolve::test::earlier_headers()) {
    for (std::size_t n = 0; n < e.needed; ++n) {
      LeavesTheRest context = {&e.content, n};
      tolve_result r;
      EXPECT_EQ(tolve_identify_reader(leaves_the_rest, &context, e.content.size(), nullptr, &r),
                TOLVE_OUTCOME_UNIDENTIFIED)
          << e.what << ", " << n << " bytes delivered";
      EXPECT_EQ(r.status, TOLVE_STATUS_READ) << e.what;
    }
    LeavesTheRest whole = {&e.content, e.content.size()};
    EXPECT_EQ(tolve_identify_reader(leaves_the_rest, &whole, e.content.size(), nullptr, nullptr),
              e.outcome)
        << e.what;
  }
}

// The version as text and as number, from the library and from the
// installed header, all say the project's version; the number keeps
// its order under the preprocessor, where a caller checks it.
TEST(CInterfaceVersion, TextNumberAndHeaderAgree) {
  EXPECT_STREQ(tolve_version(), TOLVE_VERSION_STRING);
  EXPECT_EQ(tolve_version_number(), TOLVE_VERSION_NUMBER);
  const std::string parts = std::to_string(TOLVE_VERSION_MAJOR) + "." +
                            std::to_string(TOLVE_VERSION_MINOR) + "." +
                            std::to_string(TOLVE_VERSION_PATCH);
  EXPECT_EQ(tolve_version(), parts);
  EXPECT_EQ(tolve_version_number(),
            TOLVE_VERSION_MAJOR * 10000 + TOLVE_VERSION_MINOR * 100 + TOLVE_VERSION_PATCH);
#if TOLVE_VERSION_NUMBER < 12201
#error "tolve_version_number() is declared, so the headers are 1.22.1 or later"
#endif
}

TEST_F(CInterface, ThreadsIdentifyAtOnce) {
  struct Kind {
    std::string content;
    const char* name;
    int outcome;
  };
  const Kind kinds[] = {
      {kZip, "zip", TOLVE_OUTCOME_ZIP},
      {kGif89, "gif", TOLVE_OUTCOME_GIF89A},
      {arj_self_extractor(), "exe", TOLVE_OUTCOME_ARJ},
      {"text\n", "txt", TOLVE_OUTCOME_UNIDENTIFIED},
  };
  constexpr int kThreads = 8;
  std::vector<std::string> paths;
  for (int t = 0; t < kThreads; ++t) {
    const Kind& k = kinds[t % 4];
    paths.push_back(write("file" + std::to_string(t) + "." + k.name, k.content));
  }
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<unsigned char> buffer(TOLVE_SCAN_BUFFER_SIZE);
      for (int i = 0; i < 300; ++i) {
        tolve_result r;
        int outcome = i % 2 == 0 ? tolve_identify(paths[t].c_str(), &r)
                                 : tolve_identify_with_buffer(paths[t].c_str(), buffer.data(),
                                                              buffer.size(), &r);
        if (outcome != kinds[t % 4].outcome || r.status != TOLVE_STATUS_READ) ++wrong[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << paths[t];
}

}  // namespace

// tolve_explain(): the result is tolve_identify()'s, the explanation says
// what decided and compares the path's last component; only as much of the
// explanation is written as its size says.
TEST_F(CInterface, ExplainCarriesTheResultTheEvidenceAndTheNamesAgreement) {
  std::string sfx = arj_self_extractor();
  ASSERT_EQ(mkdir((dir_ + "/zip.d").c_str(), 0700), 0);
  struct Case {
    std::string path;
    const char* mime;
    const char* rule;
    long long offset;
    unsigned length;
    int agreement;
    const char* suggested;
  } cases[] = {
      {write("a.zip", kZip), "application/zip", "zip-header", 0, 6, TOLVE_NAME_AGREES, "zip"},
      {write("zip.d/FILES.ARJ", kZip), "application/zip", "zip-header", 0, 6, TOLVE_NAME_DISAGREES,
       "zip"},
      {write("zip.d/upload", kZip), "application/zip", "zip-header", 0, 6, TOLVE_NAME_NO_EXTENSION,
       "zip"},
      {write("setup.exe", sfx), "application/x-ms-dos-executable", "sfx-arj", 700, 6,
       TOLVE_NAME_AGREES, "exe"},
      {write("photo.jpg", "<?php system($_GET['c']); ?>\n"), "application/octet-stream", "none", -1,
       0, TOLVE_NAME_DISAGREES, nullptr},
      {write("notes.txt", "text\n"), "application/octet-stream", "none", -1, 0,
       TOLVE_NAME_UNCHECKED, nullptr},
      {dir_ + "/absent.zip", nullptr, nullptr, -1, 0, TOLVE_NAME_UNCHECKED, nullptr},
      {dir_ + "/zip.d", nullptr, nullptr, -1, 0, TOLVE_NAME_UNCHECKED, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    tolve_result plain;
    int outcome = tolve_identify(c.path.c_str(), &plain);
    tolve_explanation x;
    std::memset(&x, 0x5a, sizeof x);  // every member must be written
    x.size = sizeof x;
    EXPECT_EQ(tolve_explain(c.path.c_str(), &x), outcome);
    EXPECT_EQ(x.size, sizeof x);
    EXPECT_EQ(x.result.outcome, plain.outcome);
    EXPECT_EQ(x.result.status, plain.status);
    EXPECT_EQ(x.result.error, plain.error);
    EXPECT_EQ(x.result.format, plain.format);
    EXPECT_STREQ(x.mime, c.mime);
    EXPECT_STREQ(x.rule_name, c.rule);
    EXPECT_EQ(x.offset, c.offset);
    EXPECT_EQ(x.length, c.length);
    EXPECT_EQ(x.name_agreement, c.agreement);
    EXPECT_STREQ(x.suggested_extension, c.suggested);
    EXPECT_EQ(x.tail_offset, -1);
    bool sfx_case = c.rule != nullptr && std::strcmp(c.rule, "sfx-arj") == 0;
    EXPECT_STREQ(x.container, sfx_case ? "exe" : nullptr);
    EXPECT_STREQ(x.carried_mime, sfx_case ? "application/x-arj" : nullptr);
    if (sfx_case) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(x.bytes), 6), "aRJsfX");
    }
    EXPECT_EQ(tolve_explain(c.path.c_str(), nullptr), outcome);
  }
}

TEST_F(CInterface, ExplainWritesNoFurtherThanTheSizeTheCallerGives) {
  std::string zip = write("a.zip", kZip);
  // A caller that knows only the result, and one that knows nothing.
  for (std::size_t size :
       {offsetof(tolve_explanation, mime), sizeof(std::size_t), std::size_t{0}}) {
    SCOPED_TRACE(size);
    tolve_explanation x;
    std::memset(&x, 0x5a, sizeof x);
    x.size = size;
    EXPECT_EQ(tolve_explain(zip.c_str(), &x), TOLVE_OUTCOME_ZIP);
    EXPECT_EQ(x.size, size);
    const auto* raw = reinterpret_cast<const unsigned char*>(&x);
    for (std::size_t i = size < sizeof x.size ? sizeof x.size : size; i < sizeof x; ++i) {
      ASSERT_EQ(raw[i], 0x5a) << "byte " << i;
    }
    if (size == offsetof(tolve_explanation, mime)) {
      EXPECT_EQ(x.result.outcome, TOLVE_OUTCOME_ZIP);
      EXPECT_STREQ(x.result.format, "ZIP");
    }
  }
  // A size larger than this header knows is filled as far as it knows.
  struct Later {
    tolve_explanation known;
    unsigned char added[32];
  } later;
  std::memset(&later, 0x5a, sizeof later);
  later.known.size = sizeof later;
  EXPECT_EQ(tolve_explain(zip.c_str(), &later.known), TOLVE_OUTCOME_ZIP);
  EXPECT_STREQ(later.known.suggested_extension, "zip");
  for (unsigned char b : later.added) EXPECT_EQ(b, 0x5a);
}

// The explanation from bytes in memory, an open descriptor, a reader and
// the ranges alone is the named file's, member by member, under the same
// name: the evidence's offsets (a marker past the scan's jump, the PAK
// tail byte) are the file's whatever the source.
TEST_F(CInterface, EverySourceExplainsAsTheNamedFile) {
  std::string arc = std::string("\x1A\x08NAME.TXT\0", 11) + std::string(40, 'x');
  std::string pak = arc;
  pak[pak.size() - 2] = '\xFE';
  std::string sfx_far = "MZ";
  sfx_far.resize(60000, ' ');
  sfx_far.replace(47990, 10, std::string("SQZ\0\0\0\0SFX", 10));
  const std::vector<std::string> paths = {
      write("a.zip", kZip),
      write("FILES.ARJ", kZip),
      write("setup.exe", arj_self_extractor()),
      write("far.exe", sfx_far),
      write("a.arc", arc),
      write("a.pak", pak),
      write("photo.jpg", "text\n"),
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    tolve_explanation want;
    want.size = sizeof want;
    const int outcome = tolve_explain(path.c_str(), &want);
    ASSERT_EQ(want.result.status, TOLVE_STATUS_READ);

    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    tolve_range runs[TOLVE_RANGES_MAX];
    const std::size_t n = tolve_ranges(bytes.size(), path.c_str(), runs, TOLVE_RANGES_MAX);
    std::vector<std::string> fetched(n);
    for (std::size_t i = 0; i < n; ++i) {
      fetched[i] = bytes.substr(runs[i].offset, runs[i].length);
      runs[i].bytes = reinterpret_cast<const unsigned char*>(fetched[i].data());
    }
    tolve_explanation got[4];
    for (tolve_explanation& x : got) {
      std::memset(&x, 0x5a, sizeof x);
      x.size = sizeof x;
    }
    EXPECT_EQ(tolve_explain_memory(bytes.data(), bytes.size(), path.c_str(), &got[0]), outcome);
    EXPECT_EQ(tolve_explain_descriptor(fd, path.c_str(), &got[1]), outcome);
    EXPECT_EQ(tolve_explain_reader(pread_at, &fd, bytes.size(), path.c_str(), &got[2]), outcome);
    EXPECT_EQ(tolve_explain_ranges(bytes.size(), path.c_str(), runs, n, &got[3]), outcome);
    close(fd);
    for (const tolve_explanation& x : got) {
      EXPECT_EQ(x.result.outcome, want.result.outcome);
      EXPECT_EQ(x.result.status, want.result.status);
      EXPECT_EQ(x.result.format, want.result.format);
      EXPECT_STREQ(x.mime, want.mime);
      EXPECT_STREQ(x.carried_mime, want.carried_mime);
      EXPECT_STREQ(x.container, want.container);
      EXPECT_EQ(x.rule, want.rule);
      EXPECT_STREQ(x.rule_name, want.rule_name);
      EXPECT_EQ(x.offset, want.offset);
      EXPECT_EQ(x.length, want.length);
      EXPECT_EQ(std::memcmp(x.bytes, want.bytes, want.length), 0);
      EXPECT_EQ(x.tail_offset, want.tail_offset);
      EXPECT_EQ(x.name_agreement, want.name_agreement);
      EXPECT_STREQ(x.suggested_extension, want.suggested_extension);
    }
    if (path.ends_with("far.exe")) {
      EXPECT_EQ(want.offset, 47990);
    }
    if (path.ends_with("a.pak")) {
      EXPECT_EQ(want.tail_offset, static_cast<long long>(pak.size() - 2));
    }
  }
  // Without a name there is no extension: no scan, nothing to compare.
  tolve_explanation x;
  x.size = sizeof x;
  EXPECT_EQ(tolve_explain_memory(kZip.data(), kZip.size(), nullptr, &x), TOLVE_OUTCOME_ZIP);
  EXPECT_EQ(x.name_agreement, TOLVE_NAME_NO_EXTENSION);
  // A reader that fails: not read, nothing explained.
  int fd_closed = -1;
  EXPECT_EQ(tolve_explain_reader(pread_at, &fd_closed, 100, "x.zip", &x), TOLVE_OUTCOME_NOT_OPENED);
  EXPECT_EQ(x.result.status, TOLVE_STATUS_READ_FAILED);
  EXPECT_EQ(x.mime, nullptr);
  EXPECT_EQ(x.rule_name, nullptr);
}
