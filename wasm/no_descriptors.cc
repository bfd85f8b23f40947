// The file layer's descriptor services in the WebAssembly module, which
// has no file system: there is no descriptor to read, so each service fails
// as POSIX does on a descriptor that is not open.  The module's objects come
// in memory and through readers (wasm/module.cc), never by descriptor.
#include <cerrno>

#include "platform/platform.h"

namespace tolve::plat::fd {

long read(int, void*, std::size_t) {
  errno = EBADF;
  return -1;
}

long pread(int, void*, std::size_t, std::uint64_t) {
  errno = EBADF;
  return -1;
}

bool seek(int, std::int64_t, Whence) {
  errno = EBADF;
  return false;
}

bool size(int, std::uint64_t*) {
  errno = EBADF;
  return false;
}

void close(int) {}

}  // namespace tolve::plat::fd
