#include "identify/identify.h"

#include <cstring>

#include "identify/header_rules.h"

namespace tolve {
namespace {

// The first three bytes of `text` (fewer at its NUL), upper-cased, as a
// NUL-terminated text.  equal3() never looks further, so comparing this
// copy is comparing the upper-cased text itself.
struct Upper3 {
  char s[4];
};

Upper3 upper3(const char* text) {
  Upper3 u = {};
  for (int i = 0; i < 3 && text[i] != '\0'; ++i) u.s[i] = upper_ascii(text[i]);
  return u;
}

// The first format whose content-only flag is clear and whose name equals
// the extension, or -1.
// Inlined in both bodies of identify(), as it was in one.
[[gnu::always_inline]] inline int extension_fallback(const char* extension,
                                                     const FormatTable& table) {
  Upper3 ext = upper3(extension);
  for (int i = 0; i < table.count && i < kMaxFormats; ++i) {
    if (table.content_only[i] != 0) continue;
    if (equal3(ext.s, table.names[i])) return i;
  }
  return -1;
}

// One body for both: with kExplain the rules record their evidence, and
// without it the compiler leaves out every step of that.
template <bool kExplain>
int identify(const char* path, std::span<std::uint8_t> disk_buffer, const FormatTable& table,
             plat::OpenFailure* why, bool known_regular, Evidence* evidence) {
  if constexpr (kExplain) *evidence = Evidence{};
  plat::File file = known_regular ? plat::open_regular(path, why) : plat::open_exclusive(path, why);
  if (file == plat::kNoFile) return kOpenFailed;

  std::uint8_t bytes[kHeaderSize];
  long got = plat::read(file, bytes, sizeof bytes);
  std::size_t delivered = got > 0 ? static_cast<std::size_t>(got) : 0;
  int outcome = match_header(Header{std::span(bytes, delivered), file, evidence});

  // The extension is everything after the first "." of the whole path,
  // directory part included.
  if (const char* dot = std::strchr(path, '.')) {
    const char* extension = dot + 1;
    if (equal3(upper3(extension).s, "EXE") && outcome == kUnidentified) {
      outcome = scan_self_extractor(file, disk_buffer, evidence);  // no fallback after it
    } else {
      int index = extension_fallback(extension, table);
      if (index >= 0) {
        outcome = index;
        if constexpr (kExplain) *evidence = Evidence{Rule::kExtension};
      }
    }
  }

  plat::close(file);
  return outcome;
}

}  // namespace

int identify_file(const char* path, std::span<std::uint8_t> disk_buffer, const FormatTable& table,
                  plat::OpenFailure* why, bool known_regular) {
  return identify<false>(path, disk_buffer, table, why, known_regular, nullptr);
}

int identify_file_explained(const char* path, std::span<std::uint8_t> disk_buffer,
                            Evidence* evidence, const FormatTable& table, plat::OpenFailure* why) {
  return identify<true>(path, disk_buffer, table, why, false, evidence);
}

}  // namespace tolve
