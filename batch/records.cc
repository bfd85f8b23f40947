#include "batch/records.h"

#include <cerrno>
#include <cstring>

#include "platform/terminal.h"

namespace tolve::batch {
namespace {

template <typename Out>
void append_number(Out& out, std::size_t value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out.push_back(digits[--n]);
}

// Length of the well-formed UTF-8 sequence at s[0..n), or 0 when the
// bytes there are not one (overlong forms, surrogates and code points
// above U+10FFFF are not).
std::size_t utf8_sequence(const unsigned char* s, std::size_t n) {
  unsigned char b = s[0];
  if (b < 0x80) return 1;
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && s[i] >= lo && s[i] <= hi;
  };
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if (b == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (b >= 0xE1 && b <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b >= 0xF1 && b <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// A JSON string of the name: control characters, quote and backslash
// escaped, every byte that is not part of well-formed UTF-8 replaced by
// U+FFFD.  Returns false when a byte was replaced.
// `terminal`: the string goes to a terminal, where DEL, which JSON leaves
// as it is, is written as \u007f too, so that every control byte shows.
bool append_json_string(Bytes& out, const char* name, std::size_t length, bool terminal = false) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* s = reinterpret_cast<const unsigned char*>(name);
  bool exact = true;
  out.push_back('"');
  for (std::size_t i = 0; i < length;) {
    unsigned char c = s[i];
    if (c >= 0x80) {
      std::size_t k = utf8_sequence(s + i, length - i);
      if (k == 0) {
        out.append("\xEF\xBF\xBD");
        exact = false;
        ++i;
      } else {
        out.append(name + i, k);
        i += k;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        if (c < 0x20 || (terminal && c == 0x7F)) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return exact;
}

void append_base64(Bytes& out, const char* data, std::size_t length) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* s = reinterpret_cast<const unsigned char*>(data);
  std::size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    unsigned v = (s[i] << 16) | (s[i + 1] << 8) | s[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (std::size_t rest = length - i; rest > 0) {
    unsigned v = s[i] << 16;
    if (rest == 2) v |= s[i + 1] << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
}

// An identified archive or image matches by its format's name alone, never
// by the file's name, so its code is the same for every file of that
// outcome: worked out once, before the run, for each outcome that names a
// format.  Only files of unidentified content are matched one by one.
struct OutcomeCodes {
  static constexpr int kOutcomes = 101;  // 0 to 100
  int code[kOutcomes];
};
OutcomeCodes outcome_codes;

// A static text as a JSON string, or null.
void append_text(Bytes& out, const char* text) {
  if (text == nullptr) {
    out.append("null");
    return;
  }
  append_json_string(out, text, std::strlen(text));
}

// The explanation's fields of a JSON record for a file that was read: mime,
// basis, name_agrees, suggested_extension and matched_by_name.  A file not
// read has none of them; its record gives the reason.
void append_explanation(Bytes& out, const Item& item) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (item.result.status != TOLVE_STATUS_READ) return;
  const tolve_explanation& x = item.explained;
  out.append(",\"mime\":");
  append_text(out, x.mime);
  out.append(",\"basis\":{\"rule\":");
  append_text(out, x.rule_name);
  if (x.container != nullptr) {
    out.append(",\"container\":");
    append_text(out, x.container);
    out.append(",\"carried_mime\":");
    append_text(out, x.carried_mime);
  }
  if (x.offset >= 0) {
    out.append(",\"offset\":");
    append_number(out, static_cast<std::size_t>(x.offset));
    out.append(",\"bytes\":\"");
    for (unsigned i = 0; i < x.length && i < sizeof x.bytes; ++i) {
      out.push_back(kHex[x.bytes[i] >> 4]);
      out.push_back(kHex[x.bytes[i] & 15]);
    }
    out.push_back('"');
  }
  if (x.rule == TOLVE_RULE_ARC_NAME || x.rule == TOLVE_RULE_PAK_TAIL) {
    out.append(",\"method\":");
    append_number(out, x.bytes[1]);
  }
  if (x.tail_offset >= 0) {
    out.append(",\"tail_offset\":");
    append_number(out, static_cast<std::size_t>(x.tail_offset));
  }
  out.append("},\"name_agrees\":");
  switch (x.name_agreement) {
    case TOLVE_NAME_AGREES: out.append("true"); break;
    case TOLVE_NAME_DISAGREES:
    case TOLVE_NAME_NO_EXTENSION: out.append("false"); break;
    default: out.append("null");
  }
  out.append(",\"suggested_extension\":");
  append_text(out, x.suggested_extension);
  out.append(matched_by_name(item) ? ",\"matched_by_name\":true" : ",\"matched_by_name\":false");
}

}  // namespace

void prepare_matching(const Options& options) {
  for (int outcome = 0; outcome < OutcomeCodes::kOutcomes; ++outcome) {
    const char* format = tolve_format_name(outcome);
    tolve_result r = {outcome, TOLVE_STATUS_READ, 0, format};
    outcome_codes.code[outcome] =
        format != nullptr ? tolve_match_result(&r, "", options.extensions, options.extension_count)
                          : -1;
  }
}

void identify_item(const Chunk& chunk, Item& item, const Options& options, unsigned char* buffer) {
  const char* name = chunk.name(item);
  if (item.too_long) {
    item.result =
        tolve_result{TOLVE_OUTCOME_NOT_OPENED, TOLVE_STATUS_MISSING, ENAMETOOLONG, nullptr};
    item.code = TOLVE_EXIT_MISSING;
    return;
  }
  if (!options.null_separated && std::memchr(name, '\0', item.length) != nullptr) {
    item.result =
        tolve_result{TOLVE_OUTCOME_NOT_OPENED, TOLVE_STATUS_MISSING, kNameHoldsNul, nullptr};
    item.code = TOLVE_EXIT_MISSING;
    return;
  }
  if (explains(options)) {
    item.explained.size = sizeof item.explained;
    tolve_explain(name, &item.explained);
    item.result = item.explained.result;
  } else {
    tolve_identify_with_buffer(name, buffer, TOLVE_SCAN_BUFFER_SIZE, &item.result);
  }
  int outcome = item.result.outcome;
  if (item.result.status == TOLVE_STATUS_READ && outcome >= 0 &&
      outcome < OutcomeCodes::kOutcomes && outcome_codes.code[outcome] >= 0) {
    item.code = outcome_codes.code[outcome];
    return;
  }
  if (options.only_content && item.result.status == TOLVE_STATUS_READ &&
      outcome == TOLVE_OUTCOME_UNIDENTIFIED) {
    item.code = TOLVE_EXIT_NO_MATCH;  // the content shows nothing; the name is not asked
    return;
  }
  item.code = tolve_match_result(&item.result, name, options.extensions, options.extension_count);
}

bool matched_by_name(const Item& item) {
  return item.result.status == TOLVE_STATUS_READ &&
         item.result.outcome == TOLVE_OUTCOME_UNIDENTIFIED && item.code != TOLVE_EXIT_NO_MATCH;
}

bool mismatched(const Item& item) {
  if (item.result.status != TOLVE_STATUS_READ) return false;
  int agreement = item.explained.name_agreement;
  return agreement == TOLVE_NAME_DISAGREES || agreement == TOLVE_NAME_NO_EXTENSION ||
         matched_by_name(item);
}

// The reasons of a file that opened and whose read then failed.
constexpr const char* kReadFailedIo = "read failed: input/output error";
constexpr const char* kReadFailed = "read failed";

const char* failure_reason(const tolve_result& r) {
  // Opened, then a read failed: that, rather than why an open fails.
  if (r.status == TOLVE_STATUS_READ_FAILED) return r.error == EIO ? kReadFailedIo : kReadFailed;
  switch (r.error) {
    case kNameHoldsNul: return "name holds a NUL byte";
    case ENOENT: return "no such file";
    case ENOTDIR: return "a directory in the name is not one";
    case ENAMETOOLONG: return "name too long";
    case ELOOP: return "too many symbolic links";
    case EACCES: return "permission denied";
    case EPERM: return "operation not permitted";
    case EISDIR: return "a directory";
    case ENODEV: return "not a regular file";
    case EWOULDBLOCK: return "locked";
    case EMFILE:
    case ENFILE: return "too many open files";
    case EIO: return "input/output error";
    default: {
      const char* text = strerrordesc_np(r.error);
      return text != nullptr ? text : "unknown error";
    }
  }
}

namespace {

// Whether a name must be written escaped: it holds a byte that could end
// a field or a record, or a backslash; towards a terminal also any other
// control byte, which could drive it.
bool needs_escape(unsigned char c, bool terminal) {
  return c == '\n' || c == '\t' || c == '\\' || (terminal && plat::is_control(c));
}

// A name in a plain record: as it is, or escaped.  Towards a terminal a
// control byte other than a newline or a tab shows as "\ooo".
void append_plain_name(Bytes& out, const char* name, std::size_t length, bool terminal) {
  const auto* s = reinterpret_cast<const unsigned char*>(name);
  std::size_t i = 0;
  while (i < length && !needs_escape(s[i], terminal)) ++i;
  if (i == length) {
    out.append(name, length);
    return;
  }
  out.push_back('\\');
  out.append(name, i);
  char shown[plat::kVisibleControlSize];
  for (; i < length; ++i) {
    switch (name[i]) {
      case '\n': out.append("\\n", 2); break;
      case '\t': out.append("\\t", 2); break;
      case '\\': out.append("\\\\", 2); break;
      default:
        if (terminal && plat::is_control(s[i])) {
          plat::visible_control(s[i], shown);
          out.append(shown, sizeof shown);
        } else {
          out.push_back(name[i]);
        }
    }
  }
}

}  // namespace

void append_record(Bytes& out, const Chunk& chunk, const Item& item, const Options& options) {
  if (options.mismatch && !mismatched(item)) return;
  const char* name = chunk.name(item);
  const char* format = item.result.format;
  if (!options.json) {
    // "CODE<TAB>FORMAT<TAB>" in one piece: a code has at most three digits,
    // a format name three letters.
    char head[16];
    std::size_t n = 0;
    unsigned code = static_cast<unsigned>(item.code) % 1000;
    if (code >= 100) head[n++] = static_cast<char>('0' + code / 100);
    if (code >= 10) head[n++] = static_cast<char>('0' + code / 10 % 10);
    head[n++] = static_cast<char>('0' + code % 10);
    head[n++] = '\t';
    if (format == nullptr) format = "-";
    for (std::size_t k = 0; k < 4 && format[k] != '\0'; ++k) head[n++] = format[k];
    head[n++] = '\t';
    out.append(head, n);
    if (options.terminal) {
      // For reading: escaped alike whatever ends the record.
      append_plain_name(out, name, item.length, true);
      out.push_back(options.null_separated ? '\0' : '\n');
    } else if (options.null_separated) {
      out.append(name, item.length);
      out.push_back('\0');
    } else {
      append_plain_name(out, name, item.length, false);
      out.push_back('\n');
    }
    return;
  }
  out.append("{\"name\":");
  bool exact = append_json_string(out, name, item.length, options.terminal);
  out.append(",\"code\":");
  append_number(out, static_cast<std::size_t>(item.code));
  out.append(",\"format\":");
  if (format != nullptr) {
    out.push_back('"');
    out.append(format);
    out.push_back('"');
  } else {
    out.append("null");
  }
  append_explanation(out, item);
  if (item.result.status != TOLVE_STATUS_READ) {
    out.append(",\"reason\":");
    const char* reason = failure_reason(item.result);
    append_json_string(out, reason, std::strlen(reason));
  }
  if (!exact) {
    out.append(",\"name_base64\":\"");
    append_base64(out, name, item.length);
    out.push_back('"');
  }
  out.append("}\n");
}

void Summary::count(int code, const char* label) {
  for (std::size_t i = 0; i < used_; ++i) {
    if (rows_[i].code == code && rows_[i].label == label) {
      ++rows_[i].n;
      return;
    }
  }
  if (used_ < kRows) {
    rows_[used_++] = Count{code, label, 1};
  } else {
    ++other_;
  }
}

void Summary::add(const Item& item) {
  ++names_;
  if (item.result.status != TOLVE_STATUS_READ) {
    ++failures_;
    count(item.code, failure_reason(item.result));
  } else {
    count(0, item.result.format);  // nullptr: nothing identified
  }
}

namespace {

// Text into a fixed buffer, cut at its end.
struct Text {
  char* out;
  std::size_t size;
  std::size_t used = 0;
  void append(const char* text, std::size_t n) {
    if (n > size - used) n = size - used;
    std::memcpy(out + used, text, n);
    used += n;
  }
  void append(const char* text) { append(text, std::strlen(text)); }
  void push_back(char c) { append(&c, 1); }
  void spaces(std::size_t n) {
    for (; n > 0; --n) push_back(' ');
  }
};

constexpr const char* kUnidentified = "unidentified";
constexpr const char* kOther = "other";

// A file that opened and could not be read was not "not opened": its
// reason says what failed.
const char* failure_prefix(int code, const char* label) {
  if (code == TOLVE_EXIT_MISSING) return "115 missing: ";
  return label == kReadFailedIo || label == kReadFailed ? "120 " : "120 not opened: ";
}

}  // namespace

std::size_t Summary::text(char* buffer, std::size_t size) const {
  Text out{buffer, size};
  out.append("tolve-batch: ");
  append_number(out, names_);
  out.append(names_ == 1 ? " name, " : " names, ");
  append_number(out, names_ - failures_);
  out.append(" read, ");
  append_number(out, failures_);
  out.append(" not read\n");
  // The counts stand in one column, two spaces after the longest label.
  std::size_t width = other_ > 0 ? std::strlen(kOther) : 0;
  for (std::size_t i = 0; i < used_; ++i) {
    const Count& c = rows_[i];
    std::size_t w = c.code == 0
                        ? std::strlen(c.label != nullptr ? c.label : kUnidentified)
                        : std::strlen(failure_prefix(c.code, c.label)) + std::strlen(c.label);
    if (w > width) width = w;
  }
  auto row = [&](const char* prefix, const char* label, std::size_t n) {
    out.append("  ");
    out.append(prefix);
    out.append(label);
    out.spaces(width + 2 - std::strlen(prefix) - std::strlen(label));
    append_number(out, n);
    out.push_back('\n');
  };
  // Formats first, in the order met, then the failures.
  for (std::size_t i = 0; i < used_; ++i) {
    if (rows_[i].code == 0)
      row("", rows_[i].label != nullptr ? rows_[i].label : kUnidentified, rows_[i].n);
  }
  for (std::size_t i = 0; i < used_; ++i) {
    if (rows_[i].code != 0)
      row(failure_prefix(rows_[i].code, rows_[i].label), rows_[i].label, rows_[i].n);
  }
  if (other_ > 0) row("", kOther, other_);
  out.append("tolve-batch: identified with ");
  append_number(out, threads_);
  out.append(threads_ == 1 ? " thread\n" : " threads\n");
  return out.used;
}

}  // namespace tolve::batch
