// The public interface (include/tolve/identify.h) over identify_file() and
// outcome_name(); the program goes through it too.
#include "tolve/identify.h"

#include <cstdint>
#include <span>

#include "identify/match.h"
#include "identify/formats.h"
#include "identify/identify.h"

namespace tolve {

// The public header spells the outcome codes out, so that it needs none of
// the internal headers; they must stay the same numbers.
static_assert(kOutcomeUnidentified == kUnidentified);
static_assert(kOutcomeGif87a == kGif87a && kOutcomeGif89a == kGif89a);
static_assert(kOutcomeJpg == kJpg && kOutcomeBmp == kBmp);
static_assert(kOutcomeNotOpened == kOpenFailed);

// The header lists the archive outcomes 0 to 8 by name, in table order.
constexpr char kDocumentedOrder[kMaxFormats][4] = {"ARC", "ARJ", "HYP", "LZH", "PAK",
                                                   "RAR", "SQZ", "ZIP", "ZOO"};
constexpr bool archive_order_as_documented() {
  if (kFormatTable.count != kMaxFormats) return false;
  for (int i = 0; i < kMaxFormats; ++i) {
    for (int k = 0; k < 4; ++k) {
      if (kFormatTable.names[i][k] != kDocumentedOrder[i][k]) return false;
    }
  }
  return true;
}
static_assert(archive_order_as_documented());

Identification identify_path(const char* path, unsigned char* scan_buffer) noexcept {
  if (path == nullptr || scan_buffer == nullptr) return {kOutcomeNotOpened, nullptr};
  int outcome = identify_file(path, std::span<std::uint8_t>(scan_buffer, kScanBufferSize));
  return {outcome, outcome_name(outcome)};
}

Identification identify_path(const char* path) noexcept {
  unsigned char scan_buffer[kScanBufferSize];
  return identify_path(path, scan_buffer);
}

}  // namespace tolve
