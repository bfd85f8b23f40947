#include "batch/names.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/process.h"

namespace tolve::batch {

Source::Source(int fd, char separator, void (*interrupted)(), int wake_fd)
    : fd_(fd), separator_(separator), interrupted_(interrupted), wake_fd_(wake_fd) {}

Source::Source(char* const* names, std::size_t count) : names_(names), name_count_(count) {}

// Adds the name made of the pending start and `tail`, of fewer than
// kMaxName bytes in all (kMaxName exactly when it is too long).
void Source::add(Chunk& chunk, const char* tail, std::size_t tail_length, bool too_long) {
  Item& item = chunk.items[chunk.count++];
  item = Item{};
  item.offset = chunk.arena_used;
  item.length = pending_ + tail_length;
  item.too_long = too_long;
  char* to = chunk.arena + chunk.arena_used;
  if (pending_ > 0) std::memcpy(to, start_, pending_);
  if (tail_length > 0) std::memcpy(to + pending_, tail, tail_length);
  to[item.length] = '\0';
  chunk.arena_used += item.length + 1;
  pending_ = 0;
}

// Takes the next name that the buffer holds whole, or the first kMaxName
// bytes of one too long to keep; keeps the start of a cut one.
bool Source::take_buffered(Chunk& chunk) {
  while (pos_ < len_) {
    const char* begin = buffer_ + pos_;
    const void* end = std::memchr(begin, separator_, len_ - pos_);
    const std::size_t n = end != nullptr
                              ? static_cast<std::size_t>(static_cast<const char*>(end) - begin)
                              : len_ - pos_;
    const std::size_t passed = end != nullptr ? n + 1 : n;
    if (skipping_) {
      pos_ += passed;
      skipping_ = end == nullptr;
      continue;
    }
    if (pending_ + n >= kMaxName) {
      add(chunk, begin, kMaxName - pending_, true);
      pos_ += passed;
      skipping_ = end == nullptr;
      return true;
    }
    if (end == nullptr) {
      std::memcpy(start_ + pending_, begin, n);
      pending_ += n;
      pos_ = len_;
      return false;
    }
    add(chunk, begin, n, false);
    pos_ += passed;
    return true;
  }
  return false;
}

bool Source::refill() {
  for (;;) {
    if (wake_fd_ >= 0) {
      // A failed wait leaves the read to tell what is wrong.
      (void)plat::wait_ready(fd_, plat::Ready::kToRead, wake_fd_);
      if (interrupted_ != nullptr) interrupted_();
    }
    ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
    if (n > 0) {
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) {
      end_ = true;
      return false;
    }
    if (errno == EINTR) {
      if (interrupted_ != nullptr) interrupted_();
      continue;
    }
    if ((errno == EAGAIN || errno == EWOULDBLOCK) &&
        plat::wait_ready(fd_, plat::Ready::kToRead, wake_fd_))
      continue;
    error_ = errno;
    end_ = true;
    return false;
  }
}

Fill Source::fill(Chunk& chunk, std::size_t most) {
  auto full = [&chunk, most] { return chunk.full() || chunk.count >= most; };
  if (fd_ < 0) {
    while (!full() && next_name_ < name_count_) {
      const char* name = names_[next_name_++];
      const std::size_t n = std::strlen(name);
      add(chunk, name, n < kMaxName ? n : kMaxName, n >= kMaxName);
    }
    return next_name_ < name_count_ ? Fill::kFull : Fill::kEnd;
  }
  for (;;) {
    while (!full() && take_buffered(chunk)) {
    }
    if (full()) return pos_ < len_ ? Fill::kFull : Fill::kDry;
    if (end_) break;
    if (chunk.count > 0) return Fill::kDry;
    if (!refill()) break;
  }
  // The input ended: a last name without its separator is still a name.
  // A name cut short by a read error is not one.
  if (pending_ > 0 && error_ == 0) add(chunk, "", 0, false);
  return error_ != 0 ? Fill::kError : Fill::kEnd;
}

}  // namespace tolve::batch
