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

// The extension of a name: everything after the first "." of its last
// component; nullptr when there is none.
const char* extension_of(const char* name) {
  if (name == nullptr) return nullptr;
  const char* dot = std::strchr(last_component(name), '.');
  return dot != nullptr ? dot + 1 : nullptr;
}

// An extension that sends a file the header rules left unidentified to
// the self-extractor scan.
bool scanned_extension(const char* extension) { return equal3(upper3(extension).s, "EXE"); }

// The first format whose content-only flag is clear and whose name equals
// the extension, or -1.  Inlined in both bodies of decide(), as it was in
// one.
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
int decide(plat::File& file, const char* name, std::span<std::uint8_t> disk_buffer,
           const FormatTable& table, Evidence* evidence) {
  if constexpr (kExplain) *evidence = Evidence{};
  std::uint8_t bytes[kHeaderSize];
  long got = plat::read(file, bytes, sizeof bytes);
  std::size_t delivered = got > 0 ? static_cast<std::size_t>(got) : 0;
  int outcome = match_header(Header{std::span(bytes, delivered), &file, evidence});

  if (const char* extension = extension_of(name)) {
    if (scanned_extension(extension) && outcome == kUnidentified) {
      outcome = scan_self_extractor(file, disk_buffer, evidence);  // no fallback after it
    } else {
      int index = extension_fallback(extension, table);
      if (index >= 0) {
        outcome = index;
        if constexpr (kExplain) *evidence = Evidence{Rule::kExtension};
      }
    }
  }
  return outcome;
}

// A named file opened, decided on and closed.
template <bool kExplain>
int identify_named(const char* path, std::span<std::uint8_t> disk_buffer, const FormatTable& table,
                   plat::OpenFailure* why, plat::Found* found, int* read_error,
                   Evidence* evidence) {
  if constexpr (kExplain) *evidence = Evidence{};
  plat::File file =
      found != nullptr ? plat::open_found(path, *found, why) : plat::open_shared(path, why);
  if (!plat::is_open(file)) return kOpenFailed;
  const int outcome = decide<kExplain>(file, path, disk_buffer, table, evidence);
  if (read_error != nullptr) *read_error = file.error;
  plat::close(file);
  return outcome;
}

}  // namespace

int identify_open(plat::File& file, const char* name, std::span<std::uint8_t> disk_buffer,
                  const FormatTable& table) {
  return decide<false>(file, name, disk_buffer, table, nullptr);
}

int identify_open_explained(plat::File& file, const char* name, std::span<std::uint8_t> disk_buffer,
                            Evidence* evidence, const FormatTable& table) {
  return decide<true>(file, name, disk_buffer, table, evidence);
}

int identify_file(const char* path, std::span<std::uint8_t> disk_buffer, const FormatTable& table,
                  plat::OpenFailure* why, plat::Found* found, int* read_error) {
  return identify_named<false>(path, disk_buffer, table, why, found, read_error, nullptr);
}

int identify_file_explained(const char* path, std::span<std::uint8_t> disk_buffer,
                            Evidence* evidence, const FormatTable& table, plat::OpenFailure* why,
                            int* read_error) {
  return identify_named<true>(path, disk_buffer, table, why, nullptr, read_error, evidence);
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
