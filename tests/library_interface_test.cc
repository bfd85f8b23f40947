// The library's interfaces (tolve/tolve.h and tolve/identify.h) over the
// in-memory file layer: every field of the result, the caller's scan
// buffer, and the exit code for each status, as the program would give it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "tests/fake_platform.h"
#include "tests/test_bytes.h"
#include "tolve/identify.h"
#include "tolve/tolve.h"

namespace tolve {
namespace {

using namespace std::string_view_literals;

// An MZ program of 20000 bytes with an ARJ self-extractor's marker at 500.
std::vector<std::uint8_t> arj_sfx() {
  auto v = test::padded("MZ\x90"sv, 20000, 0x5A);
  test::put(v, 500, "aRJsfX");
  return v;
}

void add_files() {
  fake::reset();
  fake::add_file("A.ZIP", test::padded("PK\x03\x04\x14\x00"sv, 40));
  fake::add_file("README.TXT", test::padded("text"sv, 40));
  fake::add_file("PIC.GIF", test::padded("GIF89a"sv, 40));
  fake::add_file("SETUP.EXE", arj_sfx());
  fake::add_file("LOCKED.ZIP", test::padded("PK\x03\x04\x14\x00"sv, 40)).openable = false;
}

constexpr tolve_result kStale = {12345, 777, 888, "stale"};

TEST(CInterface, IdentifyFillsEveryField) {
  struct Case {
    const char* path;
    int outcome, status, error;
    const char* format;
  } cases[] = {
      {"A.ZIP", 7, TOLVE_STATUS_READ, 0, "ZIP"},
      {"PIC.GIF", 89, TOLVE_STATUS_READ, 0, "GIF"},
      {"SETUP.EXE", 1, TOLVE_STATUS_READ, 0, "ARJ"},
      {"README.TXT", -1, TOLVE_STATUS_READ, 0, nullptr},
      {"MISSING.ZIP", 200, TOLVE_STATUS_MISSING, ENOENT, nullptr},
      {"LOCKED.ZIP", 200, TOLVE_STATUS_NOT_OPENED, EACCES, nullptr},
      {nullptr, 200, TOLVE_STATUS_MISSING, ENOENT, nullptr},  // a name that reaches nothing
  };
  for (const Case& c : cases) {
    const char* what = c.path != nullptr ? c.path : "(null)";
    add_files();
    tolve_result r = kStale;
    EXPECT_EQ(tolve_identify(c.path, &r), c.outcome) << what;
    EXPECT_EQ(r.outcome, c.outcome) << what;
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.error, c.error) << what;
    if (c.format == nullptr) {
      EXPECT_EQ(r.format, nullptr) << what;
    } else {
      EXPECT_STREQ(r.format, c.format) << what;
    }
    EXPECT_EQ(tolve_identify(c.path, nullptr), c.outcome) << what << ": no result";
    EXPECT_EQ(fake::counts().open_files, 0) << what;
  }
}

// The caller's buffer is used when it holds the scan's 8192 bytes, and no
// byte past them is touched; a smaller one is left alone.
TEST(CInterface, CallersScanBuffer) {
  const std::vector<std::uint8_t> sfx = arj_sfx();
  for (std::size_t size : {std::size_t{8191}, std::size_t{8192}, std::size_t{9000}}) {
    add_files();
    std::vector<unsigned char> buffer(9000, 0xEE);
    tolve_result r = kStale;
    EXPECT_EQ(tolve_identify_with_buffer("SETUP.EXE", buffer.data(), size, &r), 1) << size;
    EXPECT_EQ(r.status, TOLVE_STATUS_READ) << size;
    const bool used = size >= 8192;
    // The scan's one block is the file's first 8192 bytes.
    EXPECT_EQ(std::memcmp(buffer.data(), sfx.data(), 8192) == 0, used) << size;
    EXPECT_EQ(buffer[8192], 0xEE) << size;
    EXPECT_EQ(buffer[8999], 0xEE) << size;
  }
  add_files();
  EXPECT_EQ(tolve_identify_with_buffer("SETUP.EXE", nullptr, 8192, nullptr), 1);
}

// Each status and outcome to the exit code the program ends with.
TEST(CInterface, MatchResultGivesTheProgramsExitCode) {
  const char* const zip[] = {"arj", "Zip"};
  const char* const txt[] = {"zip", "txt"};
  const char* const with_null[] = {nullptr, "ZIP"};
  const tolve_result read_zip = {7, TOLVE_STATUS_READ, 0, "ZIP"};
  const tolve_result read_unknown = {-1, TOLVE_STATUS_READ, 0, nullptr};
  const tolve_result missing = {200, TOLVE_STATUS_MISSING, ENOENT, nullptr};
  const tolve_result not_opened = {200, TOLVE_STATUS_NOT_OPENED, EACCES, nullptr};
  const tolve_result read_200 = {200, TOLVE_STATUS_READ, 0, nullptr};
  const tolve_result odd_status = {7, 5, 0, "ZIP"};
  struct Case {
    const char* what;
    const tolve_result* result;
    const char* path;
    const char* const* list;
    std::size_t count;
    int exit_code;
  } cases[] = {
      {"zip at 2", &read_zip, "A.DAT", zip, 2, 2},
      {"zip, list of 1", &read_zip, "A.DAT", zip, 1, 98},
      {"empty list", &read_zip, "A.DAT", zip, 0, 99},
      {"no result", nullptr, "A.DAT", zip, 2, 115},
      {"missing", &missing, "A.ZIP", zip, 2, 115},
      {"not opened", &not_opened, "A.ZIP", zip, 2, 120},
      {"read, yet outcome 200", &read_200, "A.ZIP", zip, 2, 120},
      {"unknown status", &odd_status, "A.ZIP", zip, 2, 120},
      {"no list", &read_zip, "A.ZIP", nullptr, 2, 98},
      {"null entry", &read_zip, "A.ZIP", with_null, 2, 2},
      {"token", &read_unknown, "README.TXT", txt, 2, 2},
      {"token of no path", &read_unknown, nullptr, txt, 2, 98},
      // A count past int: the first entry is all that is read.
      {"count 2^31", &read_zip, "A", zip + 1, std::size_t{0x80000000u}, 1},
      {"count 2^31 + 1", &read_zip, "A", zip + 1, std::size_t{0x80000001u}, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tolve_match_result(c.result, c.path, c.list, c.count), c.exit_code) << c.what;
}

TEST(CInterface, MatchIdentifiesOnlyWithAList) {
  const char* const list[] = {"exe", "arj"};
  add_files();
  EXPECT_EQ(tolve_match("SETUP.EXE", list, 2), 2);
  EXPECT_EQ(fake::counts().opens, 1);
  EXPECT_EQ(tolve_match("README.TXT", list, 2), 98);
  EXPECT_EQ(tolve_match("MISSING.ZIP", list, 2), 115);
  EXPECT_EQ(tolve_match("LOCKED.ZIP", list, 2), 120);

  add_files();
  EXPECT_EQ(tolve_match("SETUP.EXE", list, 0), 99);
  EXPECT_EQ(fake::counts().opens, 0) << "no list, no file looked at";
}

TEST(CInterface, NamesAndVersion) {
  EXPECT_STREQ(tolve_format_name(7), "ZIP");
  EXPECT_STREQ(tolve_format_name(87), "GIF");
  EXPECT_EQ(tolve_format_name(-1), nullptr);
  EXPECT_EQ(tolve_format_name(200), nullptr);
  EXPECT_STREQ(tolve_version(), TOLVE_VERSION_STRING);
}

TEST(CppInterface, IdentifyPath) {
  add_files();
  unsigned char buffer[kScanBufferSize];
  Identification id = identify_path("SETUP.EXE", buffer);
  EXPECT_EQ(id.outcome, 1);
  EXPECT_STREQ(id.format, "ARJ");
  EXPECT_EQ(buffer[500], 'a') << "the scan read into the caller's buffer";
  // Without a buffer of the caller's the call uses its own.
  id = identify_path("SETUP.EXE", nullptr);
  EXPECT_EQ(id.outcome, 1);
  EXPECT_STREQ(id.format, "ARJ");
  EXPECT_EQ(fake::counts().open_files, 0);
}

// Both forms carry every field of the C result: a missing name, a refused
// open and a file read are told apart, with the errno of the failed step.
TEST(CppInterface, CarriesStatusAndError) {
  struct Case {
    const char* path;
    int outcome, status, error;
    const char* format;
  } cases[] = {
      {"A.ZIP", 7, kStatusRead, 0, "ZIP"},
      {"SETUP.EXE", 1, kStatusRead, 0, "ARJ"},
      {"README.TXT", kOutcomeUnidentified, kStatusRead, 0, nullptr},
      {"MISSING.ZIP", kOutcomeNotOpened, kStatusMissing, ENOENT, nullptr},
      {"LOCKED.ZIP", kOutcomeNotOpened, kStatusNotOpened, EACCES, nullptr},
      {nullptr, kOutcomeNotOpened, kStatusMissing, ENOENT, nullptr},
  };
  static_assert(kStatusRead == TOLVE_STATUS_READ && kStatusMissing == TOLVE_STATUS_MISSING &&
                kStatusNotOpened == TOLVE_STATUS_NOT_OPENED);
  unsigned char buffer[kScanBufferSize];
  for (const Case& c : cases) {
    const char* what = c.path != nullptr ? c.path : "(null)";
    add_files();
    tolve_result r = kStale;
    tolve_identify(c.path, &r);
    int form = 0;
    for (const Identification& id : {identify_path(c.path), identify_path(c.path, buffer)}) {
      ++form;
      EXPECT_EQ(id.outcome, c.outcome) << what << " form " << form;
      EXPECT_EQ(id.status, c.status) << what << " form " << form;
      EXPECT_EQ(id.error, c.error) << what << " form " << form;
      EXPECT_EQ(id.status, r.status) << what << " form " << form << ": as the C interface";
      EXPECT_EQ(id.error, r.error) << what << " form " << form << ": as the C interface";
      if (c.format == nullptr) {
        EXPECT_EQ(id.format, nullptr) << what << " form " << form;
      } else {
        EXPECT_STREQ(id.format, c.format) << what << " form " << form;
      }
    }
    EXPECT_EQ(fake::counts().open_files, 0) << what;
  }
}

// A reader of `bytes` whose calls fail from the `fail_from`-th on.
struct Object {
  std::vector<std::uint8_t> bytes;
  int fail_from;
  int calls = 0;
};

long object_read_at(void* context, std::uint64_t offset, void* buffer, std::size_t count) {
  Object& o = *static_cast<Object*>(context);
  if (++o.calls >= o.fail_from) return -EIO;
  std::memcpy(buffer, o.bytes.data() + offset, count);
  return static_cast<long>(count);
}

// The C++ forms of the other sources: what the named file gives, and a
// failed read with its status and errno.
TEST(CppInterface, OtherSources) {
  add_files();
  fake::add_file("HELD", arj_sfx());
  const std::vector<std::uint8_t> sfx = arj_sfx();
  struct Case {
    const char* name;
    int outcome;
  } cases[] = {{"SETUP.EXE", TOLVE_OUTCOME_ARJ},
               {"setup.bin", kOutcomeUnidentified},
               {nullptr, kOutcomeUnidentified}};
  for (const Case& c : cases) {
    const char* what = c.name != nullptr ? c.name : "(null)";
    Object o = {sfx, 1000};
    plat::File f = plat::open_shared("HELD");
    Range runs[kRangesMax];
    const std::size_t n = ranges(sfx.size(), c.name, runs, kRangesMax);
    for (std::size_t i = 0; i < n; ++i) runs[i].bytes = sfx.data() + runs[i].offset;
    int form = 0;
    for (const Identification& id :
         {identify_bytes(sfx.data(), sfx.size(), c.name), identify_descriptor(f.fd, c.name),
          identify_reader(object_read_at, &o, sfx.size(), c.name),
          identify_ranges(sfx.size(), c.name, runs, n)}) {
      ++form;
      EXPECT_EQ(id.outcome, c.outcome) << what << " form " << form;
      EXPECT_EQ(id.status, kStatusRead) << what << " form " << form;
      EXPECT_EQ(id.error, 0) << what << " form " << form;
    }
    plat::close(f);
  }
  EXPECT_EQ(identify_path("SETUP.EXE").outcome, TOLVE_OUTCOME_ARJ) << "the named file";

  Object failing = {sfx, 2};  // the header read goes well, the scan's fails
  const Identification id = identify_reader(object_read_at, &failing, sfx.size(), "SETUP.EXE");
  EXPECT_EQ(id.outcome, kOutcomeNotOpened);
  EXPECT_EQ(id.format, nullptr);
  EXPECT_EQ(id.status, kStatusReadFailed);
  EXPECT_EQ(id.error, EIO);
  static_assert(kStatusReadFailed == TOLVE_STATUS_READ_FAILED);
}

}  // namespace
}  // namespace tolve
