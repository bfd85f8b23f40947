#include "batch/names.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace tolve::batch {
namespace {

constexpr std::size_t kReadSize = std::size_t{64} * 1024;

}  // namespace

Source::Source(int fd, char separator) : fd_(fd), separator_(separator), buffer_(kReadSize) {}

Source::Source(char* const* names, std::size_t count) : names_(names), name_count_(count) {}

void Source::add(Chunk& chunk, const char* tail, std::size_t tail_length) {
  Item item = {};
  item.offset = chunk.arena.size();
  item.length = partial_.size() + tail_length;
  if (!partial_.empty()) {
    chunk.arena.append(partial_);
    partial_.clear();
  }
  chunk.arena.append(tail, tail_length);
  chunk.arena.push_back('\0');
  chunk.items.push_back(item);
}

// Takes the next name that the buffer holds whole; keeps the start of a
// cut one in partial_.
bool Source::take_buffered(Chunk& chunk) {
  if (pos_ >= len_) return false;
  const char* begin = buffer_.data() + pos_;
  const void* end = std::memchr(begin, separator_, len_ - pos_);
  if (end == nullptr) {
    partial_.append(begin, len_ - pos_);
    pos_ = len_;
    return false;
  }
  std::size_t n = static_cast<std::size_t>(static_cast<const char*>(end) - begin);
  add(chunk, begin, n);
  pos_ += n + 1;
  return true;
}

bool Source::refill() {
  for (;;) {
    ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n > 0) {
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) {
      end_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && plat::wait_ready(fd_, plat::Ready::kToRead))
      continue;
    error_ = errno;
    end_ = true;
    return false;
  }
}

Fill Source::fill(Chunk& chunk) {
  if (fd_ < 0) {
    while (!chunk.full() && next_name_ < name_count_) {
      const char* name = names_[next_name_++];
      add(chunk, name, std::strlen(name));
    }
    return next_name_ < name_count_ ? Fill::kFull : Fill::kEnd;
  }
  for (;;) {
    while (!chunk.full() && take_buffered(chunk)) {
    }
    if (chunk.full()) return pos_ < len_ ? Fill::kFull : Fill::kDry;
    if (end_) break;
    if (!chunk.items.empty()) return Fill::kDry;
    if (!refill()) break;
  }
  // The input ended: a last name without its separator is still a name.
  // A name cut short by a read error is not one.
  if (!partial_.empty() && error_ == 0) add(chunk, "", 0);
  return error_ != 0 ? Fill::kError : Fill::kEnd;
}

}  // namespace tolve::batch
