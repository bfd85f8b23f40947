#include "identify/match.h"

namespace tolve {

Token extension_token(const char* file_name) {
  const char* p = file_name;
  for (int piece = 0;; ++piece) {
    while (*p == '.') ++p;                 // empty pieces are dropped
    if (*p == '\0') return Token{false, {}};
    if (piece == 1) break;
    while (*p != '\0' && *p != '.') ++p;   // skip the first piece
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

// An entry's first three bytes (fewer at its NUL), upper-cased: all that
// equal3() looks at.
void upper3(const char* entry, char out[4]) {
  int i = 0;
  if (entry != nullptr) {
    for (; i < 3 && entry[i] != '\0'; ++i) out[i] = upper_ascii(entry[i]);
  }
  out[i] = '\0';
}

int first_equal(const char* name, const char* const* entries, int count) {
  for (int i = 0; i < count; ++i) {
    char entry[4];
    upper3(entries[i], entry);
    if (equal3(entry, name)) return i + 1;
  }
  return 0;
}

}  // namespace

int first_match(int outcome, const char* file_name, const char* const* entries, int count,
                const FormatTable& table) {
  if (const char* name = outcome_name(outcome, table)) return first_equal(name, entries, count);
  if (outcome != kUnidentified) return 0;

  Token token = extension_token(file_name);
  if (!token.present) return 0;
  int format = find_format(token.text, table);
  if (format >= 0 && table.content_only[format] != 0) return 0;
  return first_equal(token.text, entries, count);
}

}  // namespace tolve
