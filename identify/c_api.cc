// The C interface (include/tolve/tolve.h) over identify_file() and
// first_match().
#include <cerrno>
#include <cstdint>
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
static_assert(TOLVE_SCAN_BUFFER_SIZE == 8192);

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

int identify_into(const char* path, std::span<std::uint8_t> buffer, tolve_result* result) {
  // A null path is a name that reaches nothing.
  plat::OpenFailure why = {true, ENOENT};
  int outcome = path != nullptr ? identify_file(path, buffer, kFormatTable, &why) : kOpenFailed;
  if (result != nullptr) {
    result->outcome = outcome;
    result->format = outcome_name(outcome);
    if (outcome != kOpenFailed) {
      result->status = TOLVE_STATUS_READ;
      result->error = 0;
    } else {
      result->status = why.missing ? TOLVE_STATUS_MISSING : TOLVE_STATUS_NOT_OPENED;
      result->error = why.error;
    }
  }
  return outcome;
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

const char* tolve_version(void) { return TOLVE_VERSION_STRING; }

int tolve_version_number(void) { return TOLVE_VERSION_NUMBER; }

}  // extern "C"
