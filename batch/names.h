// Where the names come from (standard input, a list file, or the command
// line) and the chunks they travel in: a fixed number of names at most,
// in storage of a fixed size, each with its result once identified.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include "batch/bytes.h"
#include "tolve/tolve.h"

namespace tolve::batch {

// The longest name a file can have is one byte shorter: a name of this
// many bytes or more is refused by the system (ENAMETOOLONG) whatever it
// holds, so only its first kMaxName bytes are kept and the rest is skipped.
constexpr std::size_t kMaxName = PATH_MAX;

struct Item {
  std::size_t offset;  // of the name in Chunk::arena (NUL-terminated there)
  std::size_t length;  // bytes of the name kept, its terminating NUL not counted
  bool too_long;       // the name went on beyond the kMaxName bytes kept
  int code;            // tolve's exit code for the name and the list
  tolve_result result;
  tolve_explanation explained;  // when the records need it: result's explanation
};

struct Chunk {
  static constexpr std::size_t kMaxItems = 64;
  static constexpr std::size_t kMaxArena = std::size_t{16} * 1024;  // full from this size on
  // Room for a last name of kMaxName bytes and its NUL beyond kMaxArena.
  static constexpr std::size_t kArenaSize = kMaxArena + kMaxName + 1;
  // The memory of a chunk's records: taken with the chunk, before any
  // thread starts, and what they keep of it once written.
  static constexpr std::size_t kRecordsReserved = std::size_t{8} * 1024;
  static constexpr std::size_t kRecordsKept = std::size_t{16} * 1024;

  char arena[kArenaSize];  // the names, each followed by a NUL
  std::size_t arena_used = 0;
  Item items[kMaxItems];
  std::size_t count = 0;
  Bytes records;              // the chunk's records, formatted by its worker
  std::size_t formatted = 0;  // the items whose records `records` holds

  void clear() {
    arena_used = 0;
    count = 0;
    records.clear();
    records.trim(kRecordsKept);
    formatted = 0;
  }
  bool full() const { return count >= kMaxItems || arena_used >= kMaxArena; }
  const char* name(const Item& item) const { return arena + item.offset; }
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
  // `interrupted` is called when a read is interrupted by a signal, and,
  // when `wake_fd` is open, before every read: the source first waits until
  // `fd` or `wake_fd` can be read, so that a signal whose handler writes to
  // `wake_fd` ends the wait even when it comes just before the read.
  Source(int fd, char separator, void (*interrupted)(), int wake_fd = -1);
  // Names given on the command line.
  Source(char* const* names, std::size_t count);

  // Adds names to `chunk` until it is full or holds `most` names, the
  // input is used up or reading would be next and the chunk already holds
  // a name.  A name too long for any file is added as soon as kMaxName of
  // its bytes are read.
  Fill fill(Chunk& chunk, std::size_t most = Chunk::kMaxItems);
  int error() const { return error_; }

 private:
  static constexpr std::size_t kReadSize = std::size_t{64} * 1024;

  bool take_buffered(Chunk& chunk);
  void add(Chunk& chunk, const char* tail, std::size_t tail_length, bool too_long);
  bool refill();

  int fd_ = -1;
  char separator_ = '\n';
  void (*interrupted_)() = nullptr;
  int wake_fd_ = -1;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool end_ = false;
  int error_ = 0;
  bool skipping_ = false;  // in the rest of a name too long to keep
  std::size_t pending_ = 0;
  char start_[kMaxName];  // the start of a name that the buffer's end cut
  char buffer_[kReadSize];
  char* const* names_ = nullptr;
  std::size_t name_count_ = 0;
  std::size_t next_name_ = 0;
};

}  // namespace tolve::batch
