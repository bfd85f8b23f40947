// End-to-end runs of the built program: exact output and exit code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/expected_report.h"
#include "tests/run_program.h"
#include "tests/temp_dir.h"

namespace tolve {
namespace {

using test::Result;
using test::run_program;

// The report up to the file-type line, from the upper-cased name and list.
std::string echo_upper(const std::string& upper_name, const std::string& upper_list) {
  // The caller passes both texts already in upper case, and the list with a space after each
  // entry, the last one included: "ARJ ZIP ZIP " for three entries.
  return "   Identifying file:  " + upper_name + "\n   Extension list:    " + upper_list + "\n\n";
}

// Each test writes its input through the base class, runs the real binary on it as a separate
// process, and compares the whole output and the exit code. The expected text is built from the
// path and list the test passed.
class EndToEnd : public test::TempDirTest {
 protected:
  Result run(const std::vector<std::string>& args) { return run_program(TOLVE_BINARY, args); }
};

// The length 10 is needed because the literal holds NUL bytes: without it the string would end at
// the first one and keep only 5 bytes. The 40 letters after it bring the file to 50 bytes.
const std::string kZip =
    std::string("PK\x03\x04\x14\x00\x00\x00\x08\x00", 10) + std::string(40, 'z');

TEST_F(EndToEnd, TenLineExample) {
  std::string path = write("test.zip", kZip);
  // ZIP stands at positions 2 and 3, so this also checks that the first matching entry wins.
  Result r = run({path, "arj", "Zip", "zip"});
  EXPECT_EQ(r.out, kBanner + echo_upper(upper(path), "ARJ ZIP ZIP ") +
                       "File type is 'ZIP'...matched with extension #2 in list.\n" + report(2));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "");
}

TEST_F(EndToEnd, UsageWhenArgumentsAreMissing) {
  std::string path = write("test.zip", kZip);
  // No arguments at all, and a file name without a list, must both end in the usage text, even
  // though the named file exists.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{path}}) {
    Result r = run(args);
    EXPECT_EQ(r.out, kBanner + kUsage + report(99));
    EXPECT_EQ(r.exit_code, 99);
  }
}

TEST_F(EndToEnd, MissingFileIs115) {
  // The directory is missing too. The expected report has no echo of name and list, so the name
  // has to be refused before either is printed.
  Result r = run({dir_ + "/no/such.zip", "zip"});
  EXPECT_EQ(r.out, kBanner + "ERROR: Invalid filename '" + upper(dir_ + "/no/such.zip") + "'\n" +
                       report(115));
  EXPECT_EQ(r.exit_code, 115);
}

// Reports that end on either side of the output buffer's size, 4,096
// bytes: the last write carries one byte, none or two, and every byte
// arrives.
TEST_F(EndToEnd, ReportsAroundTheBufferSizeArriveWhole) {
  const std::string missing = dir_ + "/no/";
  // The size of the report with the shortest name used here; each character added to the name
  // makes the report one byte longer.
  const std::size_t bare = invalid_name(missing).size();
  for (std::size_t total : {4095u, 4096u, 4097u, 4098u}) {
    // Letters and slashes alternate by the parity of the length, so the added path components are
    // one letter long and none reaches the system's limit on a single file name. The path fails
    // because it does not exist, not because a component is too long.
    std::string name = missing;
    while (bare + (name.size() - missing.size()) < total) name += name.size() % 2 == 0 ? "n" : "/";
    Result r = run({name, "zip"});
    // Makes sure the padding hit the size under test; otherwise the run would miss the buffer's
    // edge and still pass.
    ASSERT_EQ(invalid_name(name).size(), total);
    EXPECT_EQ(r.out, invalid_name(name)) << total << " bytes";
    EXPECT_EQ(r.exit_code, 115);
  }
}

TEST_F(EndToEnd, NamesAreReachedAsTyped) {
  std::string path = write("Mixed.Zip", kZip);
  // Relies on a file system that tells upper case from lower. The report shows the name in upper
  // case, but the file must be opened by the spelling typed.
  Result lower = run({dir_ + "/mixed.zip", "zip"});
  EXPECT_EQ(lower.exit_code, 115);
  Result typed = run({path, "zip"});
  EXPECT_EQ(typed.exit_code, 1);
  EXPECT_NE(typed.out.find("Identifying file:  " + upper(path) + "\n"), std::string::npos);
}

TEST_F(EndToEnd, ObjectsThatAreNotRegularFilesCannotBeOpened) {
  std::string fifo = dir_ + "/pipe.zip";
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would wait for ever;
  // the check of timed_out below catches that.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string sock = dir_ + "/sock.zip";
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // sun_path is a short fixed array and a longer path is cut off, so the temporary directory's
  // path has to be short for the socket to appear under the name tested.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // Unlike a missing file, these exist, so the name and list are echoed before the error and the
  // code is 120 instead of 115.
  for (const std::string& path : {dir_, fifo, sock, std::string("/dev/null")}) {
    Result r = run({path, "zip", "dat"});
    EXPECT_FALSE(r.timed_out) << path;
    EXPECT_EQ(r.out, kBanner + echo_upper(upper(path), "ZIP DAT ") + "ERROR: Cannot open file '" +
                         upper(path) + "'\n" + report(120))
        << path;
    EXPECT_EQ(r.exit_code, 120) << path;
  }
  close(s);
}

// A writer's exclusive flock() stops the run; another reader's shared one
// does not.
TEST_F(EndToEnd, LockedFileCannotBeOpened) {
  std::string path = write("locked.zip", kZip);
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_SH), 0);
  EXPECT_EQ(run({path, "zip"}).exit_code, 1) << "another reader's shared lock";
  // Turns the shared lock held on this descriptor into an exclusive one. The program opens the
  // file for itself, so its own lock request conflicts with this one, and it must give up at once
  // instead of waiting.
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  Result r = run({path, "zip"});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 120);
  EXPECT_EQ(r.out, kBanner + echo_upper(upper(path), "ZIP ") + "ERROR: Cannot open file '" +
                       upper(path) + "'\n" + report(120));
  // Closing the last descriptor of this open file drops the lock, so the same run succeeds again.
  close(fd);
  EXPECT_EQ(run({path, "zip"}).exit_code, 1) << "lock released";
}

TEST_F(EndToEnd, UnidentifiedFileMatchesByItsToken) {
  std::string path = write("readme.txt", "Just some text.\n");
  Result r = run({path, "zip", "Txt"});
  EXPECT_EQ(r.out, kBanner + echo_upper(upper(path), "ZIP TXT ") +
                       "Unknown archiving format...matched with extension #2 in list.\n" +
                       report(2));
  EXPECT_EQ(r.exit_code, 2);

  // The token ZIP equals the entry, yet there is no match: an archive format has to be found in
  // the content, and the name alone is not enough for it.
  std::string broken = write("broken.zip", "Just some text.\n");
  r = run({broken, "zip"});
  EXPECT_EQ(r.out, kBanner + echo_upper(upper(broken), "ZIP ") +
                       "Unknown archiving format...no match in list.\n" + report(98));
  EXPECT_EQ(r.exit_code, 98);
}

// Long text after the name's dot (253 bytes, the longest a name of 255 can
// have): only its first three letters count, as extension and as token.
TEST_F(EndToEnd, LongTextAfterTheDot) {
  const std::string tail(250, 'q');
  struct Case {
    std::string name, content;
    std::vector<std::string> list;
    std::string upper_list, file_type;
    int exit_code;
  } cases[] = {
      {"r.qqq" + tail,
       "Just some text.\n",
       {"zip"},
       "ZIP ",
       "Unknown archiving format...no match in list.\n",
       98},
      {"r.txt" + tail,
       "Just some text.\n",
       {"zip", "txt"},
       "ZIP TXT ",
       "Unknown archiving format...matched with extension #2 in list.\n",
       2},
      {"r.zip" + tail,
       kZip,
       {"arj", "zip"},
       "ARJ ZIP ",
       "File type is 'ZIP'...matched with extension #2 in list.\n",
       2},
  };
  for (const Case& c : cases) {
    const std::string path = write(c.name, c.content);
    std::vector<std::string> args = {path};
    args.insert(args.end(), c.list.begin(), c.list.end());
    Result r = run(args);
    // A process killed by a signal has no exit status of its own, so a crash on the long name
    // shows up here first.
    EXPECT_EQ(r.signal, 0) << c.name;
    EXPECT_EQ(r.out,
              kBanner + echo_upper(upper(path), c.upper_list) + c.file_type + report(c.exit_code))
        << c.name;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name;
  }
}

TEST_F(EndToEnd, ContentWinsOverTheName) {
  std::string path = write("test.dat", kZip);
  // The name's token DAT is entry 1 and would win if it were tried. It counts only when the
  // content is unidentified, so ZIP at entry 2 is the match.
  Result r = run({path, "dat", "zip"});
  EXPECT_EQ(r.out, kBanner + echo_upper(upper(path), "DAT ZIP ") +
                       "File type is 'ZIP'...matched with extension #2 in list.\n" + report(2));
  EXPECT_EQ(r.exit_code, 2);
}

// Exit statuses carry 8 bits: positions up to 255 come out as themselves,
// a later one gets its own failure code instead of a wrapped number.
TEST_F(EndToEnd, ListPositionsAboveTheExitStatusRange) {
  std::string path = write("test.zip", kZip);
  // 98 and 99 are also the codes for no match and for usage, and only the report tells them apart.
  // Cut to 8 bits, 256 would come out as 0 and 354 as 98, which a caller would take for no match.
  for (int position : {98, 99, 255, 256, 354}) {
    std::vector<std::string> args = {path};
    std::string list;
    // The fillers X1, X2 and so on match neither the format nor the token, so the zip added after
    // them is the first match, exactly at this position.
    for (int i = 1; i < position; ++i) {
      args.push_back("X" + std::to_string(i));
      list += "X" + std::to_string(i) + " ";
    }
    args.push_back("zip");
    list += "ZIP ";
    Result r = run(args);
    std::string matched =
        "File type is 'ZIP'...matched with extension #" + std::to_string(position) + " in list.\n";
    if (position <= 255) {
      EXPECT_EQ(r.out, kBanner + echo_upper(upper(path), list) + matched + report(position));
      EXPECT_EQ(r.exit_code, position);
    } else {
      // The match is still reported; the error follows it and replaces only the exit code.
      EXPECT_EQ(r.out, kBanner + echo_upper(upper(path), list) + matched + "ERROR: List position " +
                           std::to_string(position) + " cannot be returned as an exit code\n" +
                           report(121));
      EXPECT_EQ(r.exit_code, 121);
    }
  }
}

// An MZ program with an ARJ self-extractor's marker at offset 700.
std::string arj_self_extractor() {
  std::string s = "MZ";
  s.resize(40000, '\0');
  // Overwrites six bytes in place, so the size stays 40,000 and the marker lies well past the 16
  // header bytes, where only the scan can find it.
  s.replace(700, 6, "aRJsfX");
  return s;
}

TEST_F(EndToEnd, SelfExtractorsAreFoundOnlyBehindAnExeExtension) {
  std::string sfx = arj_self_extractor();
  ASSERT_EQ(mkdir((dir_ + "/a.b").c_str(), 0700), 0);
  // The list EX, ARJ, EXE makes the position show which way was taken: 2 means the scan found the
  // marker, 1 or 3 that the name's token matched. EXEC counts as EXE because three letters are
  // kept. In the last case the backslash is an ordinary character: the token is EXE, but no scan
  // takes place.
  struct Case {
    std::string name;
    std::string file_type;
    std::string match;
    int exit_code;
  } cases[] = {
      {"setup.exe", "File type is 'ARJ'...", "matched with extension #2 in list.\n", 2},
      {"SETUP.EXEC", "File type is 'ARJ'...", "matched with extension #2 in list.\n", 2},
      {"setup.ex", "Unknown archiving format...", "matched with extension #1 in list.\n", 1},
      // The dot of the directory counts for nothing: only the last
      // component's extension and token count.
      {"a.b/setup.exe", "File type is 'ARJ'...", "matched with extension #2 in list.\n", 2},
      {"a.b/setup", "Unknown archiving format...", "no match in list.\n", 98},
      {"a.b/.\\SETUP.EXE", "Unknown archiving format...", "matched with extension #3 in list.\n",
       3},
  };
  for (const Case& c : cases) {
    std::string path = write(c.name, sfx);
    Result r = run({path, "ex", "arj", "exe"});
    EXPECT_EQ(r.out, kBanner + echo_upper(upper(path), "EX ARJ EXE ") + c.file_type + c.match +
                         report(c.exit_code))
        << c.name;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name;
  }
}

// The writes of the program to standard output, as strace saw them.
std::vector<std::string> writes_to_stdout(const std::string& trace_file) {
  std::vector<std::string> writes;
  std::ifstream in(trace_file);
  std::string line;
  while (std::getline(in, line)) {
    // Keeps only calls that write to descriptor 1. The prefix is 10 characters long, which is why
    // the decoding below starts at index 10.
    if (line.rfind("write(1, \"", 0) != 0) continue;
    std::string data;
    // Each byte takes four characters, a backslash, an x and two hex digits, so \x41 gives the
    // letter A. The loop stops at the closing quote.
    for (std::size_t i = 10; i + 3 < line.size() && line.compare(i, 2, "\\x") == 0; i += 4)
      data.push_back(static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16)));
    writes.push_back(data);
  }
  return writes;
}

// Runs the program with a new pseudo-terminal as its standard output.
Result run_on_terminal(const std::vector<std::string>& args) {
  Result r;
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return r;
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  if (terminal >= 0) {
    test::RunOptions on_terminal;
    on_terminal.stdout_fd = terminal;
    r = run_program("/bin/sh", args, on_terminal);
    close(terminal);
  }
  // The master stays open until the program has ended, since writes to a terminal whose master is
  // closed fail. Nothing reads from it; the callers look at the trace instead.
  close(master);
  return r;
}

// Towards a terminal the report goes out as it is printed, a piece at each
// line feed; towards a pipe it goes out in one write at the end.
TEST_F(EndToEnd, OutputIsLineBufferedOnlyTowardsATerminal) {
  std::string why;
  if (!test::strace_can_run(&why)) GTEST_SKIP() << why;
  const std::string path = write("test.zip", kZip);
  const std::string trace = dir_ + "/trace";
  auto traced = [&](const std::string& first_entry) {
    // The shell replaces itself with strace, which passes on the traced program's exit code. The
    // word sh becomes $0, so the path and entries arrive as "$@" with even a line feed intact. The
    // -xx option gives the hex form that writes_to_stdout() decodes, and -s keeps long writes from
    // being cut short in the trace.
    return std::vector<std::string>{"-c",
                                    "exec " + test::strace_command_line() +
                                        "-qq -xx -s 65536 -e trace=write -e signal=none -o '" +
                                        trace + "' '" + TOLVE_BINARY "' \"$@\"",
                                    "sh",
                                    path,
                                    first_entry,
                                    "zip"};
  };
  const std::string identifying =
      "   Identifying file:  " + upper(path) + "\n   Extension list:    ";
  const std::string file_type = "File type is 'ZIP'...matched with extension #2 in list.\n";
  // A piece ends with the printed text that holds a line feed, not at the line feed itself: the
  // second one runs on to the list's heading, while the entries wait for the line feeds after
  // them.
  const std::vector<std::string> pieces = {
      kBanner,   identifying,         "ARJ ZIP \n\n",
      file_type, "\nTOLVE 1.22 ran ", "successfully.  Exit code: 2\n"};
  std::string whole;
  for (const std::string& p : pieces) whole += p;

  Result piped = run_program("/bin/sh", traced("arj"));
  ASSERT_EQ(piped.exit_code, 2) << piped.err;
  // run_on_terminal() returns an empty result when it gets no terminal, which would look like a
  // failed program, so this is tried beforehand.
  const int probe = posix_openpt(O_RDWR | O_NOCTTY);
  if (probe < 0) GTEST_SKIP() << "no pseudo-terminal here";
  close(probe);
  EXPECT_EQ(piped.out, whole);
  EXPECT_EQ(writes_to_stdout(trace), std::vector<std::string>{whole});

  EXPECT_EQ(run_on_terminal(traced("arj")).exit_code, 2);
  // Each traced run writes the same trace file anew, so its writes have to be read before the next
  // run starts.
  EXPECT_EQ(writes_to_stdout(trace), pieces);

  // An entry that is a line feed alone shows as "\012" on a terminal and
  // ends no piece there; towards a pipe it goes out as it is.
  EXPECT_EQ(run_on_terminal(traced("\n")).exit_code, 2);
  EXPECT_EQ(writes_to_stdout(trace),
            (std::vector<std::string>{kBanner, identifying, "\\012 ZIP \n\n", file_type,
                                      "\nTOLVE 1.22 ran ", "successfully.  Exit code: 2\n"}));
  EXPECT_EQ(run_program("/bin/sh", traced("\n")).out,
            kBanner + identifying + "\n ZIP \n\n" + file_type + report(2));
}

TEST_F(EndToEnd, FailedAllocationIs110BeforeTheNameIsLookedAt) {
  // The file does not exist and would give 115 if it were looked at, so 110 shows that the buffer
  // is obtained first.
  Result r = run_program(TOLVE_NOMEM_BINARY, {dir_ + "/missing.zip", "zip"});
  EXPECT_EQ(r.out, kBanner + "ERROR: Insufficient memory (disk buffer)\n" + report(110));
  EXPECT_EQ(r.exit_code, 110);
}

}  // namespace
}  // namespace tolve
