// Why identification decided as it did: which rule, and the bytes and
// offsets it decided on.  The header rules and the self-extractor scan fill
// it in as they decide, when their caller asks for it; a caller that only
// wants the outcome passes none, and nothing of it is computed.
#pragma once

#include <cstdint>

namespace tolve {

// The rules that can decide an outcome.  The numbers are those of the C
// interface's TOLVE_RULE_* constants.
enum class Rule : std::uint8_t {
  kNone = 0,  // nothing decided: the outcome is unidentified
  kZipHeader = 1,
  kArjHeader = 2,
  kLzhHeader = 3,
  kRarHeader = 4,
  kPakTail = 5,  // 1A, a method byte 02 to 0B, and FE as second-to-last byte
  kArcName = 6,  // 1A, a method byte 02 to 09, and a member name
  kHypHeader = 7,
  kZooHeader = 8,
  kSqzHeader = 9,
  kGifHeader = 10,
  kJpgHeader = 11,
  kBmpHeader = 12,
  kSfxZip = 13,  // a self-extractor's marker, found by the .EXE scan
  kSfxArj = 14,
  kSfxLzh = 15,
  kSfxRar = 16,
  kSfxSqz = 17,
  kExtension = 18,  // the extension fallback: the name, not the content
};
constexpr int kRuleCount = 19;

// The rules' names, indexed by Rule.
inline constexpr const char* kRuleNames[kRuleCount] = {
    "none",       "zip-header", "arj-header", "lzh-header", "rar-header", "pak-tail",   "arc-name",
    "hyp-header", "zoo-header", "sqz-header", "gif-header", "jpg-header", "bmp-header", "sfx-zip",
    "sfx-arj",    "sfx-lzh",    "sfx-rar",    "sfx-sqz",    "extension",
};

constexpr bool found_by_scan(Rule r) { return r >= Rule::kSfxZip && r <= Rule::kSfxSqz; }

// Room for the most bytes a rule decides on: the longest ARC header that
// the name rule reads, 1A, the method byte, a name of 12 and its NUL (15).
constexpr int kEvidenceBytes = 16;

struct Evidence {
  Rule rule = Rule::kNone;
  std::uint8_t length = 0;                  // bytes[0, length) stood at offset
  std::uint8_t bytes[kEvidenceBytes] = {};  // the bytes the rule read, from offset on
  std::int64_t offset = -1;                 // file offset of bytes[0]; -1 when none
  std::int64_t tail_offset = -1;            // kPakTail: where the FE stood
};

}  // namespace tolve
