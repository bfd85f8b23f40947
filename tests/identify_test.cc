// identify_file's open and extension step: which files reach the
// self-extractor scan, the extension fallback, and the one close.
#include "identify/identify.h"

#include <gtest/gtest.h>

#include <string_view>

#include "tests/fake_platform.h"
#include "tests/test_bytes.h"

namespace tolve {
namespace {

using namespace std::string_view_literals;
using test::padded;

class Identify : public ::testing::Test {
 protected:
  // Each test starts with no counts left from the one before, so the exact read and close counts
  // below hold in any test order.
  void SetUp() override { fake::reset(); }
  int identify(const char* path, const FormatTable& table = kFormatTable) {
    return identify_file(path, disk_buffer_, table);
  }
  // Work space handed to identify_file for the self-extractor scan, which reads blocks of 8192
  // bytes. A smaller array here would be overrun.
  std::uint8_t disk_buffer_[8192];
};

// An MZ program with an ARJ self-extractor marker at offset 500.
std::vector<std::uint8_t> arj_sfx() {
  auto v = padded("MZ\x90\x00"sv, 30000);
  test::put(v, 500, "aRJsfX");
  return v;
}

// Every case holds the same bytes, so the path alone decides the outcome. Three characters after
// the component's first dot are compared, ignoring case: "SETUP.EXEC" passes as EXE,
// "SETUP.TAR.EXE" gives TAR, and ".\\SETUP.EXE" gives "\\SE" because a backslash separates
// nothing.
TEST_F(Identify, WhichPathsReachTheScan) {
  struct Case {
    const char* path;
    int outcome;
  } cases[] = {
      {"SETUP.EXE", 1},
      {"setup.exe", 1},
      {"SETUP.EXEC", 1},
      {"SETUP.eXe", 1},
      {"SETUP.EX", -1},
      {"SETUP", -1},
      {"SETUP.TAR.EXE", -1},
      {"X.EXE.ZIP", 1},
      {"SETUP.", -1},
      {".\\SETUP.EXE", -1},
      // Only the last component counts: the text after the last "/".
      {"A.B/SETUP.EXE", 1},
      {"../SETUP.EXE", 1},
      {"./SETUP.EXE", 1},
      {"/d.v1/setup.exe", 1},
      {"v1.2/x.y/SETUP.EXE", 1},
      {"SETUP.EXE/X", -1},
      {"A.EXE/SETUP", -1},
      {"D.V1/.EXE", 1},
      {"D.V1/..EXE", -1},
  };
  for (const auto& c : cases) {
    fake::reset();
    fake::add_file(c.path, arj_sfx());
    EXPECT_EQ(identify(c.path), c.outcome) << c.path;
    EXPECT_EQ(fake::counts().closes, 1) << c.path;
    // The header takes one read, so a second read shows that the scan ran.
    EXPECT_EQ(fake::counts().reads > 1, c.outcome != -1) << c.path << ": scan ran";
  }
}

// The name and the marker would both suit the scan, but the ZIP header has already given 7. The
// single read proves that the scan was not entered.
TEST_F(Identify, HeaderOutcomeStandsWithoutScan) {
  auto v = padded("PK\x03\x04\x14\x00"sv, 30000);
  test::put(v, 500, "aRJsfX");
  fake::add_file("SETUP.EXE", v);
  EXPECT_EQ(identify("SETUP.EXE"), 7);
  EXPECT_EQ(fake::counts().reads, 1);
}

TEST_F(Identify, ExeWithoutMarkerIsUnidentified) {
  // 60000 bytes are more than seven buffers' worth, so the file cannot be judged from one full
  // block.
  fake::add_file("TOOL.EXE", padded("MZ"sv, 60000));
  EXPECT_EQ(identify("TOOL.EXE"), -1);
  EXPECT_EQ(fake::counts().closes, 1);
}

TEST_F(Identify, OpenFailureReadsAndClosesNothing) {
  // This file exists but refuses to open, while MISSING.ZIP was never added. Both must give
  // kOpenFailed, with no handle left to close.
  fake::add_file("LOCKED.ZIP", padded("PK\x03\x04\x14\x00"sv, 100)).openable = false;
  EXPECT_EQ(identify("LOCKED.ZIP"), kOpenFailed);
  EXPECT_EQ(identify("MISSING.ZIP"), kOpenFailed);
  EXPECT_EQ(fake::counts().reads, 0);
  EXPECT_EQ(fake::counts().closes, 0);
}

// The extension fallback never acts with every content-only flag set; with
// a flag cleared it names the format from the text after the first "." of
// the last component.
TEST_F(Identify, ExtensionFallbackOnlyForFormatsWithClearFlag) {
  fake::add_file("DAMAGED.ZIP", padded("garbage"sv, 100));
  fake::add_file("REALLY.ARJ.ZIP", padded("\x60\xEA"sv, 100));
  fake::add_file("a.b/file.zip", padded("garbage"sv, 100));
  fake::add_file("DAMAGED.EXE", padded("garbage"sv, 100));
  EXPECT_EQ(identify("DAMAGED.ZIP"), -1);

  FormatTable zip_by_name = kFormatTable;
  // The flags are indexed by outcome number, so this lets the name alone identify ZIP and leaves
  // ARJ content-only.
  zip_by_name.content_only[7] = 0;
  EXPECT_EQ(identify("DAMAGED.ZIP", zip_by_name), 7);
  // The 1 comes from the header bytes 60 EA, as ARJ's flag is still set. A fallback that took the
  // last extension would find ZIP and return 7.
  EXPECT_EQ(identify("REALLY.ARJ.ZIP", zip_by_name), 1) << "ARJ is after the first dot";
  EXPECT_EQ(identify("a.b/file.zip", zip_by_name), 7) << "extension of the last component";
  fake::add_file("a.zip/file", padded("garbage"sv, 100));
  EXPECT_EQ(identify("a.zip/file", zip_by_name), -1) << "no dot in the last component";
  EXPECT_EQ(identify("DAMAGED.EXE", zip_by_name), -1);

  FormatTable arj_by_name = kFormatTable;
  arj_by_name.content_only[1] = 0;
  fake::add_file("X.ARJ", padded("PK\x03\x04\x14\x00"sv, 100));
  EXPECT_EQ(identify("X.ARJ", arj_by_name), 1) << "a fallback match replaces the header's outcome";

  FormatTable empty = arj_by_name;
  // With no formats to go through, the cleared ARJ flag has no effect and the header's 7 stands.
  empty.count = 0;
  EXPECT_EQ(identify("X.ARJ", empty), 7);
}

}  // namespace
}  // namespace tolve
