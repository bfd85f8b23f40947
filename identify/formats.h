// The program's vocabulary: the archive format table, the image names, the
// outcome codes that identification returns, and the one text comparison
// that every name, extension and list entry goes through.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace tolve {

// Outcome codes returned by identify_file() and scan_self_extractor().
// Archive formats are reported as their index in the format table (0 to 8);
// these are the fixed codes outside that range.
enum Outcome : int {
  kUnidentified = -1,
  kGif87a = 87,
  kGif89a = 89,
  kJpg = 99,
  kBmp = 100,
  kOpenFailed = 200,
};

constexpr int kMaxFormats = 9;

// The archive formats in index order.  A format's index is its outcome code,
// so the order of this table is part of the program's behaviour.  A set
// content-only flag means the format is accepted only from the file's
// content, never from its extension alone.
struct FormatTable {
  int count;                                // loops run while index < count
  char names[kMaxFormats][4];               // three letters and a NUL
  unsigned char content_only[kMaxFormats];  // 0 clear, anything else set
};

inline constexpr FormatTable kFormatTable = {
    9,
    {"ARC", "ARJ", "HYP", "LZH", "PAK", "RAR", "SQZ", "ZIP", "ZOO"},
    {1, 1, 1, 1, 1, 1, 1, 1, 1},
};

// Image names, indexed 0 GIF, 1 JPG, 2 BMP.
inline constexpr char kImageNames[3][4] = {"GIF", "JPG", "BMP"};

// Index into kImageNames for an image outcome, or -1 for any other outcome.
constexpr int image_index(int outcome) {
  switch (outcome) {
    case kGif87a:
    case kGif89a: return 0;
    case kJpg: return 1;
    case kBmp: return 2;
    default: return -1;
  }
}

// What each outcome is called outside the program: its media (MIME) type,
// and the file-name extensions that announce it, in lower case, the first
// being the one to suggest.  Rows parallel to the format table and to the
// image names, checked below.  The registered or common name where one
// exists (LZH as shared-mime-info calls it); HYP, SQZ and PAK have none, so
// they get names of their own that no other type uses (shared-mime-info's
// application/x-pak is another format).
struct MediaType {
  char name[4];
  const char* mime;
  const char* extensions[5];  // ended by nullptr
};

// clang-format off
inline constexpr MediaType kArchiveMedia[kMaxFormats] = {
    {"ARC", "application/x-arc", {"arc"}},
    {"ARJ", "application/x-arj", {"arj"}},
    {"HYP", "application/x-hyp", {"hyp"}},
    {"LZH", "application/x-lha", {"lzh", "lha"}},
    {"PAK", "application/x-nogate-pak", {"pak"}},
    {"RAR", "application/vnd.rar", {"rar"}},
    {"SQZ", "application/x-sqz", {"sqz"}},
    {"ZIP", "application/zip", {"zip"}},
    {"ZOO", "application/x-zoo", {"zoo"}},
};
inline constexpr MediaType kImageMedia[3] = {
    {"GIF", "image/gif", {"gif"}},
    {"JPG", "image/jpeg", {"jpg", "jpeg", "jpe", "jfif"}},
    {"BMP", "image/bmp", {"bmp", "dib"}},
};
// clang-format on
// A self-extractor is a program that carries an archive: what the file is
// comes from here, what it carries from the archive's row.
inline constexpr MediaType kProgramMedia = {"EXE", "application/x-ms-dos-executable", {"exe"}};
// Content that no rule identified.
inline constexpr const char* kUnknownMime = "application/octet-stream";

constexpr bool same_name4(const char* a, const char* b) {
  for (int k = 0; k < 4; ++k) {
    if (a[k] != b[k]) return false;
  }
  return true;
}
constexpr bool media_rows_parallel() {
  for (int i = 0; i < kMaxFormats; ++i) {
    if (!same_name4(kArchiveMedia[i].name, kFormatTable.names[i])) return false;
  }
  for (int i = 0; i < 3; ++i) {
    if (!same_name4(kImageMedia[i].name, kImageNames[i])) return false;
  }
  return true;
}
static_assert(media_rows_parallel());

// Bytes a to z become A to Z; every other byte, 0x80 and above included,
// stays as it is.
constexpr char upper_ascii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c;
}

// Equality of two NUL-terminated texts on at most their first three bytes,
// byte for byte, case-sensitive.  "ZIPX" equals "ZIP"; "ZI" does not.
constexpr bool equal3(const char* a, const char* b) {
  for (int i = 0; i < 3; ++i) {
    if (a[i] != b[i]) return false;
    if (a[i] == '\0') return true;
  }
  return true;
}

// The last component of a path: the text after its last "/", or the whole
// path when it holds none ("\" is no separator, so ".\TEST.EXE" is one
// component).  The extension step and the extension token look at this
// text alone, so a dot in a directory name changes neither.
inline const char* last_component(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}
constexpr std::string_view last_component(std::string_view path) {
  if (std::size_t slash = path.rfind('/'); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  return path;
}

// The media type of an outcome of the program's table (an archive's index
// or an image code), or nullptr for any other outcome.
constexpr const MediaType* media_type(int outcome) {
  if (outcome >= 0 && outcome < kMaxFormats) return &kArchiveMedia[outcome];
  int image = image_index(outcome);
  return image >= 0 ? &kImageMedia[image] : nullptr;
}

// Index of the first format whose name equals `name` under equal3(), or -1.
constexpr int find_format(const char* name, const FormatTable& table = kFormatTable) {
  for (int i = 0; i < table.count && i < kMaxFormats; ++i) {
    if (equal3(table.names[i], name)) return i;
  }
  return -1;
}

}  // namespace tolve
