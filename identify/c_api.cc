// The C interface (include/tolve/tolve.h) over identify_file(),
// identify_open() on the file layer's other sources, and first_match().
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>

#include "identify/formats.h"
#include "identify/identify.h"
#include "identify/match.h"
#include "tolve/tolve.h"

namespace tolve {
namespace {

// The header spells the codes out, so that it needs none of the internal
// headers; they must stay the same numbers.
static_assert(TOLVE_OUTCOME_UNIDENTIFIED == kUnidentified);
static_assert(TOLVE_OUTCOME_GIF87A == kGif87a && TOLVE_OUTCOME_GIF89A == kGif89a);
static_assert(TOLVE_OUTCOME_JPG == kJpg && TOLVE_OUTCOME_BMP == kBmp);
static_assert(TOLVE_OUTCOME_NOT_OPENED == kOpenFailed);
static_assert(TOLVE_EXIT_NO_MATCH == kNoMatch && TOLVE_EXIT_USAGE == kUsage);
static_assert(TOLVE_EXIT_MISSING == kBadName && TOLVE_EXIT_NOT_OPENED == kCannotOpen);
static_assert(TOLVE_EXIT_POSITION_TOO_LARGE == kPositionTooLarge);
static_assert(TOLVE_SCAN_BUFFER_SIZE == kScanBlockSize);
static_assert(TOLVE_RANGES_MAX == kMaxDecisionRanges);
static_assert(TOLVE_STATUS_READ_FAILED == 3);

// The header lists the archive outcomes 0 to 8 by name, in table order.
constexpr const char* kDocumentedOrder[] = {"ARC", "ARJ", "HYP", "LZH", "PAK",
                                            "RAR", "SQZ", "ZIP", "ZOO"};
constexpr bool same_name(const char* a, const char* b) {
  for (int k = 0; k < 4; ++k) {
    if (a[k] != b[k]) return false;
  }
  return true;
}
constexpr bool archive_order_as_documented() {
  if (kFormatTable.count != kMaxFormats) return false;
  for (int i = 0; i < kMaxFormats; ++i) {
    if (!same_name(kFormatTable.names[i], kDocumentedOrder[i])) return false;
  }
  return true;
}
static_assert(archive_order_as_documented());
static_assert(TOLVE_OUTCOME_ARC == 0 && TOLVE_OUTCOME_ZIP == 7 && TOLVE_OUTCOME_ZOO == 8);

void fill(tolve_result* result, int outcome, int status, int error) {
  if (result == nullptr) return;
  result->outcome = outcome;
  result->format = outcome_name(outcome);
  result->status = status;
  result->error = error;
}

// A read that failed: the file counts as not read.
int read_failed(tolve_result* result, int error) {
  fill(result, kOpenFailed, TOLVE_STATUS_READ_FAILED, error);
  return kOpenFailed;
}

int identify_into(const char* path, std::span<std::uint8_t> buffer, tolve_result* result) {
  // A null path is a name that reaches nothing.
  plat::OpenFailure why = {true, ENOENT};
  int read_error = 0;
  int outcome = path != nullptr
                    ? identify_file(path, buffer, kFormatTable, &why, nullptr, &read_error)
                    : kOpenFailed;
  if (read_error != 0) return read_failed(result, read_error);
  if (outcome != kOpenFailed) {
    fill(result, outcome, TOLVE_STATUS_READ, 0);
  } else {
    fill(result, outcome, why.missing ? TOLVE_STATUS_MISSING : TOLVE_STATUS_NOT_OPENED, why.error);
  }
  return outcome;
}

// Any source made by the file layer, under `name`.
int identify_source(plat::File source, const char* name, tolve_result* result) {
  std::uint8_t buffer[kScanBlockSize];
  const int outcome = identify_open(source, name, buffer, kFormatTable);
  const int error = source.error;
  plat::close(source);
  if (error != 0) return read_failed(result, error);
  fill(result, outcome, TOLVE_STATUS_READ, 0);
  return outcome;
}

// The caller's runs of bytes, as a reader: bytes no run holds read as 0.
// Before it is read, every byte the decision may look at is known to be
// held (covers()), so those bytes are never looked at.
struct Runs {
  const tolve_range* ranges;
  std::size_t count;
};

std::uint64_t end_of(const tolve_range& r) {
  return r.length <= UINT64_MAX - r.offset ? r.offset + r.length : UINT64_MAX;
}

long read_runs(void* context, std::uint64_t offset, void* buffer, std::size_t count) {
  const Runs& runs = *static_cast<const Runs*>(context);
  auto* dst = static_cast<std::uint8_t*>(buffer);
  std::memset(dst, 0, count);
  const std::uint64_t end = offset + count;  // within the object's size
  for (std::size_t i = 0; i < runs.count; ++i) {
    const tolve_range& r = runs.ranges[i];
    if (r.bytes == nullptr) continue;
    const std::uint64_t from = r.offset > offset ? r.offset : offset;
    const std::uint64_t to = end_of(r) < end ? end_of(r) : end;
    if (from >= to) continue;
    std::memcpy(dst + (from - offset), r.bytes + (from - r.offset), to - from);
  }
  return static_cast<long>(count);
}

// Whether the runs together hold every byte of `want`.
bool covers(const Runs& runs, const ByteRange& want) {
  std::uint64_t at = want.offset;
  const std::uint64_t end = want.offset + want.length;
  while (at < end) {
    std::uint64_t reach = at;
    for (std::size_t i = 0; i < runs.count; ++i) {
      const tolve_range& r = runs.ranges[i];
      if (r.bytes != nullptr && r.offset <= at && end_of(r) > reach) reach = end_of(r);
    }
    if (reach == at) return false;
    at = reach;
  }
  return true;
}

// A reader asked only for the bytes the decision may look at: the part of
// a request outside the runs of decision_ranges() reads as 0 without
// being asked for, so that a caller's reader (and the bytes in memory) is
// read no further than tolve_ranges() says.  The scan reads whole blocks
// but examines only the bytes of its runs; what it is told about a block's
// length is unchanged.
struct Clipped {
  plat::ReadAt read_at;
  void* context;
  ByteRange runs[kMaxDecisionRanges];
  std::size_t count;
};

long read_clipped(void* context, std::uint64_t offset, void* buffer, std::size_t count) {
  const Clipped& c = *static_cast<const Clipped*>(context);
  auto* dst = static_cast<std::uint8_t*>(buffer);
  std::memset(dst, 0, count);
  const std::uint64_t end = offset + count;  // within the object's size
  for (std::size_t i = 0; i < c.count; ++i) {
    const ByteRange& r = c.runs[i];
    std::uint64_t from = r.offset > offset ? r.offset : offset;
    const std::uint64_t to = r.offset + r.length < end ? r.offset + r.length : end;
    while (from < to) {
      const long n = c.read_at(c.context, from, dst + (from - offset), to - from);
      if (n < 0) return n;
      // The object ends before its size: it delivers what came before.
      if (n == 0) return static_cast<long>(from - offset);
      if (static_cast<std::uint64_t>(n) > to - from) return -EIO;
      from += static_cast<std::uint64_t>(n);
    }
  }
  return static_cast<long>(count);
}

int identify_clipped(plat::File source, std::uint64_t size, const char* name,
                     tolve_result* result) {
  Clipped c{source.read_at, source.context, {}, 0};
  c.count = decision_ranges(size, name, c.runs, kMaxDecisionRanges);
  return identify_source(plat::from_reader(read_clipped, &c, size), name, result);
}

}  // namespace
}  // namespace tolve

extern "C" {

int tolve_identify_with_buffer(const char* path, unsigned char* buffer, std::size_t size,
                               tolve_result* result) {
  if (buffer == nullptr || size < TOLVE_SCAN_BUFFER_SIZE) return tolve_identify(path, result);
  return tolve::identify_into(path, std::span<std::uint8_t>(buffer, TOLVE_SCAN_BUFFER_SIZE),
                              result);
}

int tolve_identify(const char* path, tolve_result* result) {
  std::uint8_t buffer[TOLVE_SCAN_BUFFER_SIZE];
  return tolve::identify_into(path, buffer, result);
}

int tolve_match_result(const tolve_result* result, const char* path, const char* const* extensions,
                       std::size_t count) {
  using namespace tolve;
  if (count == 0) return kUsage;
  if (result == nullptr || result->status == TOLVE_STATUS_MISSING) return kBadName;
  if (result->status != TOLVE_STATUS_READ || result->outcome == kOpenFailed) return kCannotOpen;
  if (extensions == nullptr) return kNoMatch;  // empty entries match nothing
  return exit_code_of_position(
      first_match(result->outcome, path != nullptr ? path : "", extensions, count));
}

int tolve_match(const char* path, const char* const* extensions, std::size_t count) {
  if (count == 0) return tolve::kUsage;  // tolve shows its usage without looking at the file
  tolve_result result;
  tolve_identify(path, &result);
  return tolve_match_result(&result, path, extensions, count);
}

const char* tolve_format_name(int outcome) { return tolve::outcome_name(outcome); }

int tolve_identify_memory(const void* bytes, std::size_t size, const char* name,
                          tolve_result* result) {
  return tolve::identify_clipped(tolve::plat::from_memory(bytes, size), size, name, result);
}

int tolve_identify_descriptor(int fd, const char* name, tolve_result* result) {
  return tolve::identify_source(tolve::plat::from_descriptor(fd), name, result);
}

int tolve_identify_reader(tolve_read_at read_at, void* context, std::uint64_t size,
                          const char* name, tolve_result* result) {
  return tolve::identify_clipped(tolve::plat::from_reader(read_at, context, size), size, name,
                                 result);
}

std::size_t tolve_ranges(std::uint64_t size, const char* name, tolve_range* ranges,
                         std::size_t capacity) {
  using namespace tolve;
  ByteRange runs[kMaxDecisionRanges];
  const std::size_t count = decision_ranges(size, name, runs, kMaxDecisionRanges);
  for (std::size_t i = 0; i < count && i < capacity && ranges != nullptr; ++i) {
    ranges[i] = tolve_range{runs[i].offset, runs[i].length, nullptr};
  }
  return count;
}

int tolve_identify_ranges(std::uint64_t size, const char* name, const tolve_range* ranges,
                          std::size_t count, tolve_result* result) {
  using namespace tolve;
  const Runs runs = {ranges, ranges != nullptr ? count : 0};
  ByteRange needed[kMaxDecisionRanges];
  const std::size_t n = decision_ranges(size, name, needed, kMaxDecisionRanges);
  for (std::size_t i = 0; i < n; ++i) {
    if (!covers(runs, needed[i])) return read_failed(result, ENODATA);
  }
  return identify_source(plat::from_reader(read_runs, const_cast<Runs*>(&runs), size), name,
                         result);
}

const char* tolve_version(void) { return TOLVE_VERSION_STRING; }

int tolve_version_number(void) { return TOLVE_VERSION_NUMBER; }

}  // extern "C"
