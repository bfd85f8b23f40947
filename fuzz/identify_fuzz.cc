// libFuzzer target: identify_file() (header rules, tail byte, self-extractor
// scan, extension fallback), its explained form with the evidence checked
// against the file's bytes, and first_match() on one in-memory file, with
// the properties that hold whatever the input, both compared with a plain
// model of the whole decision (tests/decision_reference.cc), the
// self-extractor scan compared with a position-by-position model
// (tests/scan_reference.cc), and the same bytes through the C interface's
// other sources (memory, a reader, the ranges alone) compared with the
// named file.
//
// Input layout (bytes past the end of the input read as zero):
//   0      flags A  bits 0-1  name: 0 as given, 1 name + ".EXE", 2 name + ".exe",
//                             3 "SFX.EXE" + name (scanned unless it holds a "/")
//                   bits 2-3  size: 0 the content's length, 1 that + extra,
//                             2 40000 + extra (over the jump and the end),
//                             3 10 GiB + (extra + 1) MiB (sparse, reads as zero)
//                   bit 4     the content's second part lies at `offset`
//                   bit 5     the model comparison reads in blocks of `block`
//                             bytes instead of 8192
//                   bit 6     the name behind a directory with a dot, "V1.2/"
//   1      flags B  bits 0 and 1 both set: every read fails;
//                   bits 2 and 3 both set: the file cannot be opened;
//                   bit 4     the format table is varied by bytes 10 and 11;
//                   bit 5     content-only flag of format 8 (with bit 4)
//   2-3    extra    (16 bits, low byte first, as are the next three)
//   4-5    offset   where the content's second part starts
//   6-7    split    length of the content's first part
//   8-9    block    12 + block % 8181
//   10     table count (% 10)
//   11     content-only flags of formats 0 to 7
//   12     name length (% 64), then the name's bytes (a NUL ends the name)
//   then   entry count (% 9), then each entry: length (% 32) and its bytes
//   rest   the content: its first `split` bytes at offset 0, the rest after
//          them or, with bit 4, at `offset`
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "identify/evidence.h"
#include "identify/explain.h"
#include "identify/formats.h"
#include "identify/identify.h"
#include "identify/match.h"
#include "platform/platform.h"
#include "tests/decision_reference.h"
#include "tests/fake_platform.h"
#include "tests/reference_table.h"
#include "tests/scan_reference.h"
#include "tolve/tolve.h"

namespace {

using namespace tolve;

#define CHECK(cond)                                                                          \
  do {                                                                                       \
    if (!(cond)) {                                                                           \
      std::fprintf(stderr, "identify_fuzz: check failed at line %d: %s\n", __LINE__, #cond); \
      std::abort();                                                                          \
    }                                                                                        \
  } while (0)

constexpr std::size_t kDiskBufferSize = 8192;  // the program's disk buffer

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  unsigned u16() {
    unsigned lo = byte();
    return lo | (unsigned{byte()} << 8);
  }
  std::string text(std::size_t n) {
    std::string s;
    while (n-- > 0 && pos_ < size_) s.push_back(static_cast<char>(data_[pos_++]));
    return s;
  }
  std::span<const std::uint8_t> rest() { return {data_ + pos_, size_ - pos_}; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

bool valid_outcome(int outcome) {
  return outcome == kUnidentified || (outcome >= 0 && outcome < kMaxFormats) ||
         outcome == kGif87a || outcome == kGif89a || outcome == kJpg || outcome == kBmp ||
         outcome == kOpenFailed;
}

bool valid_scan_outcome(int outcome) {
  return outcome == -1 || outcome == 1 || outcome == 3 || outcome == 5 || outcome == 6 ||
         outcome == 7;
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// Whether the name reaches the scan: the three bytes after the first "."
// of its last component (after its last "/") are EXE in any letter case.
bool reaches_scan(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.find('.');
  if (dot == std::string::npos || name.size() < dot + 4) return false;
  return upper(name[dot + 1]) == 'E' && upper(name[dot + 2]) == 'X' && upper(name[dot + 3]) == 'E';
}

struct Case {
  std::string name;
  std::vector<std::string> entries;
  std::vector<std::uint8_t> content;
  std::uint64_t size;
  bool reads_fail;
  bool openable;
  test::ReferenceTable model_table;  // the model's, and as FormatTable the program's
  FormatTable table;
  std::size_t model_block;
};

Case decode(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  Case c;
  const unsigned a = in.byte();
  const unsigned b = in.byte();
  const unsigned extra = in.u16();
  const unsigned offset = in.u16();
  const unsigned split = in.u16();
  const unsigned block = in.u16();
  const unsigned table_count = in.byte();
  const unsigned content_only = in.byte();

  std::string raw = in.text(in.byte() % 64);
  raw = raw.c_str();  // a C string ends at its first NUL
  switch (a & 3) {
    case 0: c.name = raw; break;
    case 1: c.name = raw + ".EXE"; break;
    case 2: c.name = raw + ".exe"; break;
    default: c.name = "SFX.EXE" + raw; break;
  }
  if (a & 0x40) c.name = "V1.2/" + c.name;
  const unsigned entry_count = in.byte() % 9;
  for (unsigned i = 0; i < entry_count; ++i) {
    std::string e = in.text(in.byte() % 32);
    e = e.c_str();
    for (char& ch : e) ch = upper(ch);  // the driver upper-cases the list
    c.entries.push_back(e);
  }

  std::span<const std::uint8_t> rest = in.rest();
  std::size_t first = split < rest.size() ? split : rest.size();
  c.content.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(first));
  if (a & 0x10) c.content.resize(first > offset ? first : offset, 0);
  c.content.insert(c.content.end(), rest.begin() + static_cast<std::ptrdiff_t>(first), rest.end());

  switch ((a >> 2) & 3) {
    case 0: c.size = c.content.size(); break;
    case 1: c.size = c.content.size() + extra; break;
    case 2: c.size = 40000 + extra; break;
    default: c.size = (std::uint64_t{10} << 30) + ((std::uint64_t{extra} + 1) << 20); break;
  }
  if (c.size < c.content.size()) c.size = c.content.size();

  c.reads_fail = (b & 3) == 3;
  c.openable = (b & 0x0C) != 0x0C;
  c.model_table = test::kReferenceTable;
  if (b & 0x10) {
    c.model_table.count = static_cast<int>(table_count % 10);
    for (int i = 0; i < 8; ++i) c.model_table.content_only[i] = (content_only >> i) & 1;
    c.model_table.content_only[8] = (b >> 5) & 1;
  }
  c.table = test::program_table(c.model_table);
  c.model_block = (a & 0x20) ? 12 + block % 8181 : kDiskBufferSize;
  return c;
}

// A buffer whose bytes before any read are full of markers: bytes left
// from no read must never count.
std::vector<std::uint8_t> stale_buffer(std::size_t size) {
  static const char kStale[] = "PK\x03\x04\x14\x00"
                               "SQZ\x00\x00\x00\x00SFX"
                               "RSFX's SFXaRJsfX";
  std::vector<std::uint8_t> v(size);
  for (std::size_t i = 0; i < size; ++i)
    v[i] = static_cast<std::uint8_t>(kStale[i % (sizeof kStale - 1)]);
  return v;
}

tolve::fake::FakeFile& add(const Case& c, std::uint64_t size) {
  fake::FakeFile& f = fake::add_file(c.name, c.content, size);
  f.reads_fail = c.reads_fail;
  f.openable = c.openable;
  return f;
}

// The file's byte at `offset`: its content, zero past it.
std::uint8_t byte_of(const Case& c, std::uint64_t offset) {
  return offset < c.content.size() ? c.content[offset] : 0;
}

// identify_file_explained() on the same file: the same outcome from the
// same reads, and evidence that the file bears out.
void check_evidence(const Case& c, int outcome, const fake::Counts& plain) {
  fake::reset();
  add(c, c.size);
  std::vector<std::uint8_t> disk = stale_buffer(kDiskBufferSize);
  Evidence e;
  const int explained = identify_file_explained(c.name.c_str(), disk, &e, c.table);
  const fake::Counts n = fake::counts();
  CHECK(explained == outcome);
  CHECK(n.reads == plain.reads && n.seeks == plain.seeks);
  CHECK(n.bytes_delivered == plain.bytes_delivered && n.open_files == 0);
  CHECK(static_cast<int>(e.rule) >= 0 && static_cast<int>(e.rule) < kRuleCount);
  CHECK((e.rule == Rule::kNone) == (outcome == kUnidentified || outcome == kOpenFailed));
  CHECK((e.offset >= 0) == (e.rule != Rule::kNone && e.rule != Rule::kExtension));
  CHECK(e.length <= kEvidenceBytes);
  if (e.offset >= 0) {
    CHECK(e.length > 0);
    CHECK(static_cast<std::uint64_t>(e.offset) + e.length <= c.size);
    for (std::size_t i = 0; i < e.length; ++i) CHECK(e.bytes[i] == byte_of(c, e.offset + i));
    CHECK(!found_by_scan(e.rule) || reaches_scan(c.name));
  }
  CHECK((e.tail_offset >= 0) == (e.rule == Rule::kPakTail));
  if (e.tail_offset >= 0) {
    CHECK(static_cast<std::uint64_t>(e.tail_offset) + 2 == c.size);
    CHECK(byte_of(c, static_cast<std::uint64_t>(e.tail_offset)) == 0xFE);
  }
  if (outcome != kOpenFailed) {
    const Explained x = explain(outcome, e, c.name);
    CHECK((x.media == nullptr) == (outcome_name(outcome) == nullptr));
    CHECK((x.carried != nullptr) == found_by_scan(e.rule));
  }
}

// identify_file() as the program calls it, then first_match() on its outcome.
void check_identify(const Case& c) {
  fake::reset();
  add(c, c.size);
  std::vector<std::uint8_t> disk = stale_buffer(kDiskBufferSize);
  const int outcome = identify_file(c.name.c_str(), disk, c.table);
  const fake::Counts n = fake::counts();

  CHECK(valid_outcome(outcome));
  CHECK(!n.misuse);
  CHECK(n.open_files == 0);
  if (!c.openable) {
    CHECK(outcome == kOpenFailed);
    CHECK(n.opens == 0 && n.reads == 0 && n.closes == 0);
  } else {
    CHECK(outcome != kOpenFailed);
    CHECK(n.opens == 1 && n.closes == 1);
    // The header read, the tail byte of the ARC family (first byte 1A), and
    // at most five scan reads behind an .EXE name.
    const bool tail = !c.content.empty() && c.content[0] == 0x1A;
    const bool scan = reaches_scan(c.name);
    CHECK(n.reads >= 1);
    CHECK(n.reads <= 1 + (tail ? 1 : 0) + (scan ? 5 : 0));
    CHECK(n.reads <= 7);
    CHECK(n.bytes_delivered <= 16 + 1 + 5 * kDiskBufferSize);
  }

  // The model on the same file: the same outcome from the same reads.
  fake::reset();
  add(c, c.size);
  const int modelled = test::reference_identify(c.name.c_str(), c.model_table);
  const fake::Counts m = fake::counts();
  if (modelled != outcome) {
    std::fprintf(stderr, "identify_fuzz: identify_file gives %d, model %d (name '%s')\n", outcome,
                 modelled, c.name.c_str());
    std::abort();
  }
  CHECK(m.reads == n.reads && m.seeks == n.seeks && m.bytes_delivered == n.bytes_delivered);
  CHECK(m.opens == n.opens && m.closes == n.closes);

  check_evidence(c, outcome, n);

  std::vector<char*> entries;
  for (const std::string& e : c.entries) entries.push_back(const_cast<char*>(e.c_str()));
  const int count = static_cast<int>(entries.size());
  const std::size_t position =
      first_match(outcome, c.name.c_str(), entries.data(), entries.size(), c.table);
  CHECK(position <= entries.size());
  const int modelled_position =
      test::reference_first_match(outcome, c.name.c_str(), entries.data(), count, c.model_table);
  CHECK(modelled_position >= 0 && position == static_cast<std::size_t>(modelled_position));
  CHECK(exit_code_of_position(position) == test::reference_exit_code(modelled_position));
  const Token token = extension_token(c.name.c_str());
  const test::ReferenceToken model_token = test::reference_extension_token(c.name.c_str());
  CHECK(token.present == model_token.present);
  CHECK(!token.present || model_token.text.compare(0, 3, token.text) == 0);
  const char* name = outcome_name(outcome, c.table);
  const char* model_name = test::reference_outcome_name(outcome, c.model_table);
  CHECK((name == nullptr) == (model_name == nullptr));
  CHECK(name == nullptr || std::strcmp(name, model_name) == 0);
  if (position > 0) {
    if (const char* name = outcome_name(outcome, c.table)) {
      CHECK(equal3(entries[position - 1], name));
    } else {
      CHECK(outcome == kUnidentified);
    }
  }
}

// The scan and the model on the same open file.
void check_scan_against_model(const Case& c) {
  if (!c.openable) return;
  // The model costs one step per examined position: with small blocks the
  // file is cut so that it takes at most 4096 blocks.
  std::uint64_t size = c.size;
  if (c.model_block != kDiskBufferSize) {
    const std::uint64_t cap = 4096 * (c.model_block - 11);
    if (size > cap) size = cap;
  }
  Case cut = c;
  if (cut.content.size() > size) cut.content.resize(size);

  fake::reset();
  add(cut, size);
  plat::File file = plat::open_shared(cut.name.c_str());
  CHECK(plat::is_open(file));

  std::vector<std::uint8_t> block = stale_buffer(c.model_block);
  const int reads_before = fake::counts().reads;
  const int scanned = scan_self_extractor(file, block);
  const int scan_reads = fake::counts().reads - reads_before;
  CHECK(valid_scan_outcome(scanned));
  if (c.model_block == kDiskBufferSize) CHECK(scan_reads <= 5);

  std::vector<std::uint8_t> model_block(c.model_block);
  const int modelled = test::reference_scan(file, model_block.data(), model_block.size());
  if (scanned != modelled) {
    std::fprintf(
        stderr,
        "identify_fuzz: scan gives %d, model %d (size %llu, block %zu, %zu content bytes)\n",
        scanned, modelled, static_cast<unsigned long long>(size), c.model_block,
        cut.content.size());
    std::abort();
  }
  plat::close(file);
  CHECK(!fake::counts().misuse);
  CHECK(fake::counts().open_files == 0);
}

// The object of a case as a reader sees it: the content, then zeros up to
// the size, handed out at most `chunk` bytes per call; or failing.
struct Object {
  const Case* c;
  std::size_t chunk;
  int calls = 0;
};

long object_read_at(void* context, std::uint64_t offset, void* buffer, std::size_t count) {
  Object& o = *static_cast<Object*>(context);
  ++o.calls;
  CHECK(offset < o.c->size && count <= o.c->size - offset);  // never past the size
  if (o.c->reads_fail) return -EIO;
  const std::size_t n = count < o.chunk ? count : o.chunk;
  auto* dst = static_cast<std::uint8_t*>(buffer);
  for (std::size_t i = 0; i < n; ++i) {
    dst[i] = offset + i < o.c->content.size() ? o.c->content[offset + i] : 0;
  }
  return static_cast<long>(n);
}

std::vector<std::uint8_t> object_bytes(const Case& c, std::uint64_t offset, std::uint64_t length) {
  std::vector<std::uint8_t> v(length, 0);
  for (std::uint64_t i = 0; i < length && offset + i < c.content.size(); ++i) {
    v[i] = c.content[offset + i];
  }
  return v;
}

bool same_result(const tolve_result& a, const tolve_result& b) {
  return a.outcome == b.outcome && a.status == b.status && a.error == b.error &&
         a.format == b.format;
}

// Bytes in memory, a reader and the ranges alone against the named file
// holding the same bytes, read without failure, under the same name.
void check_sources(const Case& c, unsigned chunk_seed) {
  fake::reset();
  fake::add_file(c.name, c.content, c.size);
  tolve_result want;
  tolve_identify(c.name.c_str(), &want);
  CHECK(want.status == TOLVE_STATUS_READ);

  Object o = {&c, 1 + chunk_seed % 9000};
  tolve_result got;
  tolve_identify_reader(object_read_at, &o, c.size, c.name.c_str(), &got);
  CHECK(o.calls <= 7 * 9000);
  if (c.reads_fail && c.size > 0) {
    CHECK(got.outcome == kOpenFailed && got.status == TOLVE_STATUS_READ_FAILED &&
          got.error == EIO && got.format == nullptr);
    return;
  }
  CHECK(same_result(got, want));

  if (c.size <= (1u << 20)) {
    const std::vector<std::uint8_t> whole = object_bytes(c, 0, c.size);
    tolve_identify_memory(whole.data(), whole.size(), c.name.c_str(), &got);
    CHECK(same_result(got, want));
  }

  tolve_range runs[TOLVE_RANGES_MAX];
  const std::size_t n = tolve_ranges(c.size, c.name.c_str(), runs, TOLVE_RANGES_MAX);
  CHECK(n <= TOLVE_RANGES_MAX);
  std::vector<std::uint8_t> held[TOLVE_RANGES_MAX];
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    CHECK(runs[i].length > 0 && runs[i].offset + runs[i].length <= c.size);
    CHECK(i == 0 || runs[i].offset > runs[i - 1].offset + runs[i - 1].length);
    total += runs[i].length;
    held[i] = object_bytes(c, runs[i].offset, runs[i].length);
    runs[i].bytes = held[i].data();
  }
  CHECK(total <= 20030 + 2021 + 1);
  tolve_identify_ranges(c.size, c.name.c_str(), runs, n, &got);
  CHECK(same_result(got, want));
  if (n > 0) {
    // Without one of them, nothing is decided.
    const std::size_t left_out = chunk_seed % n;
    runs[left_out].bytes = nullptr;
    tolve_identify_ranges(c.size, c.name.c_str(), runs, n, &got);
    CHECK(got.status == TOLVE_STATUS_READ_FAILED && got.error == ENODATA);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Case c = decode(data, size);
  check_identify(c);
  check_scan_against_model(c);
  check_sources(c, size > 2 ? data[2] | (unsigned{data[size - 1]} << 8) : 0);
  return 0;
}
