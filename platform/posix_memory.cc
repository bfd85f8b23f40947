// The disk buffer's allocation, apart from the other services so that a
// test build can link a failing one in its place.
#include <cstdlib>

#include "platform/process.h"

namespace tolve::plat {

void* allocate(std::size_t size) { return std::malloc(size); }

}  // namespace tolve::plat
