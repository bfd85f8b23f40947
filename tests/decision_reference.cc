/*
 * Decides a file's format from its leading bytes and its name, then finds that format's place in a
 * caller's list. reference_identify reads up to 16 bytes, runs them through the ordered signature
 * rules, and lets the name's extension replace the answer or trigger a scan. The resulting int is
 * all that reference_first_match needs from the content side; it turns to the file name only for
 * an unknown outcome. Names and list entries are folded to upper case before three-character
 * comparison.
 */
#include "tests/decision_reference.h"

#include <initializer_list>
#include <vector>

#include "platform/platform.h"
#include "tests/scan_reference.h"

namespace tolve::test {
namespace {

// The table as the program fills it, for outcomes named by content.
constexpr const auto& kArchiveNames = kReferenceTable.names;
// Archive outcomes are table indexes 0 to 8, so these values must stay outside that range for one
// int to carry both. kUnknown must also equal the -1 that archive() returns when no name fits.
constexpr int kUnknown = -1, kGif87 = 87, kGif89 = 89, kJpeg = 99, kBitmap = 100, kNotOpened = 200;

// Equal on the first three bytes, or up to a NUL that both reach at the
// same place before the third.
bool same3(const char* a, const char* b) {
  for (int i = 0; i < 3; ++i) {
    if (a[i] != b[i]) return false;
    if (a[i] == '\0') return true;
  }
  return true;
}

// A null pointer becomes empty text. Folding touches ASCII letters alone, whatever the locale.
std::string upper(const char* s) {
  std::string u = s != nullptr ? s : "";
  for (char& c : u) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return u;
}

// What follows the last "/" of a name, or all of it; only "/" separates.
std::string last_part(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

int archive(const char* name) {
  for (int i = 0; i < 9; ++i) {
    if (same3(kArchiveNames[i], name)) return i;
  }
  return -1;
}

// A header byte the read delivered.
struct Bytes {
  std::span<const std::uint8_t> b;
  bool has(std::size_t i) const { return i < b.size(); }
  // The -1 past the end equals no byte value, so a signature cut short by a small file fails in
  // are() without a separate length check.
  int at(std::size_t i) const { return has(i) ? b[i] : -1; }
  // Bytes from `offset` on equal `values` one for one.
  bool are(std::size_t offset, std::initializer_list<int> values) const {
    std::size_t i = offset;
    for (int v : values) {
      if (at(i++) != v) return false;
    }
    return true;
  }
};

// Offsets 2 to k-1 all 21 or above and a 00 at k, for some k from 3 to 14.
bool arc_name(const Bytes& h) {
  if (!h.has(2) || h.at(2) == 0x00) return false;
  for (std::size_t k = 3; k <= 14; ++k) {
    // The first 00 from offset 3 on settles the result: any later k would count that 00 among the
    // name bytes, where it is below 0x21. With 41 2E 42 00 at offsets 2 to 5, k = 5 succeeds.
    if (h.at(k) != 0x00) continue;
    bool name = true;
    for (std::size_t j = 2; j < k; ++j) {
      if (h.at(j) < 0x21) name = false;
    }
    if (name) return true;
  }
  return false;
}

}  // namespace

// Rules run in order and the first match wins. `tail` is the file's second-to-last byte, or -1
// when not known; *tail_read tells the caller that the answer depended on it.
int reference_header(std::span<const std::uint8_t> header, int tail, bool* tail_read) {
  const Bytes h{header};
  *tail_read = false;
  // Rule 1; when its further condition fails the rules go on.
  if (h.are(0, {0x50, 0x4B, 0x03, 0x04}) && h.has(4) && h.has(5) && h.at(4) != 0x00 &&
      h.at(5) < 0x0A)
    return archive("ZIP");
  if (h.are(0, {0x60, 0xEA})) return archive("ARJ");
  if (h.are(2, {0x2D, 0x6C, 0x68})) return archive("LZH");
  if (h.are(0, {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07})) return archive("RAR");
  if (h.are(0, {0x1A})) {
    const int method = h.at(1);
    if (method >= 0x02 && method <= 0x0B) {
      *tail_read = true;
      // Tested before the ARC name, so a header that fits both is PAK when the tail is FE.
      if (tail == 0xFE) return archive("PAK");
      if (method <= 0x09 && arc_name(h)) return archive("ARC");
      return kUnknown;
    }
    if (h.are(1, {0x48, 0x50})) return archive("HYP");
    if (h.are(1, {0x53, 0x54})) return archive("HYP");
    return kUnknown;
  }
  if (h.are(0, {0x5A, 0x4F, 0x4F, 0x20, 0x32, 0x2E})) return archive("ZOO");
  if (h.are(0, {0x48, 0x4C, 0x53, 0x51, 0x5A})) return archive("SQZ");
  if (h.are(0, {0x47, 0x49, 0x46, 0x38})) {
    if (h.are(4, {0x37, 0x61})) return kGif87;
    if (h.are(4, {0x39, 0x61})) return kGif89;
    return kUnknown;
  }
  if (h.are(0, {0xFF, 0xD8, 0xFF})) return kJpeg;
  if (h.are(0, {0x42, 0x4D}) && h.has(5) && h.at(5) == 0x00) return kBitmap;
  return kUnknown;
}

int reference_identify(const char* path, const ReferenceTable& table) {
  plat::File f = plat::open_shared(path);
  if (!plat::is_open(f)) return kNotOpened;

  std::uint8_t header[16];
  long got = plat::read(f, header, 16);
  std::span<const std::uint8_t> delivered(header, got > 0 ? static_cast<std::size_t>(got) : 0);
  bool wants_tail = false;
  int outcome = reference_header(delivered, -1, &wants_tail);
  // The first pass ran with tail -1, which cannot equal FE, so its outcome is provisional and the
  // rules run again with the real byte.
  if (wants_tail) {
    plat::seek(f, -2, plat::Whence::kEnd);
    std::uint8_t t = 0;
    int tail = plat::read(f, &t, 1) == 1 ? t : -1;
    outcome = reference_header(delivered, tail, &wants_tail);
  }

  // The text after the first "." of the path's last component, letters
  // folded.
  const std::string name = last_part(upper(path));
  const std::size_t dot = name.find('.');
  if (dot != std::string::npos) {
    const char* extension = name.c_str() + dot + 1;
    if (same3(extension, "EXE") && outcome == kUnknown) {
      std::vector<std::uint8_t> block(8192);
      outcome = reference_scan(f, block.data(), block.size());
    } else {
      // A matching extension overrides even a recognised signature, unless its entry is marked
      // content_only. An empty file can therefore still get a format from its name.
      for (int i = 0; i < table.count && i < 9; ++i) {
        if (table.content_only[i] == 0 && same3(extension, table.names[i])) {
          outcome = i;
          break;
        }
      }
    }
  }
  plat::close(f);
  return outcome;
}

// Takes the second non-empty piece between dots, unlike reference_identify, which takes everything
// after the first dot. "a..zip" gives "ZIP", while ".zip" has one piece and yields no token.
ReferenceToken reference_extension_token(const char* file_name) {
  const std::string name = last_part(upper(file_name));
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : name) {
    if (c == '.') {
      if (!piece.empty()) pieces.push_back(piece);
      piece.clear();
    } else {
      piece.push_back(c);
    }
  }
  if (!piece.empty()) pieces.push_back(piece);
  if (pieces.size() < 2) return {false, ""};
  return {true, pieces[1]};
}

const char* reference_outcome_name(int outcome, const ReferenceTable& table) {
  if (outcome >= 0 && outcome <= 8) return outcome < table.count ? table.names[outcome] : nullptr;
  switch (outcome) {
    case kGif87:
    case kGif89: return "GIF";
    case kJpeg: return "JPG";
    case kBitmap: return "BMP";
    default: return nullptr;
  }
}

// Returns a 1-based position, or 0 for no match. A format with a name is looked up by that name
// alone, with no fallback to the extension.
int reference_first_match(int outcome, const char* file_name, const char* const* entries, int count,
                          const ReferenceTable& table) {
  auto first_equal = [&](const char* text) {
    for (int i = 0; i < count; ++i) {
      if (same3(upper(entries[i]).c_str(), text)) return i + 1;
    }
    return 0;
  };
  if (const char* name = reference_outcome_name(outcome, table)) return first_equal(name);
  if (outcome != kUnknown) return 0;

  const ReferenceToken token = reference_extension_token(file_name);
  if (!token.present) return 0;
  for (int i = 0; i < table.count && i < 9; ++i) {
    if (same3(table.names[i], token.text.c_str())) {
      // The content did not confirm this format, so the extension alone may not claim it.
      if (table.content_only[i] != 0) return 0;
      break;
    }
  }
  return first_equal(token.text.c_str());
}

int reference_exit_code(int position) {
  if (position == 0) return 98;
  // Position 255 is returned as is; 256 would not fit an 8-bit exit status and would wrap to 0.
  if (position > 255) return 121;
  return position;
}

}  // namespace tolve::test
