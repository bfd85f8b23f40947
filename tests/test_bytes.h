// Helpers for writing file contents in tests.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tolve::test {

inline std::vector<std::uint8_t> bytes(std::string_view s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

// `head` followed by `fill` up to `size` bytes.
inline std::vector<std::uint8_t> padded(std::string_view head, std::size_t size,
                                        std::uint8_t fill = 0) {
  std::vector<std::uint8_t> v(size > head.size() ? size : head.size(), fill);
  for (std::size_t i = 0; i < head.size(); ++i) v[i] = static_cast<std::uint8_t>(head[i]);
  return v;
}

// Writes `text` at `offset`, growing the file as needed.
inline void put(std::vector<std::uint8_t>& v, std::size_t offset, std::string_view text) {
  if (v.size() < offset + text.size()) v.resize(offset + text.size(), 0);
  for (std::size_t i = 0; i < text.size(); ++i) v[offset + i] = static_cast<std::uint8_t>(text[i]);
}

}  // namespace tolve::test
