#include "identify/match.h"

namespace tolve {

Token extension_token(const char* file_name) {
  const char* p = last_component(file_name);
  for (int piece = 0;; ++piece) {
    while (*p == '.') ++p;  // empty pieces are dropped
    if (*p == '\0') return Token{false, {}};
    if (piece == 1) break;
    while (*p != '\0' && *p != '.') ++p;  // skip the first piece
  }
  Token t = {true, {}};
  for (int i = 0; i < 3 && p[i] != '\0' && p[i] != '.'; ++i) t.text[i] = upper_ascii(p[i]);
  return t;
}

const char* outcome_name(int outcome, const FormatTable& table) {
  if (outcome >= 0 && outcome < table.count && outcome < kMaxFormats) return table.names[outcome];
  int image = image_index(outcome);
  return image >= 0 ? kImageNames[image] : nullptr;
}

namespace {

// equal3() of the entry upper-cased and `name` (upper-case already), without
// a copy of the entry.  A null entry is an empty text, which equals no name:
// every name has at least one letter.
bool entry_equals(const char* entry, const char* name) {
  if (entry == nullptr) return false;
  for (int i = 0; i < 3; ++i) {
    const char c = upper_ascii(entry[i]);
    if (c != name[i]) return false;
    if (c == '\0') return true;
  }
  return true;
}

std::size_t first_equal(const char* name, const char* const* entries, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (entry_equals(entries[i], name)) return i + 1;
  }
  return 0;
}

}  // namespace

std::size_t first_match(int outcome, const char* file_name, const char* const* entries,
                        std::size_t count, const FormatTable& table) {
  if (const char* name = outcome_name(outcome, table)) return first_equal(name, entries, count);
  if (outcome != kUnidentified) return 0;

  Token token = extension_token(file_name);
  if (!token.present) return 0;
  int format = find_format(token.text, table);
  if (format >= 0 && table.content_only[format] != 0) return 0;
  return first_equal(token.text, entries, count);
}

}  // namespace tolve
