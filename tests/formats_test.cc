/*
 * Checks the lookup of a format by the first three characters of its name: the comparison itself,
 * the search through the table with normal and odd counts, and the folding of letters to upper
 * case. The lookup does not fold case, so lower-case names are expected to fail there.
 */
#include "identify/formats.h"

#include <gtest/gtest.h>

namespace tolve {
namespace {

// A shorter text differs where its NUL meets a character: "ZI" and "ZIP" part at the third byte,
// while "ZIP" and "ZIPX" agree on all three compared.
TEST(Equal3, ComparesAtMostThreeBytesCaseSensitively) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"ZIP", "ZIP", true},   {"ZIPX", "ZIP", true}, {"ZIP", "ZIPX", true},
      {"ZI", "ZIP", false},   {"zip", "ZIP", false}, {"H", "H", true},
      {"", "", true},         {"", "ZIP", false},    {"JPEG", "JPG", false},
      {".ZIP", "ZIP", false}, {"AB", "ABC", false},  {"\xE4\xE4\xE4", "\xE4\xE4\xE4X", true},
  };
  for (const Case& c : cases) EXPECT_EQ(equal3(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

// Two texts that end together before their third byte are equal, whatever
// lies beyond their NULs.
TEST(Equal3, StopsAtACommonNul) {
  const char a[4] = {'H', '\0', 'x', 'y'};
  const char b[4] = {'H', '\0', 'z', 'w'};
  const char c[4] = {'\0', 'p', 'q', 'r'};
  const char d[4] = {'\0', 's', 't', 'u'};
  EXPECT_TRUE(equal3(a, b));
  EXPECT_TRUE(equal3(c, d));
}

// These indexes are the format numbers that identification returns, so reordering the table
// changes its results.
TEST(FindFormat, ReturnsIndexOfFirstThreeCharacterMatch) {
  EXPECT_EQ(find_format("ARC"), 0);
  EXPECT_EQ(find_format("ARJ"), 1);
  EXPECT_EQ(find_format("HYP"), 2);
  EXPECT_EQ(find_format("LZH"), 3);
  EXPECT_EQ(find_format("PAK"), 4);
  EXPECT_EQ(find_format("RAR"), 5);
  EXPECT_EQ(find_format("SQZ"), 6);
  EXPECT_EQ(find_format("ZIP"), 7);
  EXPECT_EQ(find_format("ZOO"), 8);
  EXPECT_EQ(find_format("ZIPX"), 7);
  EXPECT_EQ(find_format("zip"), -1);
  EXPECT_EQ(find_format("ZI"), -1);
  EXPECT_EQ(find_format("GIF"), -1);
  EXPECT_EQ(find_format(""), -1);
}

TEST(FindFormat, EmptyTableFindsNothing) {
  // A copy, so that changing the count leaves the shared table intact for the other tests.
  FormatTable empty = kFormatTable;
  empty.count = 0;
  EXPECT_EQ(find_format("ZIP", empty), -1);
  // A negative count must act like zero and not turn into a huge unsigned one.
  empty.count = -3;
  EXPECT_EQ(find_format("ARC", empty), -1);
}

// A count above the nine slots never reaches past them: here the bytes
// after the last name, the flags, spell a name of their own.
TEST(FindFormat, CountAboveTheNineSlotsLooksAtTheNineOnly) {
  FormatTable table = kFormatTable;
  table.content_only[0] = 'T';
  table.content_only[1] = 'X';
  table.content_only[2] = 'T';
  table.content_only[3] = 0;
  for (int count : {10, 11, 0x7fffffff}) {
    table.count = count;
    EXPECT_EQ(find_format("TXT", table), -1) << count;
    // Index 8 is the ninth and last slot, so the limit must not cut it off either.
    EXPECT_EQ(find_format("ZOO", table), 8) << count;
  }
}

TEST(UpperAscii, FoldsOnlyAToZ) {
  // An int counter can reach 256 and end the loop. Bytes from 128 up must come back unchanged,
  // also where char is signed and they are negative.
  for (int c = 0; c < 256; ++c) {
    char in = static_cast<char>(c);
    char want = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : in;
    EXPECT_EQ(upper_ascii(in), want) << c;
  }
}

}  // namespace
}  // namespace tolve
