// The self-extractor scan: markers at and around every window edge, block
// seams and file ends, checked against the real scan and against a plain
// position-by-position model of it.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "identify/identify.h"
#include "tests/fake_platform.h"
#include "tests/scan_reference.h"
#include "tests/test_bytes.h"

namespace tolve {
namespace {

using namespace std::string_view_literals;

constexpr int NONE = -1, ARJ = 1, LZH = 3, RAR = 5, SQZ = 6, ZIP = 7;
constexpr std::string_view kZip = "PK\x03\x04\x14\x00"sv;
constexpr std::string_view kZipVersion0 = "PK\x03\x04\x00\x00"sv;
constexpr std::string_view kZipVersion10 = "PK\x03\x04\x14\x0A"sv;
constexpr std::string_view kSqz = "SQZ....SFX"sv;

struct Placed {
  std::size_t offset;
  std::string_view text;
};

std::vector<std::uint8_t> make_file(std::size_t size, std::initializer_list<Placed> markers) {
  auto v = test::padded("MZ"sv, size);
  for (const Placed& m : markers) test::put(v, m.offset, m.text);
  v.resize(size);
  return v;
}

struct Scanned {
  int outcome;
  fake::Counts counts;
};

// The model's outcome on the same bytes.
int model(const std::vector<std::uint8_t>& bytes) {
  fake::reset();
  fake::add_file("F", bytes);
  std::uint8_t block[8192];
  plat::File f = plat::open_shared("F");
  int outcome = test::reference_scan(f, block, sizeof block);
  plat::close(f);
  return outcome;
}

Scanned scan(const std::vector<std::uint8_t>& bytes, std::uint64_t size = 0) {
  fake::reset();
  fake::add_file("F", bytes, size);
  std::uint8_t disk_buffer[8192];
  plat::File f = plat::open_shared("F");
  int outcome = scan_self_extractor(f, disk_buffer);
  Scanned s = {outcome, fake::counts()};
  plat::close(f);
  return s;
}

struct Case {
  const char* what;
  std::size_t size;
  std::vector<Placed> markers;
  int outcome;
};

const Case kCases[] = {
    {"file of 11 bytes", 11, {{0, "RSFX"}}, NONE},
    {"file of 12 bytes, offset 0", 12, {{0, "RSFX"}}, RAR},
    {"file of 12 bytes, offset 1", 12, {{1, "RSFX"}}, RAR},
    {"file of 12 bytes, offset 2", 12, {{2, "RSFX"}}, NONE},
    {"RSFX at 99", 30000, {{99, "RSFX"}}, RAR},
    {"RSFX at 100", 30000, {{100, "RSFX"}}, NONE},
    {"'s SFX at 99", 30000, {{99, "'s SFX"}}, LZH},
    {"'s SFX at 100", 30000, {{100, "'s SFX"}}, NONE},
    {"aRJsfX at 0", 30000, {{0, "aRJsfX"}}, ARJ},
    {"aRJsfX at 1023", 30000, {{1023, "aRJsfX"}}, ARJ},
    {"aRJsfX at 1024", 30000, {{1024, "aRJsfX"}}, NONE},
    {"ARJSFX", 30000, {{10, "ARJSFX"}}, NONE},
    {"arjsfx", 30000, {{10, "arjsfx"}}, NONE},
    {"zip at 3499", 30000, {{3499, kZip}}, ZIP},
    {"zip at 3500", 30000, {{3500, kZip}}, NONE},
    {"zip at 8181, a seam in the closed window", 30000, {{8181, kZip}}, NONE},
    {"zip at 9510", 30000, {{9510, kZip}}, NONE},
    {"zip at 9511", 30000, {{9511, kZip}}, ZIP},
    {"zip at 16362, where blocks 2 and 3 meet", 30000, {{16362, kZip}}, ZIP},
    {"zip with version byte 0, then a good one", 30000, {{100, kZipVersion0}, {200, kZip}}, ZIP},
    {"zip with version high byte 10", 30000, {{100, kZipVersion10}}, NONE},
    {"sqz at 18020", 30000, {{18020, kSqz}}, NONE},
    {"sqz at 18021", 30000, {{18021, kSqz}}, SQZ},
    {"sqz without SFX", 30000, {{18100, "SQZ....SFY"}}, NONE},
    {"sqz at 20020 before the jump", 30000, {{20020, kSqz}}, SQZ},
    {"zip at 20020 in 20031 bytes", 20031, {{20020, kZip}}, ZIP},
    {"zip at 20019 in 20030 bytes", 20030, {{20019, kZip}}, ZIP},
    {"zip at 20020 in 20030 bytes (last 10)", 20030, {{20020, kZip}}, NONE},
    {"zip at 20021", 60000, {{20021, kZip}}, NONE},
    {"zip at 45988", 60000, {{45988, kZip}}, NONE},
    {"zip at 45989", 60000, {{45989, kZip}}, ZIP},
    {"sqz at 45989", 60000, {{45989, kSqz}}, SQZ},
    {"zip at 48000", 60000, {{48000, kZip}}, ZIP},
    {"zip at 48001", 60000, {{48001, kZip}}, NONE},
    {"zip at 45990 in 46001 bytes", 46001, {{45990, kZip}}, ZIP},
    {"zip at 45991 in 46001 bytes (last 10)", 46001, {{45991, kZip}}, NONE},
    {"zip at 45989 in 46000 bytes", 46000, {{45989, kZip}}, NONE},
    {"RSFX in the last 11 bytes", 50, {{39, "RSFX"}}, RAR},
    {"RSFX in the last 10 bytes", 50, {{40, "RSFX"}}, NONE},
    // Each marker with its last byte wrong, inside its window.
    {"aRJsfY", 30000, {{500, "aRJsfY"}}, NONE},
    {"'s SFY", 30000, {{50, "'s SFY"}}, NONE},
    {"RSFY", 30000, {{50, "RSFY"}}, NONE},
    {"SQY....SFX", 30000, {{19000, "SQY....SFX"}}, NONE},
    {"PK 03 05", 30000, {{100, "PK\x03\x05\x14\x00"}}, NONE},
    {"a first byte that fails just before the marker", 30000, {{98, "RRSFX"}}, RAR},
    {"lower offset wins", 30000, {{50, "RSFX"}, {10, "aRJsfX"}}, ARJ},
    {"lower offset wins at offset 0", 30000, {{0, kZip}, {10, "aRJsfX"}}, ZIP},
    {"lower offset wins across windows", 60000, {{46000, kZip}, {19000, kSqz}}, SQZ},
};

TEST(SelfExtractorScan, MarkersAroundEveryEdge) {
  for (const Case& c : kCases) {
    auto file = make_file(c.size, {});
    for (const Placed& m : c.markers) test::put(file, m.offset, m.text);
    file.resize(c.size);
    EXPECT_EQ(scan(file).outcome, c.outcome) << c.what;
    EXPECT_EQ(model(file), c.outcome) << "model: " << c.what;
  }
}

// The reads and seeks follow the blocks: 8192 bytes from 0, 8181, 16362,
// the jump to 45989, and the read that ends the scan.
TEST(SelfExtractorScan, ReadsAndSeeksPerFileSize) {
  struct Sizes {
    std::uint64_t size;
    int reads, seeks;
  } cases[] = {
      {11, 1, 1},    {12, 2, 2},    {8192, 2, 2},        {20030, 4, 4},
      {20031, 4, 5}, {46000, 4, 5}, {46001, 5, 6},       {48010, 5, 6},
      {48011, 4, 5}, {60000, 4, 5}, {10ull << 30, 4, 5},
  };
  for (const auto& c : cases) {
    Scanned s = scan(test::bytes("MZ"), c.size);
    EXPECT_EQ(s.outcome, NONE) << c.size;
    EXPECT_EQ(s.counts.reads, c.reads) << c.size;
    EXPECT_EQ(s.counts.seeks, c.seeks) << c.size;
    EXPECT_LE(s.counts.bytes_delivered, 5u * 8192u) << c.size;
  }
}

TEST(SelfExtractorScan, FailedReadEndsTheScan) {
  fake::reset();
  fake::add_file("F.EXE", make_file(30000, {{500, "aRJsfX"}})).reads_fail = true;
  std::uint8_t disk_buffer[8192];
  EXPECT_EQ(identify_file("F.EXE", disk_buffer), NONE);
  EXPECT_EQ(fake::counts().closes, 1);
}

// Random files thick with marker fragments: the scan must agree with the
// model everywhere, not just at the edges picked above.
TEST(SelfExtractorScan, AgreesWithTheModelOnRandomFiles) {
  std::mt19937 rng(20261218);
  // Markers, and markers cut short by their last byte, so that the filler
  // completes them or not.
  const std::string_view pieces[] = {kZip,    kZipVersion0, kZipVersion10, kSqz,    "SQZ", "SFX",
                                     "RSFX",  "'s SFX",     "aRJsfX",      "PK",    "aRJ", "RSF",
                                     "'s SF", "aRJsf",      "SQZ....SF",   "PK\x03"};
  const std::size_t hot[] = {0, 99, 1023, 3499, 8181, 9511, 16362, 18021, 20020, 45989, 48000};
  std::set<int> seen;
  for (int round = 0; round < 3000; ++round) {
    std::size_t size = std::uniform_int_distribution<std::size_t>(0, 52000)(rng);
    if (round % 4 == 0) size = std::uniform_int_distribution<std::size_t>(0, 40)(rng);
    std::vector<std::uint8_t> file(size);
    for (auto& b : file)
      b = static_cast<std::uint8_t>("PK\x03\x04SQZFXaRJ's R\x14\x00"[rng() % 18]);
    int count = std::uniform_int_distribution<int>(0, 4)(rng);
    for (int i = 0; i < count && size > 0; ++i) {
      std::size_t off = rng() % 2 ? rng() % size : hot[rng() % std::size(hot)] + rng() % 21 - 10;
      if (off >= size) continue;
      test::put(file, off, pieces[rng() % std::size(pieces)]);
      file.resize(size);
    }
    int outcome = scan(file).outcome;
    ASSERT_EQ(outcome, model(file)) << "round " << round << " size " << size;
    seen.insert(outcome);
  }
  // The files must reach every outcome, or the comparison proves little.
  EXPECT_EQ(seen, (std::set<int>{NONE, ARJ, LZH, RAR, SQZ, ZIP}));
}

// The scan takes its block size from the buffer it is given.  With blocks
// of fewer than 21 bytes the counter falls below zero after the first one
// and, read as unsigned, opens the ZIP and SQZ windows there; the scan must
// still agree with the model, position by position.
TEST(SelfExtractorScan, AgreesWithTheModelInSmallBlocks) {
  std::mt19937 rng(97);
  const std::string_view pieces[] = {kZip,     kZipVersion10, kSqz,     "RSFX", "'s SFX",
                                     "aRJsfX", "SQZ....SF",   "PK\x03", "RSF",  "aRJsf"};
  std::set<int> seen;
  for (int round = 0; round < 4000; ++round) {
    const std::size_t block_size = 12 + rng() % 40;
    const std::size_t size = rng() % 400;
    std::vector<std::uint8_t> file(size);
    for (auto& b : file)
      b = static_cast<std::uint8_t>("PK\x03\x04SQZFXaRJ's R\x14\x00"[rng() % 18]);
    for (int i = 0; i < 3 && size > 0; ++i) {
      test::put(file, rng() % size, pieces[rng() % std::size(pieces)]);
      file.resize(size);
    }
    fake::reset();
    fake::add_file("F", file);
    std::vector<std::uint8_t> buffer(block_size);
    plat::File f = plat::open_shared("F");
    const int outcome = scan_self_extractor(f, buffer);
    const int expected = test::reference_scan(f, buffer.data(), buffer.size());
    plat::close(f);
    ASSERT_EQ(outcome, expected) << "round " << round << " block " << block_size << " size "
                                 << size;
    seen.insert(outcome);
  }
  EXPECT_EQ(seen, (std::set<int>{NONE, ARJ, LZH, RAR, SQZ, ZIP}));
}

// A file that another process appends to while it is scanned: a first
// block of 12 to 20 bytes leaves the counter below zero, and the larger
// blocks after it are examined from there, across the windows' edges.
TEST(SelfExtractorScan, AgreesWithTheModelOnAFileThatGrows) {
  std::mt19937 rng(5);
  const std::string_view pieces[] = {kZip, kSqz, "RSFX", "'s SFX", "aRJsfX", "RRSFX"};
  std::set<int> seen;
  for (int round = 0; round < 3000; ++round) {
    const std::size_t first = 12 + rng() % 9;
    const std::size_t grown = first + rng() % 3000;
    std::vector<std::uint8_t> file(grown);
    for (auto& b : file)
      b = static_cast<std::uint8_t>("PK\x03\x04SQZFXaRJ's R\x14\x00"[rng() % 18]);
    for (int i = 0; i < 2; ++i) {
      // Around the first block's end and the windows' upper edges.
      const std::size_t hot[] = {first - 11 + rng() % 12, 95 + rng() % 20, 1015 + rng() % 20,
                                 rng() % grown};
      test::put(file, hot[rng() % std::size(hot)] % grown, pieces[rng() % std::size(pieces)]);
    }
    file.resize(grown);
    int outcomes[2];
    for (int model = 0; model < 2; ++model) {
      fake::reset();
      fake::FakeFile& f = fake::add_file("F", file);
      f.size = first;
      f.size_after_first_read = grown;
      std::uint8_t buffer[8192];
      plat::File h = plat::open_shared("F");
      outcomes[model] =
          model ? test::reference_scan(h, buffer, sizeof buffer) : scan_self_extractor(h, buffer);
      plat::close(h);
    }
    ASSERT_EQ(outcomes[0], outcomes[1])
        << "round " << round << " first " << first << " grown " << grown;
    seen.insert(outcomes[0]);
  }
  EXPECT_EQ(seen, (std::set<int>{NONE, ARJ, LZH, RAR, SQZ, ZIP}));
}

}  // namespace
}  // namespace tolve
