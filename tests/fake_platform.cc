#include "tests/fake_platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/platform.h"

namespace tolve::fake {
namespace {

struct OpenFile {
  const FakeFile* file = nullptr;
  std::int64_t position = 0;
  int reads = 0;
};

std::uint64_t size_now(const OpenFile& h) {
  return h.reads > 0 && h.file->size_after_first_read != 0 ? h.file->size_after_first_read
                                                           : h.file->size;
}

std::map<std::string, FakeFile> files;
std::vector<OpenFile> handles;
Counts current;
bool alloc_fails = false;
std::string out_text;

OpenFile* handle(plat::File f) {
  if (f < 0 || static_cast<std::size_t>(f) >= handles.size() || handles[f].file == nullptr) {
    current.misuse = true;
    return nullptr;
  }
  return &handles[f];
}

}  // namespace

void reset() {
  files.clear();
  handles.clear();
  current = Counts{};
  alloc_fails = false;
  out_text.clear();
}

FakeFile& add_file(const std::string& path, std::vector<std::uint8_t> bytes, std::uint64_t size) {
  FakeFile& f = files[path];
  f = FakeFile{};
  f.size = size > bytes.size() ? size : bytes.size();
  f.bytes = std::move(bytes);
  return f;
}

const Counts& counts() { return current; }
bool allocation_fails() { return alloc_fails; }
void set_allocation_fails(bool fails) { alloc_fails = fails; }
const std::string& stdout_text() { return out_text; }

}  // namespace tolve::fake

namespace tolve::plat {

using fake::current;
using fake::files;
using fake::handles;

Found find_path(const char* path) {
  auto it = files.find(path);
  if (it == files.end()) return Found{PathKind::kMissing, ENOENT, kNoFile};
  return Found{PathKind::kRegular, 0, kNoFile};
}

File open_found(const char* path, Found& found, OpenFailure* why) {
  if (found.kind != PathKind::kRegular) {
    if (why != nullptr) *why = OpenFailure{found.kind == PathKind::kMissing, found.error};
    return kNoFile;
  }
  auto it = files.find(path);
  if (it == files.end() || !it->second.openable) {
    if (why != nullptr) *why = OpenFailure{it == files.end(), it == files.end() ? ENOENT : EACCES};
    return kNoFile;
  }
  ++current.opens;
  ++current.open_files;
  handles.push_back({&it->second, 0, 0});
  return static_cast<File>(handles.size() - 1);
}

File open_shared(const char* path, OpenFailure* why) {
  Found found = find_path(path);
  return open_found(path, found, why);
}

long read(File f, void* buf, std::size_t count) {
  fake::OpenFile* h = fake::handle(f);
  if (h == nullptr) return -1;
  ++current.reads;
  if (h->file->reads_fail) return -1;
  const std::uint64_t size = fake::size_now(*h);
  ++h->reads;
  const auto pos = static_cast<std::uint64_t>(h->position);
  if (pos >= size) return 0;
  std::uint64_t n = size - pos < count ? size - pos : count;
  auto* dst = static_cast<std::uint8_t*>(buf);
  const auto& bytes = h->file->bytes;
  for (std::uint64_t i = 0; i < n; ++i) {
    dst[i] = pos + i < bytes.size() ? bytes[pos + i] : 0;
  }
  h->position += static_cast<std::int64_t>(n);
  current.bytes_delivered += n;
  return static_cast<long>(n);
}

void seek(File f, std::int64_t distance, Whence whence) {
  fake::OpenFile* h = fake::handle(f);
  if (h == nullptr) return;
  ++current.seeks;
  std::int64_t base = whence == Whence::kStart     ? 0
                      : whence == Whence::kCurrent ? h->position
                                                   : static_cast<std::int64_t>(fake::size_now(*h));
  std::int64_t target = base + distance;
  if (target >= 0) h->position = target;  // a negative position fails
}

void close(File f) {
  fake::OpenFile* h = fake::handle(f);
  if (h == nullptr) return;
  ++current.closes;
  --current.open_files;
  h->file = nullptr;
}

void* allocate(std::size_t size) { return fake::alloc_fails ? nullptr : std::malloc(size); }

void write_stdout(const char* data, std::size_t size) { fake::out_text.append(data, size); }
bool write_all(int fd, const char* data, std::size_t size) {
  if (fd != 1) return false;
  fake::out_text.append(data, size);
  return true;
}
bool stdout_is_terminal() { return false; }
void ignore_output_signals() {}
void exit_process(int code) { std::_Exit(code); }

}  // namespace tolve::plat
