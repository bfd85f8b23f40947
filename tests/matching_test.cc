// The driver's matching: the outcome's name against the list, and the
// extension token for files whose content was not recognised.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "identify/match.h"

namespace tolve {
namespace {

// Empty pieces are skipped, the second one left is cut to three characters and upper-cased.
// "C:\\V1.2\\README" splits into "C:\\V1" and "2\\README", which gives "2\\R". This differs from
// identify_file's fallback, which takes the text right after the first dot: ".\\TEST.EXE" yields
// EXE here but not there.
TEST(ExtensionToken, SecondNonEmptyPieceBetweenDots) {
  struct Case {
    const char* name;
    bool present;
    const char* token;
  } cases[] = {
      {"TEST.DAT", true, "DAT"},
      {".\\TEST.DAT", true, "DAT"},
      {"..\\TEST.DAT", true, "DAT"},
      {"ARCHIVE.TAR.GZ", true, "TAR"},
      {"C:\\V1.2\\README", true, "2\\R"},
      {"README", false, ""},
      {"README.", false, ""},
      {".\\README", false, ""},
      {"", false, ""},
      {"...", false, ""},
      {"A..B", true, "B"},
      {"prog.h", true, "H"},
      {"x.ta.gz", true, "TA"},
      {"dir/file.text", true, "TEX"},
      // Only the last component (after the last "/") is cut.
      {"v1.2/readme.txt", true, "TXT"},
      {"V1.2/README", false, ""},
      {"./TEST.DAT", true, "DAT"},
      {"../a.b/.x.y", true, "Y"},
      {"/abs/d.v1/", false, ""},
      {"A.TAR/B.GZ/C", false, ""},
      {"d.v1/.\\TEST.EXE", true, "EXE"},
  };
  for (const auto& c : cases) {
    Token t = extension_token(c.name);
    EXPECT_EQ(t.present, c.present) << c.name;
    // The text is checked for absent tokens too: it must then be an empty string, not leftover
    // characters.
    EXPECT_STREQ(t.text, c.token) << c.name;
  }
}

// Gives the 1-based position of the first matching entry, or 0 for none. The list is taken by
// value because first_match wants mutable char pointers, and these point into its strings until
// the call returns.
int match(int outcome, const char* name, std::vector<std::string> list,
          const FormatTable& table = kFormatTable) {
  std::vector<char*> entries;
  for (auto& e : list) entries.push_back(e.data());
  return static_cast<int>(first_match(outcome, name, entries.data(), entries.size(), table));
}

TEST(FirstMatch, IdentifiedOutcomesMatchTheirName) {
  EXPECT_EQ(match(7, "TEST.DAT", {"ARJ", "ZIP", "ZIP"}), 2);
  EXPECT_EQ(match(7, "TEST.DAT", {"DAT"}), 0) << "content decides before the name";
  // Three letters decide, so a longer entry matches by its start, while "ZI" and ".ZIP" in the
  // next case do not.
  EXPECT_EQ(match(7, "X", {"ZIPX"}), 1);
  EXPECT_EQ(match(7, "X", {"ZI", ".ZIP", "ZIP"}), 3);
  EXPECT_EQ(match(kGif87a, "X", {"JPG", "GIF"}), 2);
  EXPECT_EQ(match(kGif89a, "X", {"GIF"}), 1);
  EXPECT_EQ(match(kJpg, "X", {"JPEG", "JPG"}), 2);
  EXPECT_EQ(match(kBmp, "X", {"BMP"}), 1);
  EXPECT_EQ(match(0, "X", {"ARC"}), 1);
  EXPECT_EQ(match(8, "X", {"ZOO"}), 1);
}

TEST(FirstMatch, UnidentifiedFilesMatchByToken) {
  EXPECT_EQ(match(-1, "README.TXT", {"ZIP", "TXT"}), 2);
  // A token shorter than three letters must match to its end: "H" is not taken for the start of
  // "HH".
  EXPECT_EQ(match(-1, "PROG.H", {"HH", "H"}), 2);
  EXPECT_EQ(match(-1, "TOOL.EXE", {"EXE"}), 1);
  EXPECT_EQ(match(-1, "BROKEN.ZIP", {"ZIP"}), 0);
  // The token is cut to ZIP, which names a content-only format, so even the entry "ZIPX" is
  // refused.
  EXPECT_EQ(match(-1, "BROKEN.ZIPX", {"ZIP", "ZIPX"}), 0);
  EXPECT_EQ(match(-1, "README", {"README"}), 0);
  // A missing token is not the same as an empty one: it does not match an empty entry.
  EXPECT_EQ(match(-1, "README.", {""}), 0);
  EXPECT_EQ(match(-1, ".\\README", {"README"}), 0);
  EXPECT_EQ(match(-1, ".\\TEST.EXE", {"EXE"}), 1);
  EXPECT_EQ(match(-1, "V1.2/README.TXT", {"2/R", "TXT"}), 2) << "the last component's token";
  EXPECT_EQ(match(-1, "A.TXT/README", {"TXT"}), 0) << "no dot in the last component";
  EXPECT_EQ(match(-1, "readme.txt", {"TXT"}), 1) << "the token is upper-cased";
  EXPECT_EQ(match(-1, "A.\xE4xt", {"\xC4XT", "\xE4XT"}), 2) << "0x80 and above are not folded";
}

// With the program's table no archive name is ever matched by the token of
// a file whose content says nothing, and a null entry (an empty text)
// matches no token, not even a one-letter one.
TEST(FirstMatch, NoArchiveTokenMatchesWithTheProgramsTable) {
  for (const char* name : {"ARC", "ARJ", "HYP", "LZH", "PAK", "RAR", "SQZ", "ZIP", "ZOO"}) {
    const std::string file = std::string("BROKEN.") + name;
    EXPECT_EQ(match(-1, file.c_str(), {"TXT", name}), 0) << file;
  }
  const char* const with_null[] = {nullptr, "H"};
  // Called directly because the match helper builds its entries from strings and cannot pass a
  // null pointer. The null still takes up position 1, so H is found at 2.
  EXPECT_EQ(first_match(-1, "PROG.H", with_null, 2), 2);
}

// Clearing flag 7 frees the token ZIP only. ARJ keeps its flag and still gives 0, so the flag is
// looked up for the format that the token names.
TEST(FirstMatch, TokenNamingFormatMatchesOnlyWhenItsFlagIsClear) {
  FormatTable table = kFormatTable;
  table.content_only[7] = 0;
  EXPECT_EQ(match(-1, "BROKEN.ZIP", {"ARJ", "ZIP"}, table), 2);
  EXPECT_EQ(match(-1, "BROKEN.ARJ", {"ARJ"}, table), 0);
}

// A name slot holds three letters and a NUL; only the letters take part,
// whatever the fourth byte holds.
TEST(FirstMatch, OnlyTheThreeLettersOfANameSlotCount) {
  FormatTable table = kFormatTable;
  // Overwrites the NUL that ends each name in the copied table, so code that treats a slot as a C
  // string would read past it.
  for (auto& name : table.names) name[3] = 'X';
  EXPECT_EQ(match(-1, "README.TXT", {"ZIP", "TXT"}, table), 2);
  // The token must still be recognised as ZIP and refused. Comparing four bytes would miss "ZIPX"
  // in the table and let the list entry match, giving 1.
  EXPECT_EQ(match(-1, "BROKEN.ZIP", {"ZIP"}, table), 0);
  EXPECT_EQ(match(7, "A.DAT", {"ZIPX", "ZIP"}, table), 1);
}

// The path's own extension is in the list, yet a file that could not be opened gets no match from
// it.
TEST(FirstMatch, OpenFailureMatchesNothing) { EXPECT_EQ(match(kOpenFailed, "X.ZIP", {"ZIP"}), 0); }

TEST(OutcomeName, NamesArchivesAndImages) {
  EXPECT_STREQ(outcome_name(0), "ARC");
  EXPECT_STREQ(outcome_name(7), "ZIP");
  EXPECT_STREQ(outcome_name(87), "GIF");
  EXPECT_STREQ(outcome_name(89), "GIF");
  EXPECT_STREQ(outcome_name(99), "JPG");
  EXPECT_STREQ(outcome_name(100), "BMP");
  EXPECT_EQ(outcome_name(-1), nullptr);
  EXPECT_EQ(outcome_name(200), nullptr);
  // Archive outcomes run from 0 (ARC) to 8 (ZOO), so 9 is the first number past them. Numbers
  // without a name give null, which callers must check before using the text.
  EXPECT_EQ(outcome_name(9), nullptr);
}

}  // namespace
}  // namespace tolve
