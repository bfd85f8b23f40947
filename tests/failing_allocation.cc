// Links in place of the real allocation: every allocation fails, so that a
// test can see how the program ends when the disk buffer cannot be had.
#include "platform/process.h"

namespace tolve::plat {

void* allocate(std::size_t) { return nullptr; }

}  // namespace tolve::plat
