// Links in place of the real allocation in the sanitized build: the disk
// buffer comes with a block that nothing points to, so that a test sees the
// leak check run at the program's end and fail the run.
#include <cstdlib>

#include "platform/process.h"

namespace tolve::plat {

namespace {
void* volatile lost;
}  // namespace

void* allocate(std::size_t size) {
  lost = std::malloc(64);
  lost = nullptr;
  return std::malloc(size);
}

}  // namespace tolve::plat
