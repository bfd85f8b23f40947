// The header rules, one line per case: file contents in, outcome out.  The
// files are named without a ".", so only the header rules decide.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "identify/identify.h"
#include "tests/earlier_headers.h"
#include "tests/fake_platform.h"
#include "tests/test_bytes.h"

namespace tolve {
namespace {

using namespace std::string_view_literals;
using test::padded;

constexpr int ARC = 0, ARJ = 1, HYP = 2, LZH = 3, PAK = 4, RAR = 5, SQZ = 6, ZIP = 7, ZOO = 8;
constexpr int NONE = kUnidentified;

struct Case {
  const char* what;
  std::string_view content;  // the whole file
  int outcome;
};

// A 32-byte file: 16 header bytes, then padding whose second-to-last byte is
// `tail`.
std::string file_with_tail(std::string_view head16, char tail) {
  std::string s(head16);
  s.resize(32, 'x');
  s[30] = tail;
  return s;
}

// clang-format off
const std::string kArcName8 = std::string("\x1A\x08" "FILE.TXT" "\0" "\0\0\0\0\0\0"sv);
const std::string kArcMethod0A = std::string("\x1A\x0A" "FILE.TXT" "\0" "\0\0\0\0\0\0"sv);
const std::string kName12 = std::string("\x1A\x08" "ABCDEFGH.TXT" "\0" "\0"sv);
const std::string kName13 = std::string("\x1A\x08" "ABCDEFGHI.TXT" "\0"sv);
const std::string kNul2 = std::string("\x1A\x08\0" "ABCDEFGH" "\0\0\0\0\0"sv);
const std::string kBlank = std::string("\x1A\x08" "AB CD" "\0" "\0\0\0\0\0\0\0\0\0"sv);
const std::string kCtl = std::string("\x1A\x08" "AB\x1F" "CD" "\0" "\0\0\0\0\0\0\0\0\0"sv);

const std::string kArcNoFe = file_with_tail(kArcName8, 'x');
const std::string kArcFe = file_with_tail(kArcName8, '\xFE');
const std::string k0ANoFe = file_with_tail(kArcMethod0A, 'x');
const std::string k0AFe = file_with_tail(kArcMethod0A, '\xFE');
const std::string k0BBadNameFe = file_with_tail("\x1A\x0B\0\0\0\0\0\0\0\0\0\0\0\0\0\0"sv, '\xFE');
const std::string k09 = file_with_tail(std::string("\x1A\x09" "A" "\0" "\0\0\0\0\0\0\0\0\0\0\0\0"sv), 'x');
const std::string k02 = file_with_tail(std::string("\x1A\x02" "A" "\0" "\0\0\0\0\0\0\0\0\0\0\0\0"sv), 'x');
const std::string k12 = file_with_tail(kName12, 'x');
const std::string k13 = file_with_tail(kName13, 'x');
const std::string kNul = file_with_tail(kNul2, 'x');
const std::string kBl = file_with_tail(kBlank, 'x');
const std::string kCt = file_with_tail(kCtl, 'x');
// The name's first byte (offset 2) and its last possible byte (offset 13,
// NUL at 14) are held to the same bound as the rest: 0x21 or above.
std::string arc_name_with(std::size_t offset, char c) {
  std::string h = std::string("\x1A\x08" "ABCDEFGHIJKL" "\0" "\0"sv);
  h[offset] = c;
  return file_with_tail(h, 'x');
}
const std::string kFirstBlank = arc_name_with(2, ' ');
const std::string kFirstControl = arc_name_with(2, '\x01');
const std::string kFirstBang = arc_name_with(2, '!');
const std::string kLastBlank = arc_name_with(13, ' ');
const std::string kLastControl = arc_name_with(13, '\x1F');
const std::string kLastBang = arc_name_with(13, '!');
const std::string k01Fe = file_with_tail("\x1A\x01" "ABC" "\0\0\0\0\0\0\0\0\0\0\0"sv, '\xFE');
const std::string k0CFe = file_with_tail("\x1A\x0C" "ABC" "\0\0\0\0\0\0\0\0\0\0\0"sv, '\xFE');
// clang-format on

// clang-format off
const Case kCases[] = {
    {"zip", "PK\x03\x04\x14\x00rest-of-header"sv, ZIP},
    {"zip version low byte 0", "PK\x03\x04\x00\x00rest-of-header"sv, NONE},
    {"zip version high byte 0A", "PK\x03\x04\x14\x0Arest-of-header"sv, NONE},
    {"zip version high byte 09", "PK\x03\x04\x14\x09rest-of-header"sv, ZIP},
    {"zip version high byte FF", "PK\x03\x04\x14\xFFrest-of-header"sv, NONE},
    {"arj", "\x60\xEA\x2D\x6C\x68 later bytes"sv, ARJ},
    {"lzh", "\x1A\x05-lh5-later bytes"sv, LZH},
    {"lzh before bmp", "BM-lh\x00 later bytes"sv, LZH},
    {"lzh plain", "\x24\x00-lh5-\x10\x00\x00\x00\x20\x00"sv, LZH},
    {"rar", "Rar!\x1A\x07\x00 later bytes"sv, RAR},
    {"rar without 07", "Rar!\x1A\x06\x00 later bytes"sv, NONE},
    {"arc", kArcNoFe, ARC},
    {"arc with FE tail is pak", kArcFe, PAK},
    {"method 0A is pak only", k0ANoFe, NONE},
    {"method 0A with FE tail", k0AFe, PAK},
    {"method 0B, no name, FE tail", k0BBadNameFe, PAK},
    {"method 09", k09, ARC},
    {"method 02", k02, ARC},
    {"name of 12 bytes", k12, ARC},
    {"name of 13 bytes", k13, NONE},
    {"nul at offset 2", kNul, NONE},
    {"blank in name", kBl, NONE},
    {"control byte in name", kCt, NONE},
    {"blank as the name's first byte", kFirstBlank, NONE},
    {"control byte as the name's first byte", kFirstControl, NONE},
    {"0x21 as the name's first byte", kFirstBang, ARC},
    {"blank at offset 13", kLastBlank, NONE},
    {"control byte at offset 13", kLastControl, NONE},
    {"0x21 at offset 13", kLastBang, ARC},
    {"method 01 reads no tail", k01Fe, NONE},
    {"method 0C reads no tail", k0CFe, NONE},
    {"hyp HP", "\x1A" "HP%\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"sv, HYP},
    {"hyp ST", "\x1A" "ST%\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"sv, HYP},
    {"1A AB", "\x1A" "AB%\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"sv, NONE},
    {"zoo", "ZOO 2.10 Archive.\x1A"sv, ZOO},
    {"zoo 1.", "ZOO 1.50 Archive.\x1A"sv, NONE},
    {"sqz", "HLSQZ1\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"sv, SQZ},
    {"gif87a", "GIF87a\x10\x00\x10\x00\x80\x00\x00\x00\x00\x00"sv, kGif87a},
    {"gif89a", "GIF89a\x10\x00\x10\x00\x80\x00\x00\x00\x00\x00"sv, kGif89a},
    {"gif88a", "GIF88a\x10\x00\x10\x00\x80\x00\x00\x00\x00\x00"sv, NONE},
    {"jpg", "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01"sv, kJpg},
    {"ff d8 fe", "\xFF\xD8\xFE\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01"sv, NONE},
    {"bmp", "BM\x36\x00\x0C\x00\x00\x00\x00\x00\x36\x00\x00\x00\x28\x00"sv, kBmp},
    {"bmp of 16 MiB or more", "BM\x36\x00\x0C\x01\x00\x00\x00\x00\x36\x00\x00\x00\x28\x00"sv, NONE},
    {"text", "Hello, world. This is text."sv, NONE},
    {"empty", ""sv, NONE},
    // A file identifies only on bytes it really holds.
    {"BM alone", "BM"sv, NONE},
    {"BM with byte 5", "BM\x01\x02\x03\x00"sv, kBmp},
    {"jpg of 3 bytes", "\xFF\xD8\xFF"sv, kJpg},
    {"jpg of 2 bytes", "\xFF\xD8"sv, NONE},
    {"arj of 2 bytes", "\x60\xEA"sv, ARJ},
    {"zip of 5 bytes", "PK\x03\x04\x14"sv, NONE},
    {"zip of 6 bytes", "PK\x03\x04\x14\x00"sv, ZIP},
    {"gif of 5 bytes", "GIF89"sv, NONE},
    {"gif of 6 bytes", "GIF89a"sv, kGif89a},
    {"zoo of 5 bytes", "ZOO 2"sv, NONE},
    {"lzh of 4 bytes", "\x00\x00-l"sv, NONE},
    {"lzh of 5 bytes", "\x00\x00-lh"sv, LZH},
    {"hyp of 3 bytes", "\x1AHP"sv, HYP},
    {"hyp of 2 bytes", "\x1AH"sv, NONE},
    {"1A alone", "\x1A"sv, NONE},
    // A 2-byte file's tail byte is its byte 0.
    {"1A 08 of 2 bytes", "\x1A\x08"sv, NONE},
    // The name and its NUL must lie inside the file.
    {"arc name cut short", "\x1A\x08" "ABCD"sv, NONE},
    {"arc name ended in file", std::string_view("\x1A\x08" "ABCD\0", 7), ARC},
    {"pak tail in short file", std::string_view("\x1A\x08\xFE\x00", 4), PAK},
};
// clang-format on

TEST(HeaderRules, TableOfCases) {
  std::uint8_t disk_buffer[8192];
  for (const Case& c : kCases) {
    fake::reset();
    fake::add_file("FILE", test::bytes(c.content));
    EXPECT_EQ(identify_file("FILE", disk_buffer), c.outcome) << c.what;
    EXPECT_EQ(fake::counts().opens, 1) << c.what;
    EXPECT_EQ(fake::counts().closes, 1) << c.what;
  }
}

// Only the header, and for the 1A rules with method 02 to 0B the tail byte,
// is read.
TEST(HeaderRules, ReadsTheHeaderOnceAndTheTailOnlyWhenNeeded) {
  std::uint8_t disk_buffer[8192];
  fake::reset();
  fake::add_file("ZIPFILE", padded("PK\x03\x04\x14\x00"sv, 100000));
  EXPECT_EQ(identify_file("ZIPFILE", disk_buffer), ZIP);
  EXPECT_EQ(fake::counts().reads, 1);
  EXPECT_EQ(fake::counts().bytes_delivered, 16u);

  fake::reset();
  fake::add_file("ARCFILE", test::bytes(kArcNoFe));
  EXPECT_EQ(identify_file("ARCFILE", disk_buffer), ARC);
  EXPECT_EQ(fake::counts().reads, 2);
  EXPECT_EQ(fake::counts().bytes_delivered, 17u);

  fake::reset();
  fake::add_file("HYPFILE", padded("\x1AHP"sv, 100));
  EXPECT_EQ(identify_file("HYPFILE", disk_buffer), HYP);
  EXPECT_EQ(fake::counts().reads, 1);
}

// Each file is matched on the bytes its own read delivered: right after a
// file that a rule identified, a file that holds only the first bytes of
// that same header (fewer than the rule needs), an empty one, or one whose
// read fails identifies nothing.  Every rule's header is the earlier file
// (tests/earlier_headers.h; c_api_test.cc does the same through the real
// file layer).
TEST(HeaderRules, NothingOfAnEarlierFileIsMatched) {
  std::uint8_t disk_buffer[8192];
  for (const test::EarlierHeader& e : test::earlier_headers()) {
    for (std::size_t n = 0; n <= e.needed; ++n) {
      const bool reads_fail = n == e.needed;  // the whole header, unread
      const std::string what = std::string(e.what) + " then " +
                               (reads_fail ? "a failed read" : std::to_string(n) + " of its bytes");
      fake::reset();
      fake::add_file("A", test::bytes(e.content));
      fake::add_file("B", test::bytes(reads_fail ? e.content : e.content.substr(0, n))).reads_fail =
          reads_fail;
      ASSERT_EQ(identify_file("A", disk_buffer), e.outcome) << what;
      EXPECT_EQ(identify_file("B", disk_buffer), NONE) << what;
    }
  }
}

TEST(HeaderRules, FailedReadIdentifiesNothing) {
  std::uint8_t disk_buffer[8192];
  fake::reset();
  fake::add_file("F", padded("PK\x03\x04\x14\x00"sv, 100)).reads_fail = true;
  EXPECT_EQ(identify_file("F", disk_buffer), NONE);
  EXPECT_EQ(fake::counts().closes, 1);
}

}  // namespace
}  // namespace tolve
