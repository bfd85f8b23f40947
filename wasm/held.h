// The bytes the module holds of one object: the ranges that the caller
// fetched, in the order the module asked for them, over an object of a
// known size.  Reads are served from these bytes alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolve::wasm {

// Reads `count` bytes at `offset` of the object into `out`.  Returns the
// number delivered (fewer only at the end of the object), or -1 when the
// bytes asked for are not all held.
long held_read_at(std::uint64_t offset, std::uint8_t* out, std::size_t count);

std::uint64_t held_size();

}  // namespace tolve::wasm
