// The WebAssembly module of the JavaScript package (js/): the library's
// decision over the bytes of one object that the caller fetched, range by
// range, from wherever the object lives.  No file system, no imports: the
// caller asks which ranges the decision may read (tolve_wasm_ranges), puts
// their bytes one after the other into the data area, writes how many of
// each range's bytes it got into the delivered table, and identifies.
// The decision reads the data area as the C library's reader
// (tolve_identify_reader) reads a reader: a range delivered short is where
// the object ends for that read, so no byte past what this call delivered,
// nothing an earlier call left in the data area, is ever seen.
//
// Every call works on the module's static areas; a module instance serves
// one call at a time, which is how JavaScript calls it.
#include <cstdint>
#include <cstring>

#include "tolve/tolve.h"

#define TOLVE_WASM_EXPORT(name) extern "C" __attribute__((export_name(#name)))

namespace {

constexpr std::size_t kNameCapacity = 4096;
constexpr std::size_t kDataCapacity = 65536;
constexpr int kRangeCapacity = TOLVE_RANGES_MAX;
constexpr std::size_t kTextCapacity = 4096;
constexpr int kMatchCapacity = 256;

char name_area[kNameCapacity + 1];
std::uint8_t data_area[kDataCapacity];
char text_area[kTextCapacity + 1];
// Offset and length of each range, as 64-bit integers (BigUint64Array in
// JavaScript: offsets near the end of an object of 2^53 bytes or more are
// no doubles).
std::uint64_t range_table[kRangeCapacity][2];
// How many bytes of each range the caller delivered (from its start); set
// to 0 by tolve_wasm_ranges(), so that a range not written holds nothing.
double delivered_table[kRangeCapacity];
// Set to 1 by tolve_wasm_identify() for each range of which the decision
// asked for more bytes than were delivered: with none set, the decision
// is what the whole ranges would give, and a caller reading an object in
// order (a server that ignores Range) may stop there.
double wanted_more_table[kRangeCapacity];

// The object of the last tolve_wasm_ranges() call: its size and its
// ranges, whose bytes lie one after the other in data_area.
std::uint64_t held_size = 0;
tolve_range held[kRangeCapacity];
std::size_t held_count = 0;

// What the last tolve_wasm_identify() gave, as numbers for JavaScript
// (texts and the evidence's bytes as their addresses in the module's
// memory, absent texts as 0):
//   0 outcome   1 status   2 error   3 format   4 mime   5 carried_mime
//   6 container   7 rule   8 rule_name   9 offset   10 length   11 bytes
//   12 tail_offset   13 name_agreement   14 suggested_extension
constexpr int kFieldCount = 15;
double fields[kFieldCount];
tolve_explanation explanation;

double address(const void* p) { return static_cast<double>(reinterpret_cast<std::uintptr_t>(p)); }

// The name area as a NUL-terminated text, or nullptr for "no name".
const char* name_of(int length) {
  if (length < 0) return nullptr;
  std::size_t n = static_cast<std::size_t>(length) < kNameCapacity
                      ? static_cast<std::size_t>(length)
                      : kNameCapacity;
  name_area[n] = '\0';
  return name_area;
}

// How many bytes of held run i were delivered, at most its length.
std::uint64_t delivered_of(std::size_t i) {
  const double d = delivered_table[i];
  if (!(d > 0)) return 0;
  return d < static_cast<double>(held[i].length) ? static_cast<std::uint64_t>(d) : held[i].length;
}

// The reader over the data area: up to `count` of the bytes delivered from
// `offset` on, 0 past them (the object ended there).  The library asks
// only for bytes inside the runs.
long data_read_at(void*, std::uint64_t offset, void* buffer, std::size_t count) {
  for (std::size_t i = 0; i < held_count; ++i) {
    const tolve_range& r = held[i];
    if (offset < r.offset || offset - r.offset >= r.length) continue;
    const std::uint64_t at = offset - r.offset;
    const std::uint64_t have = delivered_of(i);
    if (have - (at < have ? at : have) < count) wanted_more_table[i] = 1;
    if (at >= have) return 0;
    const std::size_t n = have - at < count ? static_cast<std::size_t>(have - at) : count;
    std::memcpy(buffer, r.bytes + at, n);
    return static_cast<long>(n);
  }
  return 0;
}

}  // namespace

TOLVE_WASM_EXPORT(tolve_wasm_name_area) char* name_area_address() { return name_area; }
TOLVE_WASM_EXPORT(tolve_wasm_name_capacity) int name_capacity() { return kNameCapacity; }
TOLVE_WASM_EXPORT(tolve_wasm_data_area) std::uint8_t* data_area_address() { return data_area; }
TOLVE_WASM_EXPORT(tolve_wasm_text_area) char* text_area_address() { return text_area; }
TOLVE_WASM_EXPORT(tolve_wasm_text_capacity) int text_capacity() { return kTextCapacity; }
TOLVE_WASM_EXPORT(tolve_wasm_data_capacity) int data_capacity() { return kDataCapacity; }
TOLVE_WASM_EXPORT(tolve_wasm_range_table) std::uint64_t* range_table_address() {
  return &range_table[0][0];
}
TOLVE_WASM_EXPORT(tolve_wasm_range_capacity) int range_capacity() { return kRangeCapacity; }
TOLVE_WASM_EXPORT(tolve_wasm_delivered_table) double* delivered_table_address() {
  return delivered_table;
}
TOLVE_WASM_EXPORT(tolve_wasm_wanted_more_table) double* wanted_more_table_address() {
  return wanted_more_table;
}

// The ranges the decision may read in an object of `size` bytes (a BigInt
// in JavaScript) with the name in the name area (`name_length` bytes; -1: no name).  Returns their
// number, the range table holding them; the next tolve_wasm_identify()
// expects their bytes in this order in the data area.  -1 when they would
// not fit.
TOLVE_WASM_EXPORT(tolve_wasm_ranges) int ranges(std::uint64_t size, int name_length) {
  held_size = size;
  held_count = 0;
  for (double& d : delivered_table) d = 0;
  const std::size_t n = tolve_ranges(held_size, name_of(name_length), held, kRangeCapacity);
  if (n > static_cast<std::size_t>(kRangeCapacity)) return -1;
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (held[i].length > kDataCapacity - at) return -1;
    held[i].bytes = data_area + at;
    at += static_cast<std::size_t>(held[i].length);
    range_table[i][0] = held[i].offset;
    range_table[i][1] = held[i].length;
  }
  held_count = n;
  return static_cast<int>(n);
}

// Identifies the object of the last tolve_wasm_ranges() call from the
// bytes delivered into the data area (as many of each range as the
// delivered table says), under the name in the name area, into the
// fields, as tolve_explain_reader() does with a reader that delivers
// those bytes.  Returns the outcome code.
TOLVE_WASM_EXPORT(tolve_wasm_identify) int identify(int name_length) {
  explanation = tolve_explanation{};
  explanation.size = sizeof explanation;
  for (double& w : wanted_more_table) w = 0;
  const int outcome =
      tolve_explain_reader(data_read_at, nullptr, held_size, name_of(name_length), &explanation);
  const tolve_explanation& x = explanation;
  fields[0] = x.result.outcome;
  fields[1] = x.result.status;
  fields[2] = x.result.error;
  fields[3] = address(x.result.format);
  fields[4] = address(x.mime);
  fields[5] = address(x.carried_mime);
  fields[6] = address(x.container);
  fields[7] = x.rule;
  fields[8] = address(x.rule_name);
  fields[9] = static_cast<double>(x.offset);
  fields[10] = x.length;
  fields[11] = address(x.bytes);
  fields[12] = static_cast<double>(x.tail_offset);
  fields[13] = x.name_agreement;
  fields[14] = address(x.suggested_extension);
  return outcome;
}

TOLVE_WASM_EXPORT(tolve_wasm_fields) double* fields_address() { return fields; }
// The tail offset of the last tolve_wasm_identify() exactly (a BigInt in
// JavaScript; field 12 is its double, exact below 2^53); -1 for none.
TOLVE_WASM_EXPORT(tolve_wasm_tail_offset) std::int64_t tail_offset() {
  return explanation.tail_offset;
}
TOLVE_WASM_EXPORT(tolve_wasm_field_count) int field_count() { return kFieldCount; }

TOLVE_WASM_EXPORT(tolve_wasm_match_capacity) int match_capacity() { return kMatchCapacity; }

// The exit code that tolve gives for an object identified with `outcome`
// and `status`, under the name in the name area, for the `count`
// extensions in the text area, each ended by a NUL.  -1 when the texts do
// not fit.
TOLVE_WASM_EXPORT(tolve_wasm_match) int match(int outcome, int status, int name_length, int count) {
  const char* entries[kMatchCapacity];
  if (count < 0 || count > kMatchCapacity) return -1;
  text_area[kTextCapacity] = '\0';
  const char* p = text_area;
  for (int i = 0; i < count; ++i) {
    if (p >= text_area + kTextCapacity) return -1;
    entries[i] = p;
    p += std::strlen(p) + 1;
  }
  tolve_result result = {outcome, status, 0, tolve_format_name(outcome)};
  return tolve_match_result(&result, name_of(name_length), entries,
                            static_cast<std::size_t>(count));
}

TOLVE_WASM_EXPORT(tolve_wasm_format_name) const char* format_name(int outcome) {
  return tolve_format_name(outcome);
}
TOLVE_WASM_EXPORT(tolve_wasm_version) const char* version() { return tolve_version(); }
