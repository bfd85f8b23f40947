// The whole decision against a plain model of it (tests/decision_reference.cc)
// on random files, names, tables and lists that are thick with signatures,
// near misses of them (one byte changed, cut short, one offset off), names
// with dots in odd places and EXE in every spelling.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "identify/identify.h"
#include "identify/match.h"
#include "platform/platform.h"
#include "tests/decision_reference.h"
#include "tests/fake_platform.h"
#include "tests/reference_table.h"
#include "tests/test_bytes.h"
#include "tolve/tolve.h"

namespace tolve {
namespace {

using namespace std::string_view_literals;

class Rng {
 public:
  explicit Rng(unsigned seed) : g_(seed) {}
  unsigned below(unsigned n) { return static_cast<unsigned>(g_() % n); }
  bool one_in(unsigned n) { return below(n) == 0; }
  template <class T, std::size_t N>
  T pick(const T (&a)[N]) {
    return a[below(N)];
  }

 private:
  std::mt19937 g_;
};

// Bytes that sit on the edges of the rules' bounds, or open a signature.
constexpr std::uint8_t kHotBytes[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x07, 0x08, 0x09, 0x0A,
                                      0x0B, 0x0C, 0x14, 0x1A, 0x1F, 0x20, 0x21, 0x2D, 0x2E,
                                      0x32, 0x37, 0x39, 0x48, 0x4B, 0x4D, 0x50, 0x53, 0x54,
                                      0x5A, 0x61, 0x7F, 0x80, 0xD8, 0xEA, 0xFE, 0xFF, 'A'};

struct Signature {
  std::size_t offset;
  std::string_view bytes;
};

// Every header signature with the bytes its further condition looks at.
// clang-format off
constexpr Signature kSignatures[] = {
    {0, "PK\x03\x04\x14\x00"sv}, {0, "PK\x03\x04\x01\x09"sv}, {0, "\x60\xEA"sv},
    {2, "-lh"sv},                {0, "Rar!\x1A\x07"sv},       {0, "\x1A\x08" "ABCDEFGH\0"sv},
    {0, "\x1A\x02!\0"sv},        {0, "\x1A\x09" "ABCDEFGHIJKL\0"sv},
    {0, "\x1A\x0A" "NAME\0"sv},  {0, "\x1A\x0B\0"sv},         {0, "\x1AHP"sv},
    {0, "\x1AST"sv},             {0, "ZOO 2."sv},             {0, "HLSQZ"sv},
    {0, "GIF87a"sv},             {0, "GIF89a"sv},             {0, "\xFF\xD8\xFF"sv},
    {0, "BM\x10\x20\x30\x00"sv},
};
// clang-format on

// Self-extractor markers, for files that reach the scan.
constexpr std::string_view kMarkers[] = {"PK\x03\x04\x14\x00"sv, "aRJsfX"sv, "'s SFX"sv, "RSFX"sv,
                                         "SQZ\0\0\0\0SFX"sv,     "aRJsfx"sv, "RSF"sv};

std::vector<std::uint8_t> random_header(Rng& rng) {
  std::vector<std::uint8_t> h(16);
  for (auto& b : h)
    b = rng.one_in(3) ? static_cast<std::uint8_t>(rng.below(256)) : rng.pick(kHotBytes);
  const Signature& s = rng.pick(kSignatures);
  std::string sig(s.bytes);
  std::size_t offset = s.offset;
  switch (rng.below(5)) {
    case 0:  // one byte changed: to a neighbour value or anything
      if (!sig.empty()) {
        std::size_t i = rng.below(static_cast<unsigned>(sig.size()));
        int delta = rng.one_in(3) ? static_cast<int>(rng.below(256)) : (rng.one_in(2) ? 1 : -1);
        sig[i] = static_cast<char>(sig[i] + delta);
      }
      break;
    case 1:  // cut short
      sig.resize(rng.below(static_cast<unsigned>(sig.size()) + 1));
      break;
    case 2:  // one offset off
      offset = offset + 1 - std::size_t{rng.below(2)} * (offset > 0 ? 2 : 0);
      break;
    default:  // as it is
      break;
  }
  for (std::size_t i = 0; i < sig.size() && offset + i < h.size(); ++i)
    h[offset + i] = static_cast<std::uint8_t>(sig[i]);
  // ARC names: a run of name bytes, sometimes with one bad byte, then a NUL.
  if (h[0] == 0x1A && rng.one_in(2)) {
    std::size_t len = rng.below(14);
    for (std::size_t i = 0; i < len && 2 + i < 16; ++i)
      h[2 + i] = rng.pick({std::uint8_t{0x21}, std::uint8_t{'A'}, std::uint8_t{0x7F},
                           std::uint8_t{0x80}, std::uint8_t{0xFF}});
    if (rng.one_in(3) && len > 0)
      h[2 + rng.below(static_cast<unsigned>(len))] = rng.pick(
          {std::uint8_t{0x20}, std::uint8_t{0x1F}, std::uint8_t{0x01}, std::uint8_t{0x00}});
    if (2 + len < 16) h[2 + len] = 0x00;
  }
  return h;
}

constexpr const char* kDirs[] = {"",     "",     "",           "./",   "../",        ".\\",
                                 "A.B/", "dir/", "C:\\V1.2\\", "..\\", "/d.v1/x.y/", "A.EXE/"};
constexpr const char* kBases[] = {"FILE", "setup", "x", "", "a..b", ".hidden", "READ.ME", "Tool"};
constexpr const char* kExts[] = {"",         ".",     ".EXE",  ".exe",    ".ExE",  ".EX",  ".EXEC",
                                 ".EXE.ZIP", ".ZIP",  ".zip",  ".arj",    ".ZIPX", ".ZI",  ".TXT",
                                 ".TAR.GZ",  "..EXE", ".E",    ".\xE4XE", ".ARC",  ".zoo", ".H",
                                 ".pak",     ".Lzh",  ".exe.", ".hyp",    ".Sqz",  ".RAR", "."};
constexpr const char* kEntries[] = {"ZIP", "zip", "Zip", "ZIPX",   "ZI",   ".ZIP", "ARJ",  "arc",
                                    "GIF", "gif", "JPG", "JPEG",   "BMP",  "EXE",  "exe",  "TXT",
                                    "H",   "",    "TAR", "2\\R",   "ME",   "ZOO",  "HYP",  "PAK",
                                    "RAR", "SQZ", "LZH", "\xE4XE", "B/S",  "EX",   "EXEC", "hid",
                                    "GZ",  "B/F", "V1",  "\\V1",   "FILE", "SET"};

std::string random_name(Rng& rng) {
  std::string name = rng.pick(kDirs);
  name.append(rng.pick(kBases)).append(rng.pick(kExts));
  if (rng.one_in(8)) name.insert(rng.below(static_cast<unsigned>(name.size()) + 1), 1, '.');
  return name;
}

// A table for both: the rules' table, varied (the program gets it through
// program_table()).
test::ReferenceTable random_table(Rng& rng) {
  test::ReferenceTable t = test::kReferenceTable;
  if (rng.one_in(3)) return t;
  t.count = static_cast<int>(rng.below(12)) - 1;  // -1 to 10
  if (rng.one_in(3)) t.count = 9;
  for (auto& flag : t.content_only)
    flag = rng.one_in(2) ? 0 : static_cast<unsigned char>(1 + rng.below(255));
  if (rng.one_in(5)) std::swap(t.names[rng.below(9)], t.names[rng.below(9)]);
  if (rng.one_in(8)) t.names[rng.below(9)][0] += 0x20;  // a lower-case name
  return t;
}

struct File {
  std::vector<std::uint8_t> bytes;
  std::uint64_t size;
};

File random_file(Rng& rng, bool scanned) {
  std::vector<std::uint8_t> bytes = random_header(rng);
  if (rng.one_in(4)) {
    bytes.resize(rng.below(17));  // a short file
  } else if (scanned && rng.one_in(2)) {
    bytes.resize(12 + rng.below(300));
    for (std::size_t i = 16; i < bytes.size(); ++i) bytes[i] = rng.pick(kHotBytes);
    std::string_view m = rng.pick(kMarkers);
    std::size_t at = rng.below(static_cast<unsigned>(bytes.size()));
    for (std::size_t i = 0; i < m.size() && at + i < bytes.size(); ++i)
      bytes[at + i] = static_cast<std::uint8_t>(m[i]);
  } else {
    bytes.resize(16 + rng.below(24));
    for (std::size_t i = 16; i < bytes.size(); ++i) bytes[i] = rng.pick(kHotBytes);
  }
  if (bytes.size() >= 2 && rng.one_in(2)) bytes[bytes.size() - 2] = 0xFE;
  std::uint64_t size = bytes.size();
  if (scanned && rng.one_in(40)) size = 20000 + rng.below(40000);  // the scan's jump and end
  return {bytes, size};
}

// The program's identify_file() and the model on the same file: the same
// outcome, and the same reads, seeks and bytes delivered.
TEST(Decision, IdentifyAgreesWithTheModel) {
  Rng rng(20261218);
  std::set<int> seen;
  std::uint8_t disk_buffer[8192];
  for (int round = 0; round < 30000; ++round) {
    const std::string name = random_name(rng);
    const bool exe =
        name.find(".EXE") != std::string::npos || name.find(".exe") != std::string::npos;
    const File file = random_file(rng, exe);
    const test::ReferenceTable model_table = random_table(rng);
    const FormatTable table = test::program_table(model_table);
    const bool missing = rng.one_in(50);
    const bool unopenable = rng.one_in(40);
    const bool reads_fail = rng.one_in(40);

    auto prepare = [&] {
      fake::reset();
      if (missing) return;
      fake::FakeFile& f = fake::add_file(name, file.bytes, file.size);
      f.openable = !unopenable;
      f.reads_fail = reads_fail;
    };
    prepare();
    const int outcome = identify_file(name.c_str(), disk_buffer, table);
    const fake::Counts program = fake::counts();
    prepare();
    const int expected = test::reference_identify(name.c_str(), model_table);
    const fake::Counts model = fake::counts();

    ASSERT_EQ(outcome, expected) << "round " << round << " name " << name;
    ASSERT_EQ(program.reads, model.reads) << "round " << round << " name " << name;
    ASSERT_EQ(program.seeks, model.seeks) << "round " << round << " name " << name;
    ASSERT_EQ(program.bytes_delivered, model.bytes_delivered) << "round " << round;
    ASSERT_EQ(program.closes, model.closes) << "round " << round;
    ASSERT_EQ(program.open_files, 0) << "round " << round;
    seen.insert(outcome);
  }
  // Every outcome must come up, or the comparison proves little.
  EXPECT_EQ(seen, (std::set<int>{-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 87, 89, 99, 100, 200}));
}

// An object's bytes handed out `chunk` bytes at most per call, as a
// stream's reads may come.
struct Chunked {
  const std::vector<std::uint8_t>* bytes;
  std::size_t chunk;
};

long chunked_read_at(void* context, std::uint64_t offset, void* buffer, std::size_t count) {
  const Chunked& c = *static_cast<const Chunked*>(context);
  std::size_t n = count < c.chunk ? count : c.chunk;
  if (offset >= c.bytes->size()) return 0;
  if (n > c.bytes->size() - offset) n = c.bytes->size() - static_cast<std::size_t>(offset);
  std::memcpy(buffer, c.bytes->data() + offset, n);
  return static_cast<long>(n);
}

// What every source of the C interface gives for `content` under `name`
// (nullptr: no name), each labelled.  The descriptor source reads a file
// of the in-memory layer through its descriptor.
std::vector<std::pair<std::string, tolve_result>> every_source(
    const std::vector<std::uint8_t>& content, const char* name) {
  std::vector<std::pair<std::string, tolve_result>> got;
  tolve_result r;
  tolve_identify_memory(content.data(), content.size(), name, &r);
  got.emplace_back("memory", r);
  for (std::size_t chunk :
       {std::size_t{1} << 20, std::size_t{1}, std::size_t{5}, std::size_t{4093}}) {
    Chunked c = {&content, chunk};
    tolve_identify_reader(chunked_read_at, &c, content.size(), name, &r);
    got.emplace_back("reader by " + std::to_string(chunk), r);
  }
  tolve_range runs[TOLVE_RANGES_MAX];
  const std::size_t n = tolve_ranges(content.size(), name, runs, TOLVE_RANGES_MAX);
  for (std::size_t i = 0; i < n; ++i) runs[i].bytes = content.data() + runs[i].offset;
  tolve_identify_ranges(content.size(), name, runs, n, &r);
  got.emplace_back("ranges", r);

  fake::reset();
  fake::add_file("held", content);
  plat::File f = plat::open_shared("held");
  tolve_identify_descriptor(f.fd, name, &r);
  plat::close(f);
  got.emplace_back("descriptor", r);
  return got;
}

// The bytes outside what tolve_ranges() names replaced by signatures and
// markers: the decision must not see the difference.
std::vector<std::uint8_t> scrambled_outside_ranges(const std::vector<std::uint8_t>& content,
                                                   const char* name) {
  static const char kNoise[] = "PK\x03\x04\x14\x00SQZ\x00\x00\x00\x00SFXRSFX's SFXaRJsfX\x1A\x08";
  std::vector<std::uint8_t> out(content.size());
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(kNoise[i % (sizeof kNoise - 1)]);
  tolve_range runs[TOLVE_RANGES_MAX];
  const std::size_t n = tolve_ranges(content.size(), name, runs, TOLVE_RANGES_MAX);
  for (std::size_t i = 0; i < n; ++i)
    for (std::uint64_t k = runs[i].offset; k < runs[i].offset + runs[i].length; ++k)
      out[k] = content[k];
  return out;
}

// The model's decision on a file holding `content` under `name` (a name
// with no "." stands for none).
int modelled(const std::vector<std::uint8_t>& content, const char* name) {
  const char* path = name != nullptr ? name : "object";
  fake::reset();
  fake::add_file(path, content);
  return test::reference_identify(path, test::kReferenceTable);
}

void expect_every_source(const std::vector<std::uint8_t>& content, const char* name,
                         const std::string& label) {
  const int want = modelled(content, name);
  for (const auto& [source, r] : every_source(content, name)) {
    ASSERT_EQ(r.outcome, want) << source << ", " << label;
    ASSERT_EQ(r.status, TOLVE_STATUS_READ) << source << ", " << label;
    ASSERT_EQ(r.error, 0) << source << ", " << label;
    ASSERT_EQ(r.format, tolve_format_name(want)) << source << ", " << label;
  }
  ASSERT_EQ(modelled(scrambled_outside_ranges(content, name), name), want)
      << "a byte outside the ranges counts, " << label;
}

// Every source against the model, on the random files and names above: the
// outcome a file holding the same bytes under the same name gets.
TEST(Decision, EverySourceAgreesWithTheModel) {
  Rng rng(1812);
  std::set<int> seen;
  for (int round = 0; round < 3000; ++round) {
    std::string name = random_name(rng);
    const bool exe =
        name.find(".EXE") != std::string::npos || name.find(".exe") != std::string::npos;
    File file = random_file(rng, exe);
    file.bytes.resize(file.size, 0);
    const bool unnamed = rng.one_in(10);
    expect_every_source(file.bytes, unnamed ? nullptr : name.c_str(),
                        "round " + std::to_string(round) + " name " + name);
    seen.insert(modelled(file.bytes, unnamed ? nullptr : name.c_str()));
  }
  EXPECT_EQ(seen, (std::set<int>{-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 87, 89, 99, 100}));
}

// Markers on both sides of every edge of the scan's windows, in files of
// the sizes at which the scan changes course, through every source; the
// bytes outside the ranges never count.
TEST(Decision, EverySourceAgreesAtTheScanEdges) {
  constexpr std::size_t kOffsets[] = {0,     1,     99,    100,   1023,  1024,  3499,  3500,
                                      8181,  8182,  9510,  9511,  16362, 18020, 18021, 20020,
                                      20021, 45988, 45989, 47999, 48000, 48001};
  constexpr std::size_t kSizes[] = {12, 2000, 20030, 20031, 46000, 46001, 48010, 48011, 60000};
  constexpr std::string_view kFound[] = {"PK\x03\x04\x14\x00"sv, "aRJsfX"sv, "'s SFX"sv, "RSFX"sv,
                                         "SQZ\0\0\0\0SFX"sv};
  int found = 0;
  for (std::size_t size : kSizes) {
    for (std::size_t at : kOffsets) {
      for (std::string_view marker : kFound) {
        if (at + marker.size() > size) continue;
        std::vector<std::uint8_t> content = test::padded("MZ", size, 0x20);
        test::put(content, at, marker);
        for (const char* name : {"SETUP.EXE", "setup.exe.zip", "setup.zip", "README"}) {
          expect_every_source(content, name,
                              "size " + std::to_string(size) + " marker at " + std::to_string(at) +
                                  " " + std::string(marker.substr(0, 4)) + " " + name);
        }
        if (modelled(content, "SETUP.EXE") != kUnidentified) ++found;
      }
    }
  }
  EXPECT_GT(found, 100);
}

// Naming, the extension token and the first matching entry, on the
// outcomes the program can give and a few it cannot.
TEST(Decision, MatchingAgreesWithTheModel) {
  Rng rng(4711);
  constexpr int kOutcomes[] = {-1, -1, -1, -1, 0,   1,   2, 3,  4,  5,   6, 7,
                               8,  87, 89, 99, 100, 200, 9, 86, 88, 101, -2};
  int by_name = 0, by_token = 0, refused_token = 0;
  for (int round = 0; round < 30000; ++round) {
    const std::string name = random_name(rng);
    const test::ReferenceTable model_table = random_table(rng);
    const FormatTable table = test::program_table(model_table);
    const int outcome = rng.pick(kOutcomes);

    std::vector<std::string> list;
    const unsigned n = rng.below(9);
    const test::ReferenceToken token = test::reference_extension_token(name.c_str());
    for (unsigned i = 0; i < n; ++i) {
      if (token.present && rng.one_in(4)) {
        std::string e = token.text.substr(0, 1 + rng.below(4));
        if (rng.one_in(2)) e[0] = static_cast<char>(e[0] | 0x20);
        list.push_back(e);
      } else {
        list.push_back(rng.pick(kEntries));
      }
    }
    std::vector<const char*> entries;
    for (const std::string& e : list) entries.push_back(e.c_str());
    const int count = static_cast<int>(entries.size());

    const int position =
        static_cast<int>(first_match(outcome, name.c_str(), entries.data(), count, table));
    ASSERT_EQ(position, test::reference_first_match(outcome, name.c_str(), entries.data(), count,
                                                    model_table))
        << "round " << round << " name " << name << " outcome " << outcome;

    const Token t = extension_token(name.c_str());
    ASSERT_EQ(t.present, token.present) << name;
    if (token.present) {
      ASSERT_EQ(std::string(t.text), token.text.substr(0, 3)) << name;
    }

    const char* program_name = outcome_name(outcome, table);
    const char* model_name = test::reference_outcome_name(outcome, model_table);
    ASSERT_EQ(program_name == nullptr, model_name == nullptr) << outcome;
    if (model_name != nullptr) {
      ASSERT_STREQ(program_name, model_name) << outcome;
    }

    if (position > 0) (model_name != nullptr ? by_name : by_token)++;
    if (position == 0 && outcome == -1 && token.present) ++refused_token;
  }
  EXPECT_GT(by_name, 1000);
  EXPECT_GT(by_token, 1000);
  EXPECT_GT(refused_token, 1000);
}

// The program's table, as it fills it at start, is the rules' table: the
// same count, the same names in the same order (each index an outcome),
// the same content-only flags.
TEST(Decision, ProgramsTableIsTheRulesTable) {
  const test::ReferenceTable& rules = test::kReferenceTable;
  EXPECT_EQ(kFormatTable.count, rules.count);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(std::string(kFormatTable.names[i], 4), std::string(rules.names[i], 4)) << i;
    EXPECT_EQ(kFormatTable.content_only[i] != 0, rules.content_only[i] != 0) << i;  // set or clear
  }
}

TEST(Decision, ExitCodesAgreeWithTheModel) {
  for (int position = 0; position <= 100000; ++position)
    ASSERT_EQ(exit_code_of_position(position), test::reference_exit_code(position)) << position;
  for (int position : {0x7fffffff, 0x10000, 0x100, 0xff})
    EXPECT_EQ(exit_code_of_position(position), test::reference_exit_code(position)) << position;
}

}  // namespace
}  // namespace tolve
