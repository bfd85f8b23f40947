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
int extension_fallback(const char* extension, const FormatTable& table) {
  Upper3 ext = upper3(extension);
  for (int i = 0; i < table.count && i < kMaxFormats; ++i) {
    if (table.content_only[i] != 0) continue;
    if (equal3(ext.s, table.names[i])) return i;
  }
  return -1;
}

}  // namespace

int identify_file(const char* path, std::span<std::uint8_t> disk_buffer, const FormatTable& table,
                  plat::OpenFailure* why, plat::Found* found) {
  plat::File file =
      found != nullptr ? plat::open_found(path, *found, why) : plat::open_shared(path, why);
  if (file == plat::kNoFile) return kOpenFailed;

  std::uint8_t bytes[kHeaderSize];
  long got = plat::read(file, bytes, sizeof bytes);
  std::size_t delivered = got > 0 ? static_cast<std::size_t>(got) : 0;
  int outcome = match_header(Header{std::span(bytes, delivered), file});

  // The extension is everything after the first "." of the path's last
  // component.
  if (const char* dot = std::strchr(last_component(path), '.')) {
    const char* extension = dot + 1;
    if (equal3(upper3(extension).s, "EXE") && outcome == kUnidentified) {
      outcome = scan_self_extractor(file, disk_buffer);  // no fallback after it
    } else {
      int index = extension_fallback(extension, table);
      if (index >= 0) outcome = index;
    }
  }

  plat::close(file);
  return outcome;
}

}  // namespace tolve
