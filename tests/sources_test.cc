// The C interface's sources other than a named file, on the in-memory file
// layer: the byte ranges a decision may read, reads that fail, and what a
// reader is asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "identify/identify.h"
#include "platform/platform.h"
#include "tests/fake_platform.h"
#include "tests/test_bytes.h"
#include "tolve/tolve.h"

namespace tolve {
namespace {

using namespace std::string_view_literals;
using test::padded;

struct Span {
  std::uint64_t offset, length;
  bool operator==(const Span&) const = default;
};

std::vector<Span> ranges_of(std::uint64_t size, const char* name) {
  tolve_range r[TOLVE_RANGES_MAX];
  const std::size_t n = tolve_ranges(size, name, r, TOLVE_RANGES_MAX);
  EXPECT_LE(n, std::size_t{TOLVE_RANGES_MAX});
  std::vector<Span> runs;
  for (std::size_t i = 0; i < n && i < TOLVE_RANGES_MAX; ++i) {
    EXPECT_EQ(r[i].bytes, nullptr);
    runs.push_back({r[i].offset, r[i].length});
  }
  return runs;
}

std::string show(const std::vector<Span>& runs) {
  std::string s;
  for (const Span& r : runs)
    s += "[" + std::to_string(r.offset) + "+" + std::to_string(r.length) + "]";
  return s;
}

// The header, the tail byte and, behind an .EXE name, what the scan
// examines: offsets 0 to 20029 and 45989 to 48009 at most, never a file's
// last byte.
TEST(Ranges, HeaderTailAndTheScansRuns) {
  struct Case {
    std::uint64_t size;
    const char* name;
    std::vector<Span> runs;
  } cases[] = {
      {0, "SETUP.EXE", {}},
      {1, nullptr, {{0, 1}}},
      {2, nullptr, {{0, 2}}},
      {17, "a.zip", {{0, 16}}},
      {18, "a.zip", {{0, 17}}},  // the tail byte next to the header: one run
      {19, "a.zip", {{0, 16}, {17, 1}}},
      {1000000, nullptr, {{0, 16}, {999998, 1}}},
      {1000000, "SETUP", {{0, 16}, {999998, 1}}},
      {1000000, "SETUP.EX", {{0, 16}, {999998, 1}}},
      {11, "SETUP.EXE", {{0, 11}}},  // too short for the scan
      {12, "x.exe", {{0, 12}}},
      {100, "x.exe", {{0, 99}}},
      {20030, "SETUP.EXEC", {{0, 20029}}},
      {20031, "SETUP.EXE", {{0, 20030}}},
      {30000, "SETUP.EXE", {{0, 20030}, {29998, 1}}},
      {46001, "SETUP.EXE", {{0, 20030}, {45989, 11}}},
      {48011, "SETUP.EXE", {{0, 20030}, {45989, 2021}}},
      {60000, "SETUP.EXE", {{0, 20030}, {45989, 2021}, {59998, 1}}},
      {std::uint64_t{10} << 30,
       "big.exe",
       {{0, 20030}, {45989, 2021}, {(std::uint64_t{10} << 30) - 2, 1}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(ranges_of(c.size, c.name)), show(c.runs))
        << "size " << c.size << " name " << (c.name != nullptr ? c.name : "(none)");
  }
}

TEST(Ranges, CountedBeyondTheRoomGiven) {
  // Nothing is written past the room given, nor past the ranges counted.
  tolve_range r[5] = {
      {7, 7, nullptr}, {7, 7, nullptr}, {7, 7, nullptr}, {7, 7, nullptr}, {7, 7, nullptr}};
  EXPECT_EQ(tolve_ranges(60000, "SETUP.EXE", r, 1), 3u);
  EXPECT_EQ(r[0].offset, 0u);
  EXPECT_EQ(r[0].length, 20030u);
  EXPECT_EQ(r[1].offset, 7u);
  EXPECT_EQ(tolve_ranges(60000, "SETUP.EXE", r, 5), 3u);
  EXPECT_EQ(r[2].offset, 59998u);
  EXPECT_EQ(r[3].offset, 7u);
  EXPECT_EQ(r[3].length, 7u);
  EXPECT_EQ(tolve_ranges(60000, "SETUP.EXE", nullptr, 0), 3u);
}

// The runs need not be the ranges themselves: any runs that hold them, in
// any order, overlapping; runs that miss a byte the decision may read
// give a failure before anything is read.
TEST(Ranges, IdentifiedFromRunsThatHoldTheRanges) {
  std::vector<std::uint8_t> exe = padded("MZ"sv, 60000, 0x20);
  test::put(exe, 48000, "SQZ\0\0\0\0SFX"sv);
  const std::uint8_t* b = exe.data();
  tolve_result r;

  const tolve_range shuffled[] = {
      {59990, 10, b + 59990}, {45000, 5000, b + 45000}, {10000, 15000, b + 10000}, {0, 10001, b}};
  EXPECT_EQ(tolve_identify_ranges(exe.size(), "SETUP.EXE", shuffled, 4, &r), TOLVE_OUTCOME_SQZ);
  EXPECT_EQ(r.status, TOLVE_STATUS_READ);
  // A run without bytes is passed over, where it overlaps held runs too.
  const tolve_range with_an_empty_run[] = {
      {0, 60000, nullptr}, shuffled[0], shuffled[1], shuffled[2], shuffled[3]};
  EXPECT_EQ(tolve_identify_ranges(exe.size(), "SETUP.EXE", with_an_empty_run, 5, &r),
            TOLVE_OUTCOME_SQZ);
  // No runs at all, whatever the count: nothing is held.
  r = {};
  EXPECT_EQ(tolve_identify_ranges(exe.size(), "SETUP.EXE", nullptr, 3, &r),
            TOLVE_OUTCOME_NOT_OPENED);
  EXPECT_EQ(r.error, ENODATA);

  // One byte short at each end of each range, or a run without bytes.
  struct Missing {
    const char* what;
    std::vector<tolve_range> runs;
  } missing[] = {
      {"the last byte the scan examines",
       {{0, 20030, b}, {45989, 2020, b + 45989}, {59998, 1, b + 59998}}},
      {"the first byte after the jump",
       {{0, 20030, b}, {45990, 2020, b + 45990}, {59998, 1, b + 59998}}},
      {"the last byte before the jump",
       {{0, 20029, b}, {45989, 2021, b + 45989}, {59998, 1, b + 59998}}},
      {"the tail byte", {{0, 20030, b}, {45989, 2021, b + 45989}}},
      {"a run given without bytes", {{0, 20030, b}, {45989, 2021, nullptr}, {59998, 1, b + 59998}}},
      {"a gap inside a run",
       {{0, 100, b}, {101, 19929, b + 101}, {45989, 2021, b + 45989}, {59998, 1, b + 59998}}},
  };
  for (const Missing& m : missing) {
    r = {};
    EXPECT_EQ(tolve_identify_ranges(exe.size(), "SETUP.EXE", m.runs.data(), m.runs.size(), &r),
              TOLVE_OUTCOME_NOT_OPENED)
        << m.what;
    EXPECT_EQ(r.status, TOLVE_STATUS_READ_FAILED) << m.what;
    EXPECT_EQ(r.error, ENODATA) << m.what;
    EXPECT_EQ(r.format, nullptr) << m.what;
  }
  // Without the .EXE name only the header and the tail byte count.
  const tolve_range header_and_tail[] = {{0, 16, b}, {59998, 1, b + 59998}};
  EXPECT_EQ(tolve_identify_ranges(exe.size(), "SETUP.ZIP", header_and_tail, 2, &r),
            TOLVE_OUTCOME_UNIDENTIFIED);
  EXPECT_EQ(r.status, TOLVE_STATUS_READ);
  EXPECT_EQ(tolve_identify_ranges(0, "SETUP.EXE", nullptr, 0, &r), TOLVE_OUTCOME_UNIDENTIFIED);
  EXPECT_EQ(r.status, TOLVE_STATUS_READ);
}

// The same answer from the ranges cut into one-byte runs, given last byte
// first, and into runs of 1 to 130 bytes that cross the checker's 64-byte
// words at every offset; one byte left out anywhere (a word's first, its
// last, one inside a stretch of whole words) fails.
TEST(Ranges, ManySmallRunsHoldTheRangesAsOneDoes) {
  std::vector<std::uint8_t> exe = padded("MZ"sv, 60000, 0x20);
  test::put(exe, 48000, "SQZ\0\0\0\0SFX"sv);
  const std::uint8_t* b = exe.data();
  tolve_range needed[TOLVE_RANGES_MAX];
  const std::size_t n = tolve_ranges(exe.size(), "SETUP.EXE", needed, TOLVE_RANGES_MAX);
  ASSERT_EQ(n, 3u);
  auto cut = [&](std::size_t (*length_at)(std::size_t), std::uint64_t left_out) {
    std::vector<tolve_range> runs;
    for (std::size_t k = 0; k < n; ++k) {
      for (std::uint64_t at = needed[k].offset, end = at + needed[k].length; at < end;) {
        std::uint64_t len = length_at(runs.size());
        if (len > end - at) len = end - at;
        runs.push_back({at, len, b + at});
        at += len;
      }
    }
    std::vector<tolve_range> kept;
    for (const tolve_range& r : runs) {
      if (left_out >= r.offset && left_out < r.offset + r.length) {
        if (left_out > r.offset) kept.push_back({r.offset, left_out - r.offset, b + r.offset});
        if (left_out + 1 < r.offset + r.length)
          kept.push_back({left_out + 1, r.offset + r.length - left_out - 1, b + left_out + 1});
      } else {
        kept.push_back(r);
      }
    }
    std::reverse(kept.begin(), kept.end());
    return kept;
  };
  const auto one = [](std::size_t) -> std::size_t { return 1; };
  const auto varied = [](std::size_t i) -> std::size_t { return 1 + (i * 37) % 130; };
  const std::uint64_t none = UINT64_MAX;
  tolve_result r;
  for (auto length_at : {+one, +varied}) {
    const std::vector<tolve_range> all = cut(length_at, none);
    EXPECT_EQ(tolve_identify_ranges(exe.size(), "SETUP.EXE", all.data(), all.size(), &r),
              TOLVE_OUTCOME_SQZ);
    const std::uint64_t scan = needed[1].offset;
    for (std::uint64_t gap :
         {needed[0].offset, needed[0].offset + 15, scan, scan + 63, scan + 64, scan + 1000,
          needed[1].offset + needed[1].length - 1, needed[2].offset}) {
      const std::vector<tolve_range> runs = cut(length_at, gap);
      r = {};
      EXPECT_EQ(tolve_identify_ranges(exe.size(), "SETUP.EXE", runs.data(), runs.size(), &r),
                TOLVE_OUTCOME_NOT_OPENED)
          << "byte " << gap << " left out";
      EXPECT_EQ(r.error, ENODATA) << gap;
    }
  }
}

// A reader that fails at its n-th call with errno value `error`, or
// answers with more bytes than it was asked for.
struct Failing {
  std::vector<std::uint8_t> bytes;
  int fail_at;  // 1 for the first call
  long answer;  // what the failing call returns
  int calls = 0;
};

long failing_read_at(void* context, std::uint64_t offset, void* buffer, std::size_t count) {
  Failing& f = *static_cast<Failing*>(context);
  if (++f.calls == f.fail_at) return f.answer;
  std::memcpy(buffer, f.bytes.data() + offset, count);
  return static_cast<long>(count);
}

// A failed read is a file that was not read, with the reader's errno:
// whether it comes at the header, at the tail byte or in the scan.
TEST(Sources, AFailedReadSaysSo) {
  const std::vector<std::uint8_t> arc = padded("\x1A\x08NAME.TXT\0"sv, 100);
  std::vector<std::uint8_t> sfx = padded("MZ"sv, 30000);
  test::put(sfx, 20000, "PK\x03\x04\x14\x00"sv);
  struct Case {
    const char* what;
    const std::vector<std::uint8_t>* bytes;
    const char* name;
    long answer;
    int fail_at;
    int error;
  } cases[] = {
      {"header", &arc, "A.ARC", -EIO, 1, EIO},
      {"tail byte", &arc, "A.ARC", -ENXIO, 2, ENXIO},
      {"first scan block", &sfx, "SETUP.EXE", -EIO, 2, EIO},
      {"third scan block", &sfx, "SETUP.EXE", -ETIMEDOUT, 4, ETIMEDOUT},
      {"more than asked for", &sfx, "SETUP.EXE", 17, 1, EIO},
      {"not an errno", &arc, "A.ARC", -1000000, 1, EIO},
      {"the largest errno", &arc, "A.ARC", -4095, 1, 4095},
      {"the smallest errno", &arc, "A.ARC", -EPERM, 1, EPERM},
      {"one past the largest errno", &arc, "A.ARC", -4096, 1, EIO},
  };
  for (const Case& c : cases) {
    Failing f = {*c.bytes, c.fail_at, c.answer};
    tolve_result r = {};
    EXPECT_EQ(tolve_identify_reader(failing_read_at, &f, c.bytes->size(), c.name, &r),
              TOLVE_OUTCOME_NOT_OPENED)
        << c.what;
    EXPECT_EQ(r.outcome, TOLVE_OUTCOME_NOT_OPENED) << c.what;
    EXPECT_EQ(r.status, TOLVE_STATUS_READ_FAILED) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
    EXPECT_EQ(r.format, nullptr) << c.what;
    EXPECT_EQ(tolve_match_result(&r, c.name, std::vector<const char*>{"zip", "arc"}.data(), 2),
              TOLVE_EXIT_NOT_OPENED)
        << c.what;
    // The same reader without the failure identifies the object.
    Failing fine = {*c.bytes, 0, 0};
    EXPECT_NE(tolve_identify_reader(failing_read_at, &fine, c.bytes->size(), c.name, &r),
              TOLVE_OUTCOME_UNIDENTIFIED)
        << c.what;
    EXPECT_EQ(r.status, TOLVE_STATUS_READ) << c.what;
  }

  tolve_result r;
  EXPECT_EQ(tolve_identify_reader(nullptr, nullptr, 10, "a.zip", &r), TOLVE_OUTCOME_NOT_OPENED);
  EXPECT_EQ(r.status, TOLVE_STATUS_READ_FAILED);
  EXPECT_EQ(r.error, EINVAL);
  EXPECT_EQ(tolve_identify_memory(nullptr, 10, "a.zip", &r), TOLVE_OUTCOME_NOT_OPENED);
  EXPECT_EQ(r.error, EINVAL);
  EXPECT_EQ(tolve_identify_memory(nullptr, 0, "a.zip", &r), TOLVE_OUTCOME_UNIDENTIFIED);
  EXPECT_EQ(r.status, TOLVE_STATUS_READ);
}

// A named file whose read fails: the C interface says so with the errno;
// the program's own call keeps its answer (the header read's count is not
// consulted there) and hears of the error only when it asks.
TEST(Sources, AFailedReadOfANamedFile) {
  for (int error : {EIO, EISDIR, ENXIO}) {
    fake::reset();
    fake::FakeFile& f = fake::add_file("SETUP.EXE", padded("PK\x03\x04\x14\x00"sv, 30000));
    f.reads_fail = true;
    f.read_error = error;
    tolve_result r = {};
    EXPECT_EQ(tolve_identify("SETUP.EXE", &r), TOLVE_OUTCOME_NOT_OPENED);
    EXPECT_EQ(r.status, TOLVE_STATUS_READ_FAILED);
    EXPECT_EQ(r.error, error);
    EXPECT_EQ(r.format, nullptr);
    EXPECT_EQ(fake::counts().open_files, 0);
    const char* exts[] = {"exe"};
    EXPECT_EQ(tolve_match("SETUP.EXE", exts, 1), TOLVE_EXIT_NOT_OPENED);

    std::uint8_t disk_buffer[kScanBlockSize];
    int read_error = 0;
    plat::Found found = plat::find_path("SETUP.EXE");
    EXPECT_EQ(identify_file("SETUP.EXE", disk_buffer, kFormatTable, nullptr, &found, &read_error),
              kUnidentified);
    EXPECT_EQ(read_error, error);
  }
  fake::reset();
  fake::add_file("A.ZIP", padded("PK\x03\x04\x14\x00"sv, 100));
  std::uint8_t disk_buffer[kScanBlockSize];
  int read_error = -1;
  plat::Found found = plat::find_path("A.ZIP");
  EXPECT_EQ(identify_file("A.ZIP", disk_buffer, kFormatTable, nullptr, &found, &read_error), 7);
  EXPECT_EQ(read_error, 0);
}

// A reader is asked for the header, the tail byte and the scan's blocks,
// each cut to the runs tolve_ranges() names (the scan's examined bytes),
// never for a byte outside them or at or past the object's size.
struct Logged {
  std::uint64_t size;
  std::vector<Span> asked;
};

long logged_read_at(void* context, std::uint64_t offset, void* buffer, std::size_t count) {
  Logged& l = *static_cast<Logged*>(context);
  l.asked.push_back({offset, count});
  std::memset(buffer, 0, count);
  return static_cast<long>(count);
}

TEST(Sources, WhatAReaderIsAskedFor) {
  struct Case {
    std::uint64_t size;
    const char* name;
    std::vector<Span> asked;
  } cases[] = {
      {0, "x.exe", {}},
      {5, nullptr, {{0, 5}}},
      {100, "a.zip", {{0, 16}}},
      {30000, "SETUP.EXE", {{0, 16}, {0, 8192}, {8181, 8192}, {16362, 3668}, {45989, 0}}},
      // The scan's last block reaches the tail byte's run too.
      {50000,
       "SETUP.EXE",
       {{0, 16}, {0, 8192}, {8181, 8192}, {16362, 3668}, {45989, 2021}, {49998, 1}}},
      // A short object: the scan's run and the tail byte's joined, and the
      // read after the step back cut to them.
      {300, "SETUP.EXE", {{0, 16}, {0, 299}, {289, 10}}},
  };
  for (const Case& c : cases) {
    Logged l = {c.size, {}};
    tolve_result r;
    tolve_identify_reader(logged_read_at, &l, c.size, c.name, &r);
    std::vector<Span> nonempty;
    for (const Span& a : c.asked)
      if (a.length > 0) nonempty.push_back(a);
    EXPECT_EQ(show(l.asked), show(nonempty)) << c.size;
    EXPECT_EQ(r.status, TOLVE_STATUS_READ);
    ByteRange runs[kMaxDecisionRanges];
    const std::size_t n = decision_ranges(c.size, c.name, runs, kMaxDecisionRanges);
    for (const Span& a : l.asked) {
      bool inside = false;
      for (std::size_t i = 0; i < n; ++i)
        inside = inside || (runs[i].offset <= a.offset &&
                            a.offset + a.length <= runs[i].offset + runs[i].length);
      EXPECT_TRUE(inside) << c.size << ": " << a.offset << "+" << a.length;
    }
  }
  // The ARC family's tail byte.
  const std::vector<std::uint8_t> arc = padded("\x1A\x08NAME.TXT\0"sv, 100);
  Failing fine = {arc, 0, 0};
  tolve_result r;
  EXPECT_EQ(tolve_identify_reader(failing_read_at, &fine, arc.size(), nullptr, &r),
            TOLVE_OUTCOME_ARC);
  EXPECT_EQ(fine.calls, 2);
}

// A descriptor of the in-memory layer, read at offsets: its own position is
// never moved, and it stays open.
TEST(Sources, ADescriptorIsReadAtOffsets) {
  fake::reset();
  fake::add_file("F", padded("\x1A\x08NAME.TXT\0"sv, 100));
  plat::File f = plat::open_shared("F");
  ASSERT_TRUE(plat::is_open(f));
  tolve_result r;
  EXPECT_EQ(tolve_identify_descriptor(f.fd, nullptr, &r), TOLVE_OUTCOME_ARC);
  EXPECT_EQ(fake::counts().seeks, 0);
  EXPECT_EQ(fake::counts().reads, 2);
  EXPECT_EQ(fake::counts().closes, 0);
  std::uint8_t first[2];
  EXPECT_EQ(plat::read(f, first, 2), 2) << "the position is still at the start";
  EXPECT_EQ(first[0], 0x1A);
  // An empty file: the end at once, whatever errno held before.
  fake::add_file("EMPTY", {});
  plat::File e = plat::open_shared("EMPTY");
  errno = EIO;
  EXPECT_EQ(tolve_identify_descriptor(e.fd, "EMPTY.EXE", &r), TOLVE_OUTCOME_UNIDENTIFIED);
  EXPECT_EQ(r.status, TOLVE_STATUS_READ);
  EXPECT_EQ(r.error, 0);
  plat::close(e);

  const int fd = f.fd;
  plat::close(f);
  EXPECT_EQ(tolve_identify_descriptor(fd, nullptr, &r), TOLVE_OUTCOME_NOT_OPENED);
  EXPECT_EQ(r.status, TOLVE_STATUS_READ_FAILED);
  EXPECT_EQ(r.error, EBADF);
}

}  // namespace
}  // namespace tolve
