/*
 * Stands in for the platform's file calls with a table in memory. Opening a path appends an entry
 * that points at the stored file, and the entry's index becomes the descriptor. Reads, seeks, size
 * queries and closes look that index up through one checked function, and both kinds of read share
 * one delivery routine. The files, the open entries and the counters are globals, so a test resets
 * them before it adds its files.
 */
#include "tests/fake_platform.h"

#include <cerrno>
#include <cstring>
#include <map>

#include "platform/platform.h"

namespace tolve::fake {
namespace {

struct OpenFile {
  // Points into the map of files, whose nodes stay put as others are added; null marks a closed
  // entry.
  const FakeFile* file = nullptr;
  std::int64_t position = 0;
  int reads = 0;
};

// The later size applies once a read has got past the failure check, so a file can grow between
// two reads of the same open entry.
std::uint64_t size_now(const OpenFile& h) {
  return h.reads > 0 && h.file->size_after_first_read != 0 ? h.file->size_after_first_read
                                                           : h.file->size;
}

std::map<std::string, FakeFile> files;
std::vector<OpenFile> handles;
Counts current;

OpenFile* handle(int f) {
  if (f < 0 || static_cast<std::size_t>(f) >= handles.size() || handles[f].file == nullptr) {
    // A bad or closed descriptor leaves a lasting mark, so a test can detect it even if the caller
    // ignores the error.
    current.misuse = true;
    return nullptr;
  }
  return &handles[f];
}

}  // namespace

void reset() {
  files.clear();
  // The entries point into the map just cleared, so they must go with it.
  handles.clear();
  current = Counts{};
}

FakeFile& add_file(const std::string& path, std::vector<std::uint8_t> bytes, std::uint64_t size) {
  FakeFile& f = files[path];
  f = FakeFile{};
  // The size is never below the stored bytes: 3 bytes with size 0 give 3, with size 10 give 10. It
  // must be taken before the move empties the vector.
  f.size = size > bytes.size() ? size : bytes.size();
  f.bytes = std::move(bytes);
  return f;
}

const Counts& counts() { return current; }

}  // namespace tolve::fake

namespace tolve::plat {

using fake::current;
using fake::files;
using fake::handles;

Found find_path(const char* path) {
  if (files.count(path) == 0) return Found{PathKind::kMissing, ENOENT, -1};
  return Found{PathKind::kRegular, 0, -1};
}

File open_found(const char* path, Found& found, OpenFailure* why) {
  if (found.kind != PathKind::kRegular) {
    if (why != nullptr) *why = OpenFailure{found.kind == PathKind::kMissing, found.error};
    return File{};
  }
  auto it = files.find(path);
  if (it == files.end() || !it->second.openable) {
    // A file that exists but is not openable reports EACCES and is not counted as an open.
    if (why != nullptr) *why = OpenFailure{it == files.end(), it == files.end() ? ENOENT : EACCES};
    return File{};
  }
  ++current.opens;
  ++current.open_files;
  handles.push_back({&it->second, 0, 0});
  File f;
  f.kind = File::Kind::kPath;
  f.fd = static_cast<int>(handles.size() - 1);
  return f;
}

File open_shared(const char* path, OpenFailure* why) {
  Found found = find_path(path);
  return open_found(path, found, why);
}

namespace {

// What the open file delivers from `pos`: the bytes, or 0 past the end.
long deliver(fake::OpenFile& h, std::uint64_t pos, void* buf, std::size_t count) {
  ++current.reads;
  if (h.file->reads_fail) {
    errno = h.file->read_error;
    return -1;
  }
  // Taken before the read is counted, so the first read still sees the original size.
  const std::uint64_t size = fake::size_now(h);
  ++h.reads;
  if (pos >= size) return 0;
  std::uint64_t n = size - pos < count ? size - pos : count;
  auto* dst = static_cast<std::uint8_t*>(buf);
  const auto& bytes = h.file->bytes;
  for (std::uint64_t i = 0; i < n; ++i) {
    // With 3 bytes stored, size 10, position 2 and count 16, n is 8: one stored byte, then seven
    // zeros.
    dst[i] = pos + i < bytes.size() ? bytes[pos + i] : 0;
  }
  current.bytes_delivered += n;
  return static_cast<long>(n);
}

}  // namespace

namespace fd {

long read(int f, void* buf, std::size_t count) {
  fake::OpenFile* h = fake::handle(f);
  if (h == nullptr) {
    errno = EBADF;
    return -1;
  }
  const long n = deliver(*h, static_cast<std::uint64_t>(h->position), buf, count);
  // Only delivered bytes move the position; a failure or the end leaves it.
  if (n > 0) h->position += n;
  return n;
}

long pread(int f, void* buf, std::size_t count, std::uint64_t offset) {
  fake::OpenFile* h = fake::handle(f);
  if (h == nullptr) {
    errno = EBADF;
    return -1;
  }
  return deliver(*h, offset, buf, count);
}

bool seek(int f, std::int64_t distance, Whence whence) {
  fake::OpenFile* h = fake::handle(f);
  if (h == nullptr) return false;
  ++current.seeks;
  std::int64_t base = whence == Whence::kStart     ? 0
                      : whence == Whence::kCurrent ? h->position
                                                   : static_cast<std::int64_t>(fake::size_now(*h));
  std::int64_t target = base + distance;
  if (target < 0) return false;  // a negative position fails
  h->position = target;
  return true;
}

bool size(int f, std::uint64_t* size) {
  fake::OpenFile* h = fake::handle(f);
  if (h == nullptr) {
    errno = EBADF;
    return false;
  }
  *size = fake::size_now(*h);
  return true;
}

void close(int f) {
  fake::OpenFile* h = fake::handle(f);
  if (h == nullptr) return;
  ++current.closes;
  --current.open_files;
  // The slot is kept and not reused, so other descriptors stay valid and a second close counts as
  // misuse.
  h->file = nullptr;
}

}  // namespace fd
}  // namespace tolve::plat
