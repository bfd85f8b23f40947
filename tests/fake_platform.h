// An in-memory file layer: named files held in memory, with counts of
// every operation, so that identification can be tested without a disk.
// Its descriptors are indexes of its own table of open files; reads at an
// offset (a descriptor source) leave an open file's position as it is.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace tolve::fake {

struct FakeFile {
  std::vector<std::uint8_t> bytes;
  // The file's size; bytes past `bytes` read as zero, so a huge sparse file
  // costs nothing.
  std::uint64_t size = 0;
  bool openable = true;  // false: exists but cannot be opened
  bool reads_fail = false;
  int read_error = EIO;  // the errno of a failed read
  // When not 0, the size from the second read of an open file on: a file
  // that another process appends to while it is read.
  std::uint64_t size_after_first_read = 0;
};

struct Counts {
  int opens = 0;
  int reads = 0;
  int seeks = 0;
  int closes = 0;
  std::uint64_t bytes_delivered = 0;
  int open_files = 0;   // opened and not yet closed
  bool misuse = false;  // an operation on a file that is not open
};

void reset();
// Adds or replaces a file; size defaults to the number of bytes.
FakeFile& add_file(const std::string& path, std::vector<std::uint8_t> bytes,
                   std::uint64_t size = 0);
const Counts& counts();

}  // namespace tolve::fake
