// The C interface (include/tolve/tolve.h) over identify_file(),
// identify_open() on the file layer's other sources, and first_match().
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

// With `evidence`, what decided is recorded there too.
int identify_into(const char* path, std::span<std::uint8_t> buffer, tolve_result* result,
                  Evidence* evidence = nullptr) {
  // A null path is a name that reaches nothing.
  plat::OpenFailure why = {true, ENOENT};
  int read_error = 0;
  int outcome = kOpenFailed;
  if (path != nullptr) {
    outcome =
        evidence == nullptr
            ? identify_file(path, buffer, kFormatTable, &why, nullptr, &read_error)
            : identify_file_explained(path, buffer, evidence, kFormatTable, &why, &read_error);
  }
  if (read_error != 0) return read_failed(result, read_error);
  if (outcome != kOpenFailed) {
    fill(result, outcome, TOLVE_STATUS_READ, 0);
  } else {
    fill(result, outcome, why.missing ? TOLVE_STATUS_MISSING : TOLVE_STATUS_NOT_OPENED, why.error);
  }
  return outcome;
}

// Any source made by the file layer, under `name`; with `evidence`, what
// decided is recorded there too.
int identify_source(plat::File source, const char* name, tolve_result* result,
                    Evidence* evidence = nullptr) {
  std::uint8_t buffer[kScanBlockSize];
  const int outcome = evidence == nullptr
                          ? identify_open(source, name, buffer, kFormatTable)
                          : identify_open_explained(source, name, buffer, evidence, kFormatTable);
  const int error = source.error;
  plat::close(source);
  if (error != 0) return read_failed(result, error);
  fill(result, outcome, TOLVE_STATUS_READ, 0);
  return outcome;
}

// The caller's runs of bytes, as a reader.  Before it is read, every byte
// the decision may look at is known to be held (covers()), and the reader
// is asked for those bytes only (plat::clip_to()).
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
  const std::uint64_t end = offset + count;  // within one of the runs covers() found held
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

// Whether the runs together hold every byte of `want`, in one pass over
// the runs and one over the bytes' 64-byte words: a run marks the words it
// covers whole by their count (a difference at its first and past its
// last), and the bits of the words it covers in part.  A range longer than
// the decision ever needs is checked by the slower sweep.
constexpr std::size_t kCheckedWords = 1024;  // 64 KiB of the object

bool covers_by_sweep(const Runs& runs, const ByteRange& want) {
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

bool covers(const Runs& runs, const ByteRange& want) {
  if (want.length == 0) return true;
  if (want.length > kCheckedWords * 64) return covers_by_sweep(runs, want);
  const std::size_t length = static_cast<std::size_t>(want.length);
  const std::size_t words = (length + 63) / 64;
  std::uint64_t bits[kCheckedWords] = {};
  std::int32_t whole[kCheckedWords + 1] = {};              // differences of the whole-word counts
  auto mark = [&bits](std::size_t from, std::size_t to) {  // within one word
    const std::size_t word = from / 64;
    const unsigned low = static_cast<unsigned>(from % 64);
    const unsigned n = static_cast<unsigned>(to - from);
    const std::uint64_t ones = n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
    bits[word] |= ones << low;
  };
  for (std::size_t i = 0; i < runs.count; ++i) {
    const tolve_range& r = runs.ranges[i];
    if (r.bytes == nullptr) continue;
    const std::uint64_t from64 = r.offset > want.offset ? r.offset - want.offset : 0;
    const std::uint64_t run_end = end_of(r);
    if (run_end <= want.offset || from64 >= length) continue;
    const std::uint64_t to64 = run_end - want.offset < length ? run_end - want.offset : length;
    const std::size_t from = static_cast<std::size_t>(from64);
    const std::size_t to = static_cast<std::size_t>(to64);
    const std::size_t first_whole = (from + 63) / 64;
    const std::size_t past_whole = to / 64;
    if (first_whole >= past_whole) {  // no whole word: the one or two words in part
      const std::size_t split = (from / 64 + 1) * 64 < to ? (from / 64 + 1) * 64 : to;
      mark(from, split);
      if (split < to) mark(split, to);
      continue;
    }
    ++whole[first_whole];
    --whole[past_whole];
    if (from < first_whole * 64) mark(from, first_whole * 64);
    if (past_whole * 64 < to) mark(past_whole * 64, to);
  }
  std::int32_t covering = 0;
  for (std::size_t w = 0; w < words; ++w) {
    covering += whole[w];
    const std::size_t in_word = w + 1 < words || length % 64 == 0 ? 64 : length % 64;
    const std::uint64_t needed =
        in_word == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << in_word) - 1;
    if (covering <= 0 && (bits[w] & needed) != needed) return false;
  }
  return true;
}

// Readers (bytes in memory among them) are asked only for the bytes the
// decision may look at, the runs of decision_ranges(): the scan reads
// whole blocks but examines only the bytes of its runs, and the rest of a
// block reads as 0 unasked.
int identify_clipped(plat::File source, std::uint64_t size, const char* name, tolve_result* result,
                     Evidence* evidence = nullptr) {
  ByteRange runs[kMaxDecisionRanges];
  plat::clip_to(source, runs, decision_ranges(size, name, runs, kMaxDecisionRanges));
  return identify_source(source, name, result, evidence);
}

// The runs of bytes a caller gives, once known to hold every byte the
// decision may look at; else a read failure with ENODATA.
int identify_runs(std::uint64_t size, const char* name, const tolve_range* ranges,
                  std::size_t count, tolve_result* result, Evidence* evidence = nullptr) {
  const Runs runs = {ranges, ranges != nullptr ? count : 0};
  ByteRange needed[kMaxDecisionRanges];
  const std::size_t n = decision_ranges(size, name, needed, kMaxDecisionRanges);
  for (std::size_t i = 0; i < n; ++i) {
    if (!covers(runs, needed[i])) return read_failed(result, ENODATA);
  }
  plat::File source = plat::from_reader(read_runs, const_cast<Runs*>(&runs), size);
  plat::clip_to(source, needed, n);
  return identify_source(source, name, result, evidence);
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
int deliver(int outcome, const tolve_result& result, const Evidence& evidence, const char* name,
            tolve_explanation* out) {
  if (out == nullptr) return outcome;
  const tolve_explanation x = explanation_of(result, evidence, name);
  constexpr std::size_t kFirst = offsetof(tolve_explanation, result);
  const std::size_t size = out->size < sizeof x ? out->size : sizeof x;
  if (size > kFirst) {
    std::memcpy(reinterpret_cast<unsigned char*>(out) + kFirst,
                reinterpret_cast<const unsigned char*>(&x) + kFirst, size - kFirst);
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
  return tolve::identify_runs(size, name, ranges, count, result);
}

// The same, explained.  Each makes its result and evidence and delivers
// them; the name compared is the path, or the name given.

int tolve_explain(const char* path, tolve_explanation* explanation) {
  using namespace tolve;
  std::uint8_t buffer[TOLVE_SCAN_BUFFER_SIZE];
  tolve_result r;
  Evidence e;
  return deliver(identify_into(path, buffer, &r, &e), r, e, path, explanation);
}

int tolve_explain_memory(const void* bytes, std::size_t size, const char* name,
                         tolve_explanation* explanation) {
  using namespace tolve;
  tolve_result r;
  Evidence e;
  const int outcome = identify_clipped(plat::from_memory(bytes, size), size, name, &r, &e);
  return deliver(outcome, r, e, name, explanation);
}

int tolve_explain_descriptor(int fd, const char* name, tolve_explanation* explanation) {
  using namespace tolve;
  tolve_result r;
  Evidence e;
  const int outcome = identify_source(plat::from_descriptor(fd), name, &r, &e);
  return deliver(outcome, r, e, name, explanation);
}

int tolve_explain_reader(tolve_read_at read_at, void* context, std::uint64_t size, const char* name,
                         tolve_explanation* explanation) {
  using namespace tolve;
  tolve_result r;
  Evidence e;
  const int outcome =
      identify_clipped(plat::from_reader(read_at, context, size), size, name, &r, &e);
  return deliver(outcome, r, e, name, explanation);
}

int tolve_explain_ranges(std::uint64_t size, const char* name, const tolve_range* ranges,
                         std::size_t count, tolve_explanation* explanation) {
  using namespace tolve;
  tolve_result r;
  Evidence e;
  const int outcome = identify_runs(size, name, ranges, count, &r, &e);
  return deliver(outcome, r, e, name, explanation);
}

const char* tolve_version(void) { return TOLVE_VERSION_STRING; }

int tolve_version_number(void) { return TOLVE_VERSION_NUMBER; }

}  // extern "C"
