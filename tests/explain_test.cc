// The evidence that the header rules and the scan record, on the in-memory
// file layer: the rule, the offset and the bytes for each way a decision is
// made, and that asking for it changes neither the outcome nor the reads;
// then the name's extension and its agreement with the content.
#include "identify/explain.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "identify/evidence.h"
#include "identify/identify.h"
#include "identify/match.h"
#include "tests/fake_platform.h"
#include "tests/test_bytes.h"

namespace tolve {
namespace {

using namespace std::string_view_literals;

// Feeds small files built in memory to the identifier and compares the Evidence it fills in with
// the expected rule, offsets and bytes. One table, evidence_cases(), drives three tests: the
// recorded values, the unchanged outcome and reads, and the reuse of a record that already holds
// an answer. The remaining tests take the extension fallback, a failed open, name_extension(), and
// explain() and media_type(), which need no file at all.
std::string hex(const std::uint8_t* bytes, std::size_t n) {
  std::string out;
  // Two digits and the NUL that snprintf() adds.
  char two[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

// What one run gave. The counts are copied out, because the next identify() resets the fake layer.
struct Seen {
  int outcome;
  Evidence evidence;
  fake::Counts counts;
};

// identify_file() on `bytes` named `name`, with or without evidence.
Seen identify(const std::string& name, const std::vector<std::uint8_t>& bytes, bool with_evidence,
              const FormatTable& table = kFormatTable) {
  // Each run starts from an empty layer, so the counts of two runs on the same bytes can be
  // compared.
  fake::reset();
  fake::add_file(name, bytes);
  std::uint8_t disk_buffer[8192];
  Seen s = {};
  s.evidence.rule = Rule::kArcName;  // something that must be overwritten
  // Without evidence the record keeps the rule set above, so only the outcome and the counts of
  // such a run mean anything.
  s.outcome = with_evidence ? identify_file_explained(name.c_str(), disk_buffer, &s.evidence, table)
                            : identify_file(name.c_str(), disk_buffer, table);
  s.counts = fake::counts();
  return s;
}

// One file and the record expected for it. An offset of -1 means that there is none, and bytes_hex
// has two lower-case digits for each byte.
struct EvidenceCase {
  const char* what;
  std::string name;
  std::vector<std::uint8_t> bytes;
  Rule rule;
  std::int64_t offset;
  std::string bytes_hex;  // the evidence's bytes
  // Where the FE that decides for PAK stands; -1 in the rows of other rules.
  std::int64_t tail_offset;
};

// `size` must be at least 2, and `head` should end before the tail byte, which is written over
// whatever stands there.
std::vector<std::uint8_t> with_tail(std::string_view head, std::size_t size, std::uint8_t tail) {
  auto v = test::padded(head, size, 'x');
  // The second-to-last byte: offset 98 in a file of 100 bytes, 31 in one of 33.
  v[size - 2] = tail;
  return v;
}

// A file that starts with MZ and holds `marker` at offset `at`.
std::vector<std::uint8_t> exe_with(std::size_t size, std::size_t at, std::string_view marker) {
  auto v = test::padded("MZ"sv, size);
  test::put(v, at, marker);
  // Holds the file to `size` bytes whatever put() did to its length.
  v.resize(size);
  return v;
}

std::vector<EvidenceCase> evidence_cases() {
  // The name takes offsets 2 to 13 and its NUL offset 14, 15 bytes in all. The literal is split
  // because the A after \x08 would be read as one more hex digit, and the sv suffix keeps the NUL
  // in the length.
  const std::string_view arc12 = "\x1A\x08"
                                 "ABCDEFGH.TXT"
                                 "\0"sv;
  // Offsets count from the start of the file, also for a marker found in a later block. The bytes
  // are those the rule decided on, not the whole header: LZH records the three at offset 2, and
  // PAK just the first two, its FE being told by tail_offset. An SQZ marker is ten bytes, with
  // four of any value between SQZ and SFX. The rows that decide nothing expect -1, no bytes and
  // -1.
  return {
      {"ZIP local header with its version", "F", test::padded("PK\x03\x04\x14\x00rest"sv, 40),
       Rule::kZipHeader, 0, "504b03041400", -1},
      {"ARJ", "F", test::padded("\x60\xEA\x2D\x6C\x68"sv, 40), Rule::kArjHeader, 0, "60ea", -1},
      {"LZH method at offset 2", "F", test::padded("\x1A\x05-lh5-"sv, 40), Rule::kLzhHeader, 2,
       "2d6c68", -1},
      {"RAR", "F", test::padded("Rar!\x1A\x07\x00"sv, 40), Rule::kRarHeader, 0, "526172211a07", -1},
      {"PAK by its tail byte, 2 before the end", "F",
       with_tail("\x1A\x0A"
                 "FILE.TXT\0"sv,
                 100, 0xFE),
       Rule::kPakTail, 0, "1a0a", 98},
      {"PAK beats a valid ARC name", "F", with_tail(arc12, 33, 0xFE), Rule::kPakTail, 0, "1a08",
       31},
      {"ARC name of 12 and its NUL at 14", "F", with_tail(arc12, 40, 'x'), Rule::kArcName, 0,
       "1a084142434445464748"
       "2e54585400",
       -1},
      {"ARC name of 1", "F",
       with_tail("\x1A\x02"
                 "A\0"sv,
                 40, 'x'),
       Rule::kArcName, 0, "1a024100", -1},
      {"HYP HP", "F", test::padded("\x1AHP%"sv, 40), Rule::kHypHeader, 0, "1a4850", -1},
      {"HYP ST", "F", test::padded("\x1AST%"sv, 40), Rule::kHypHeader, 0, "1a5354", -1},
      {"ZOO", "F", test::padded("ZOO 2.10 Archive."sv, 40), Rule::kZooHeader, 0, "5a4f4f20322e",
       -1},
      {"SQZ", "F", test::padded("HLSQZ1"sv, 40), Rule::kSqzHeader, 0, "484c53515a", -1},
      {"GIF 87a", "F", test::padded("GIF87a"sv, 40), Rule::kGifHeader, 0, "474946383761", -1},
      {"GIF 89a", "F", test::padded("GIF89a"sv, 40), Rule::kGifHeader, 0, "474946383961", -1},
      {"JPEG", "F", test::padded("\xFF\xD8\xFF\xE0"sv, 40), Rule::kJpgHeader, 0, "ffd8ff", -1},
      {"BMP, byte 5 read too", "F", test::padded("BM\x36\x10\x00\x00"sv, 40), Rule::kBmpHeader, 0,
       "424d36100000", -1},
      {"a short file that holds the whole rule", "F", test::bytes("\xFF\xD8\xFF"sv),
       Rule::kJpgHeader, 0, "ffd8ff", -1},
      // The scan: the marker's file offset, in every block it reaches.
      {"ZIP marker in the first block", "S.EXE", exe_with(30000, 100, "PK\x03\x04\x0A\x00"sv),
       Rule::kSfxZip, 100, "504b03040a00", -1},
      {"ZIP marker at 3499", "S.EXE", exe_with(30000, 3499, "PK\x03\x04\x14\x00"sv), Rule::kSfxZip,
       3499, "504b03041400", -1},
      {"ZIP marker at 9511, second block", "S.EXE", exe_with(30000, 9511, "PK\x03\x04\x14\x00"sv),
       Rule::kSfxZip, 9511, "504b03041400", -1},
      {"ZIP marker at 16362, where blocks 2 and 3 meet", "S.EXE",
       exe_with(30000, 16362, "PK\x03\x04\x14\x00"sv), Rule::kSfxZip, 16362, "504b03041400", -1},
      {"ZIP marker at 20020, third block", "S.EXE", exe_with(30000, 20020, "PK\x03\x04\x14\x00"sv),
       Rule::kSfxZip, 20020, "504b03041400", -1},
      {"ZIP marker at 45989, after the jump", "S.EXE",
       exe_with(60000, 45989, "PK\x03\x04\x14\x00"sv), Rule::kSfxZip, 45989, "504b03041400", -1},
      {"ZIP marker at 48000, the last examined", "S.EXE",
       exe_with(60000, 48000, "PK\x03\x04\x14\x00"sv), Rule::kSfxZip, 48000, "504b03041400", -1},
      {"ARJ marker at 1023", "S.EXE", exe_with(5000, 1023, "aRJsfX"sv), Rule::kSfxArj, 1023,
       "61524a736658", -1},
      {"LZH marker at 99", "S.EXE", exe_with(5000, 99, "'s SFX"sv), Rule::kSfxLzh, 99,
       "277320534658", -1},
      {"RAR marker at 1 of a 12-byte file", "S.EXE", exe_with(12, 1, "RSFX"sv), Rule::kSfxRar, 1,
       "52534658", -1},
      {"SQZ marker at 18021 with SFX 7 on", "S.EXE",
       exe_with(30000, 18021, "SQZ\x01\x02\x03\x04SFX"sv), Rule::kSfxSqz, 18021,
       "53515a01020304534658", -1},
      {"SQZ marker at 45989", "S.EXE", exe_with(50000, 45989, "SQZ....SFX"sv), Rule::kSfxSqz, 45989,
       "53515a2e2e2e2e534658", -1},
      // Nothing decided.
      {"text", "T.TXT", test::bytes("plain text, no header\n"sv), Rule::kNone, -1, "", -1},
      {"ZIP signature with version 00: nothing", "F", test::padded("PK\x03\x04\x00\x00"sv, 40),
       Rule::kNone, -1, "", -1},
      {"1A with a bad name and no FE: nothing", "F", with_tail("\x1A\x08 AB\0"sv, 40, 'x'),
       Rule::kNone, -1, "", -1},
      {"an .EXE with no marker", "S.EXE", exe_with(60000, 0, "MZ"sv), Rule::kNone, -1, "", -1},
      {"an empty file", "E.EXE", {}, Rule::kNone, -1, "", -1},
  };
}

TEST(Evidence, EachRuleRecordsItselfTheOffsetAndTheBytes) {
  // Gathers the rules that the rows really produced, for the check of completeness at the end.
  std::set<Rule> seen;
  for (const EvidenceCase& c : evidence_cases()) {
    SCOPED_TRACE(c.what);
    Seen with = identify(c.name, c.bytes, true);
    const Evidence& e = with.evidence;
    EXPECT_EQ(e.rule, c.rule);
    EXPECT_EQ(e.offset, c.offset);
    // This compares the length as well, since a longer or shorter record gives another number of
    // digits.
    EXPECT_EQ(hex(e.bytes, e.length), c.bytes_hex);
    // Past the bytes the rule decided on, nothing but zeros.
    EXPECT_EQ(hex(e.bytes + e.length, sizeof e.bytes - e.length),
              std::string(2 * (sizeof e.bytes - e.length), '0'));
    EXPECT_EQ(e.tail_offset, c.tail_offset);
    // Where the rule says bytes stood, the file holds them.
    if (e.offset >= 0) {
      // An ASSERT, because the next line reads the file's bytes at that range and must not run
      // past its end.
      ASSERT_LE(static_cast<std::size_t>(e.offset) + e.length, c.bytes.size());
      EXPECT_EQ(hex(c.bytes.data() + e.offset, e.length), c.bytes_hex);
    }
    // The recorded offset must lead to the FE itself, not merely equal the number in the row.
    if (e.tail_offset >= 0) {
      EXPECT_EQ(c.bytes[static_cast<std::size_t>(e.tail_offset)], 0xFE);
    }
    seen.insert(e.rule);
  }
  // Every rule of the header table and every marker of the scan.
  for (int r = 1; r < static_cast<int>(Rule::kExtension); ++r) {
    EXPECT_TRUE(seen.count(static_cast<Rule>(r)) == 1) << kRuleNames[r];
  }
}

TEST(Evidence, AskingForItChangesNeitherTheOutcomeNorTheReads) {
  for (const EvidenceCase& c : evidence_cases()) {
    SCOPED_TRACE(c.what);
    // Both runs get the same name and bytes, so a difference can come only from asking for
    // evidence.
    Seen plain = identify(c.name, c.bytes, false);
    Seen with = identify(c.name, c.bytes, true);
    EXPECT_EQ(plain.outcome, with.outcome);
    EXPECT_EQ(plain.counts.reads, with.counts.reads);
    EXPECT_EQ(plain.counts.seeks, with.counts.seeks);
    EXPECT_EQ(plain.counts.bytes_delivered, with.counts.bytes_delivered);
    // Checked in both directions: an identified file names a rule, and an unidentified one names
    // none. All the files of the table can be opened, so a failed open does not come into it.
    EXPECT_EQ(with.outcome == kUnidentified, with.evidence.rule == Rule::kNone);
  }
}

// An opened source explained into a record that holds an earlier answer:
// the record then holds this answer alone, as a fresh one would.
TEST(Evidence, AnOpenedSourceOverwritesTheWholeRecord) {
  std::uint8_t disk_buffer[8192];
  for (const EvidenceCase& c : evidence_cases()) {
    SCOPED_TRACE(c.what);
    Evidence fresh;
    // Each of the two runs gets its own File over the same bytes, so the second does not depend on
    // where the first stopped reading.
    plat::File once = plat::from_memory(c.bytes.data(), c.bytes.size());
    const int want = identify_open_explained(once, c.name.c_str(), disk_buffer, &fresh);
    Evidence reused;
    // Values left by an imagined earlier answer. No row expects offset 12345, tail offset 99 or 16
    // bytes of AA, so a field that is not overwritten shows up below.
    reused.rule = Rule::kSfxSqz;
    reused.offset = 12345;
    reused.tail_offset = 99;
    reused.length = 16;
    for (std::uint8_t& b : reused.bytes) b = 0xAA;
    plat::File again = plat::from_memory(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(identify_open_explained(again, c.name.c_str(), disk_buffer, &reused), want);
    EXPECT_EQ(reused.rule, fresh.rule);
    EXPECT_EQ(reused.offset, fresh.offset);
    EXPECT_EQ(reused.tail_offset, fresh.tail_offset);
    // The whole array is compared, not just `length` bytes, so that an AA left behind the new
    // answer is noticed.
    EXPECT_EQ(hex(reused.bytes, sizeof reused.bytes), hex(fresh.bytes, sizeof fresh.bytes));
    EXPECT_EQ(reused.length, fresh.length);
  }
}

TEST(Evidence, TheExtensionFallbackAndAFailedOpenSaySo) {
  FormatTable table = kFormatTable;
  // With ZIP's content_only cleared, the name may decide where the content does not. The change is
  // made in a copy, so the other tests keep kFormatTable as it is.
  table.content_only[find_format("ZIP")] = 0;
  Seen by_name = identify("NOTES.ZIP", test::bytes("just text\n"sv), true, table);
  EXPECT_EQ(by_name.outcome, find_format("ZIP"));
  EXPECT_EQ(by_name.evidence.rule, Rule::kExtension);
  // The name decided, so there is neither an offset nor any bytes to show.
  EXPECT_EQ(by_name.evidence.offset, -1);
  EXPECT_EQ(by_name.evidence.length, 0);

  fake::reset();
  // The content is a good ZIP header, so only the failed open can account for an answer without a
  // rule.
  fake::add_file("LOCKED.ZIP", test::bytes("PK\x03\x04\x14\x00"sv)).openable = false;
  std::uint8_t disk_buffer[8192];
  Evidence e;
  // An earlier answer that the failed open must clear, or the caller would take it for this
  // file's.
  e.rule = Rule::kZipHeader;
  e.offset = 7;
  EXPECT_EQ(identify_file_explained("LOCKED.ZIP", disk_buffer, &e), kOpenFailed);
  EXPECT_EQ(e.rule, Rule::kNone);
  EXPECT_EQ(e.offset, -1);
}

TEST(NameExtension, TheTextAfterTheLastDotOfTheLastComponent) {
  // The case is kept as written, and a dot in a directory's name does not count. A last dot with
  // nothing but dots before it starts no extension, so "..zip" gives none while ".a.zip" gives
  // "zip".
  const std::pair<const char*, const char*> cases[] = {
      {"a.zip", "zip"},
      {"A.ZIP", "ZIP"},
      {"pack.tar.gz", "gz"},
      {"dir.d/file", ""},
      {"dir.d/file.arj", "arj"},
      {"/x/y/.zip", ""},  // a hidden file's name
      {"..zip", ""},
      {".a.zip", "zip"},
      {"name.", ""},
      {"noext", ""},
      {"", ""},
      {"dir/", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(name_extension(name), want) << name;
}

// An outcome, the rule behind it and a name, with what explain() should make of them. A null
// `mime` or `carried` means that no such media type is expected.
struct AgreementCase {
  int outcome;
  Rule rule;
  const char* name;
  const char* mime;
  // The type of the archive inside a self-extracting program; null in the rows of other rules.
  const char* carried;
  NameAgreement agreement;
};

TEST(Explain, TheMediaTypeAndTheNameAgainstTheContent) {
  const int kZip = find_format("ZIP"), kArj = find_format("ARJ"), kLzh = find_format("LZH");
  using enum NameAgreement;
  // The rule matters as much as the outcome: setup.exe disagrees with a ZIP header but agrees with
  // a ZIP marker, where the file is a program and the ZIP is what it carries. Extensions are
  // compared whole, so "jp", "jpgx" and "EXEC" do not pass for "jpg" and "exe". For unidentified
  // content, an extension such as jpg or LZH disagrees, while txt, exe or none leaves nothing to
  // check.
  const AgreementCase cases[] = {
      {kZip, Rule::kZipHeader, "upload/a.zip", "application/zip", nullptr, kAgrees},
      {kZip, Rule::kZipHeader, "A.ZIP", "application/zip", nullptr, kAgrees},
      {kArj, Rule::kArjHeader, "FILES.ZIP", "application/x-arj", nullptr, kDisagrees},
      {kLzh, Rule::kLzhHeader, "x.lha", "application/x-lha", nullptr, kAgrees},
      {kJpg, Rule::kJpgHeader, "p.jpeg", "image/jpeg", nullptr, kAgrees},
      {kJpg, Rule::kJpgHeader, "p.JFIF", "image/jpeg", nullptr, kAgrees},
      {kJpg, Rule::kJpgHeader, "p.gif", "image/jpeg", nullptr, kDisagrees},
      {kJpg, Rule::kJpgHeader, "p.jp", "image/jpeg", nullptr, kDisagrees},
      {kJpg, Rule::kJpgHeader, "p.jpgx", "image/jpeg", nullptr, kDisagrees},
      {kGif87a, Rule::kGifHeader, "g.gif", "image/gif", nullptr, kAgrees},
      {kGif87a, Rule::kGifHeader, "g.jif", "image/gif", nullptr, kDisagrees},  // first letter
      {kBmp, Rule::kBmpHeader, "b.dib", "image/bmp", nullptr, kAgrees},
      {kZip, Rule::kZipHeader, "archive", "application/zip", nullptr, kNoExtension},
      {kZip, Rule::kZipHeader, "zip.d/archive", "application/zip", nullptr, kNoExtension},
      {kZip, Rule::kZipHeader, "setup.exe", "application/zip", nullptr, kDisagrees},
      {kZip, Rule::kSfxZip, "setup.exe", "application/x-ms-dos-executable", "application/zip",
       kAgrees},
      {kArj, Rule::kSfxArj, "SETUP.EXEC", "application/x-ms-dos-executable", "application/x-arj",
       kDisagrees},
      {kUnidentified, Rule::kNone, "photo.jpg", nullptr, nullptr, kDisagrees},
      {kUnidentified, Rule::kNone, "evil.LZH", nullptr, nullptr, kDisagrees},
      {kUnidentified, Rule::kNone, "notes.txt", nullptr, nullptr, kUnchecked},
      {kUnidentified, Rule::kNone, "setup.exe", nullptr, nullptr, kUnchecked},
      {kUnidentified, Rule::kNone, "README", nullptr, nullptr, kUnchecked},
  };
  for (const AgreementCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the rule is filled in; the offsets and bytes keep their defaults, as the expected
    // answers do not depend on them.
    Evidence e;
    e.rule = c.rule;
    Explained x = explain(c.outcome, e, c.name);
    // EXPECT_STREQ takes null on either side, and null equals only null, so a missing type is told
    // from a wrong one.
    EXPECT_STREQ(x.media != nullptr ? x.media->mime : nullptr, c.mime);
    EXPECT_STREQ(x.carried != nullptr ? x.carried->mime : nullptr, c.carried);
    EXPECT_EQ(x.agreement, c.agreement);
  }
}

TEST(Explain, EveryOutcomeHasItsOwnMediaType) {
  // Strings rather than pointers, so that two entries with the same text count as one.
  std::set<std::string> mimes;
  int outcomes = 0;
  // The range runs past the outcomes at both ends, so that codes without a name are checked to
  // have no media type either.
  for (int outcome = -1; outcome <= 200; ++outcome) {
    const MediaType* m = media_type(outcome);
    bool named = outcome_name(outcome) != nullptr;
    EXPECT_EQ(m != nullptr, named) << outcome;
    if (m == nullptr) continue;
    ++outcomes;
    mimes.insert(m->mime);
    // At least one extension must be there, or a name could never agree with this type.
    ASSERT_NE(m->extensions[0], nullptr);
  }
  // Counted apart from the set: a type used twice by mistake would leave 13 outcomes but fewer
  // than 12 types.
  EXPECT_EQ(outcomes, 13);
  // GIF 87a and 89a share one; every other outcome has one of its own,
  // and none is the program's or the unknown content's.
  EXPECT_EQ(mimes.size(), 12u);
  EXPECT_EQ(mimes.count(kProgramMedia.mime), 0u);
  EXPECT_EQ(mimes.count(kUnknownMime), 0u);
}

}  // namespace
}  // namespace tolve
