// The C interface (include/tolve/tolve.h) over identify_file() and
// first_match().
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "identify/evidence.h"
#include "identify/explain.h"
#include "identify/formats.h"
#include "identify/identify.h"
#include "identify/match.h"
#include "tolve/tolve.h"
#include "version.h"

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

// The rule numbers of the header are the evidence's.
static_assert(TOLVE_RULE_NONE == static_cast<int>(Rule::kNone));
static_assert(TOLVE_RULE_ZIP_HEADER == static_cast<int>(Rule::kZipHeader));
static_assert(TOLVE_RULE_ARJ_HEADER == static_cast<int>(Rule::kArjHeader));
static_assert(TOLVE_RULE_LZH_HEADER == static_cast<int>(Rule::kLzhHeader));
static_assert(TOLVE_RULE_RAR_HEADER == static_cast<int>(Rule::kRarHeader));
static_assert(TOLVE_RULE_PAK_TAIL == static_cast<int>(Rule::kPakTail));
static_assert(TOLVE_RULE_ARC_NAME == static_cast<int>(Rule::kArcName));
static_assert(TOLVE_RULE_HYP_HEADER == static_cast<int>(Rule::kHypHeader));
static_assert(TOLVE_RULE_ZOO_HEADER == static_cast<int>(Rule::kZooHeader));
static_assert(TOLVE_RULE_SQZ_HEADER == static_cast<int>(Rule::kSqzHeader));
static_assert(TOLVE_RULE_GIF_HEADER == static_cast<int>(Rule::kGifHeader));
static_assert(TOLVE_RULE_JPG_HEADER == static_cast<int>(Rule::kJpgHeader));
static_assert(TOLVE_RULE_BMP_HEADER == static_cast<int>(Rule::kBmpHeader));
static_assert(TOLVE_RULE_SFX_ZIP == static_cast<int>(Rule::kSfxZip));
static_assert(TOLVE_RULE_SFX_ARJ == static_cast<int>(Rule::kSfxArj));
static_assert(TOLVE_RULE_SFX_LZH == static_cast<int>(Rule::kSfxLzh));
static_assert(TOLVE_RULE_SFX_RAR == static_cast<int>(Rule::kSfxRar));
static_assert(TOLVE_RULE_SFX_SQZ == static_cast<int>(Rule::kSfxSqz));
static_assert(TOLVE_RULE_EXTENSION == static_cast<int>(Rule::kExtension));
static_assert(TOLVE_RULE_EXTENSION + 1 == kRuleCount);
static_assert(TOLVE_NAME_UNCHECKED == static_cast<int>(NameAgreement::kUnchecked));
static_assert(TOLVE_NAME_AGREES == static_cast<int>(NameAgreement::kAgrees));
static_assert(TOLVE_NAME_DISAGREES == static_cast<int>(NameAgreement::kDisagrees));
static_assert(TOLVE_NAME_NO_EXTENSION == static_cast<int>(NameAgreement::kNoExtension));
static_assert(sizeof(tolve_explanation{}.bytes) == kEvidenceBytes);

int identify_into(const char* path, std::span<std::uint8_t> buffer, tolve_result* result,
                  Evidence* evidence = nullptr) {
  // A null path is a name that reaches nothing.
  plat::OpenFailure why = {true, ENOENT};
  int outcome = kOpenFailed;
  if (path != nullptr) {
    outcome = evidence == nullptr
                  ? identify_file(path, buffer, kFormatTable, &why)
                  : identify_file_explained(path, buffer, evidence, kFormatTable, &why);
  }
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

// The explanation of a result and its evidence, for the name `name`.
tolve_explanation explanation_of(const tolve_result& result, const Evidence& evidence,
                                 const char* name) {
  tolve_explanation x = {};
  x.result = result;
  x.offset = -1;
  x.tail_offset = -1;
  if (result.status != TOLVE_STATUS_READ) return x;  // nothing known of the content
  Explained e = explain(result.outcome, evidence, name != nullptr ? name : "");
  x.mime = e.media != nullptr ? e.media->mime : kUnknownMime;
  if (e.carried != nullptr) {
    x.carried_mime = e.carried->mime;
    x.container = kProgramMedia.extensions[0];
  }
  x.rule = static_cast<int>(evidence.rule);
  x.rule_name = kRuleNames[x.rule];
  x.offset = evidence.offset;
  x.length = evidence.length;
  std::memcpy(x.bytes, evidence.bytes, sizeof x.bytes);
  x.tail_offset = evidence.tail_offset;
  x.name_agreement = static_cast<int>(e.agreement);
  x.suggested_extension = e.media != nullptr ? e.media->extensions[0] : nullptr;
  return x;
}

// Copies `x` into the caller's explanation as far as its size reaches.  A
// caller built against an older, shorter explanation passes that size, and
// nothing beyond it is written.
void deliver(const tolve_explanation& x, tolve_explanation* out) {
  if (out == nullptr) return;
  constexpr std::size_t kFirst = offsetof(tolve_explanation, result);
  std::size_t size = out->size < sizeof x ? out->size : sizeof x;
  if (size <= kFirst) return;
  std::memcpy(reinterpret_cast<unsigned char*>(out) + kFirst,
              reinterpret_cast<const unsigned char*>(&x) + kFirst, size - kFirst);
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

const char* tolve_version(void) { return TOLVE_VERSION_FULL; }

int tolve_explain(const char* path, tolve_explanation* explanation) {
  using namespace tolve;
  std::uint8_t buffer[TOLVE_SCAN_BUFFER_SIZE];
  tolve_result result;
  Evidence evidence;
  int outcome = identify_into(path, buffer, &result, &evidence);
  deliver(explanation_of(result, evidence, path), explanation);
  return outcome;
}

}  // extern "C"
