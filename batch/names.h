// Where the names come from (standard input, a list file, or the command
// line) and the chunks they travel in: a fixed number of names at most,
// each kept whole, with its result once identified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tolve/tolve.h"

namespace tolve::batch {

struct Item {
  std::size_t offset;  // of the name in Chunk::arena (NUL-terminated there)
  std::size_t length;  // bytes of the name, its terminating NUL not counted
  int code;            // tolve's exit code for the name and the list
  tolve_result result;
  tolve_explanation explained;  // when the records need it: result's explanation
};

struct Chunk {
  static constexpr std::size_t kMaxItems = 64;
  static constexpr std::size_t kMaxArena = std::size_t{64} * 1024;  // more only for one long name

  std::string arena;  // the names, each followed by a NUL
  std::vector<Item> items;
  std::string records;  // the chunk's records, formatted by its worker
  bool done = false;    // identified and formatted (guarded by the window's lock)

  void clear() {
    arena.clear();
    items.clear();
    records.clear();
    done = false;
  }
  bool full() const { return items.size() >= kMaxItems || arena.size() >= kMaxArena; }
  const char* name(const Item& item) const { return arena.data() + item.offset; }
};

// What a fill() stopped at.
enum class Fill {
  kFull,   // the chunk is full; more names are at hand
  kDry,    // every name at hand is taken: the next fill() waits for input
  kEnd,    // the input ended; the chunk holds the last names, if any
  kError,  // reading failed (Source::error); the chunk holds the names before
};

class Source {
 public:
  // Names read from descriptor `fd`, ended by `separator` ('\n' or '\0').
  Source(int fd, char separator);
  // Names given on the command line.
  Source(char* const* names, std::size_t count);

  // Adds names to `chunk` until it is full, the input is used up or
  // reading would be next and the chunk already holds a name.
  Fill fill(Chunk& chunk);
  int error() const { return error_; }

 private:
  bool take_buffered(Chunk& chunk);
  void add(Chunk& chunk, const char* tail, std::size_t tail_length);
  bool refill();

  int fd_ = -1;
  char separator_ = '\n';
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool end_ = false;
  int error_ = 0;
  std::string partial_;  // the start of a name that the buffer's end cut
  char* const* names_ = nullptr;
  std::size_t name_count_ = 0;
  std::size_t next_name_ = 0;
};

}  // namespace tolve::batch
