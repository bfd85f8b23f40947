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

// The extension of a name: everything after the first "." of the whole
// path, directory part included; nullptr when there is none.
const char* extension_of(const char* name) {
  if (name == nullptr) return nullptr;
  const char* dot = std::strchr(name, '.');
  return dot != nullptr ? dot + 1 : nullptr;
}

// An extension that sends a file the header rules left unidentified to
// the self-extractor scan.
bool scanned_extension(const char* extension) { return equal3(upper3(extension).s, "EXE"); }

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

int identify_open(plat::File& file, const char* name, std::span<std::uint8_t> disk_buffer,
                  const FormatTable& table) {
  std::uint8_t bytes[kHeaderSize];
  long got = plat::read(file, bytes, sizeof bytes);
  std::size_t delivered = got > 0 ? static_cast<std::size_t>(got) : 0;
  int outcome = match_header(Header{std::span(bytes, delivered), &file});

  if (const char* extension = extension_of(name)) {
    if (scanned_extension(extension) && outcome == kUnidentified) {
      outcome = scan_self_extractor(file, disk_buffer);  // no fallback after it
    } else {
      int index = extension_fallback(extension, table);
      if (index >= 0) outcome = index;
    }
  }
  return outcome;
}

int identify_file(const char* path, std::span<std::uint8_t> disk_buffer, const FormatTable& table,
                  plat::OpenFailure* why, bool known_regular, int* read_error) {
  plat::File file = known_regular ? plat::open_regular(path, why) : plat::open_exclusive(path, why);
  if (!plat::is_open(file)) return kOpenFailed;
  const int outcome = identify_open(file, path, disk_buffer, table);
  if (read_error != nullptr) *read_error = file.error;
  plat::close(file);
  return outcome;
}

std::size_t decision_ranges(std::uint64_t size, const char* name, ByteRange* out,
                            std::size_t capacity) {
  // At most the header, the scan's runs and the tail byte, collected in
  // file order: the header and the scan's runs begin at 0 and rise.
  ByteRange runs[2 + kScanBlocks];
  std::size_t n = 0;
  if (size > 0) runs[n++] = {0, size < kHeaderSize ? size : kHeaderSize};
  const char* extension = extension_of(name);
  if (extension != nullptr && scanned_extension(extension)) {
    ByteRange scanned[kScanBlocks];
    const std::size_t count = scan_ranges(size, scanned);
    for (std::size_t i = 0; i < count; ++i) runs[n++] = scanned[i];
  }
  // The tail byte comes last: every scan run begins at least 12 bytes
  // before the end (a shorter block is not examined).
  if (size >= kTailFromEnd) runs[n++] = {size - kTailFromEnd, 1};

  std::size_t joined = 0;
  ByteRange current = {};
  for (std::size_t i = 0; i < n; ++i) {
    const ByteRange& r = runs[i];
    if (joined > 0 && r.offset <= current.offset + current.length) {
      const std::uint64_t end = r.offset + r.length;
      if (end > current.offset + current.length) current.length = end - current.offset;
      if (joined <= capacity) out[joined - 1] = current;
      continue;
    }
    current = r;
    ++joined;
    if (joined <= capacity) out[joined - 1] = current;
  }
  return joined;
}

}  // namespace tolve
