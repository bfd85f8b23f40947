// A byte buffer on the C heap whose growth may fail without ending the
// process: an append that does not fit leaves the buffer as it was and
// sets failed(), and every append after it is dropped until clear().
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace tolve::batch {

class Bytes {
 public:
  Bytes() = default;
  ~Bytes() { std::free(data_); }
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool failed() const { return failed_; }

  void clear() {
    size_ = 0;
    failed_ = false;
  }
  // Back to `size` bytes (not more than it holds), as when only those had
  // been appended.
  void cut(std::size_t size) {
    if (size < size_) size_ = size;
  }
  // Gives back the memory beyond `keep` bytes when it holds no more than
  // that: a buffer does not keep the size of its largest content.
  void trim(std::size_t keep) {
    if (capacity_ <= keep || size_ > keep) return;
    char* smaller = static_cast<char*>(std::realloc(data_, keep > 0 ? keep : 1));
    if (smaller == nullptr) return;
    data_ = smaller;
    capacity_ = keep;
  }

  // Room for `n` bytes in all; false when the memory cannot be had.
  bool reserve(std::size_t n) { return n <= capacity_ || grow(n - size_); }

  void append(const char* text, std::size_t n) {
    if (failed_ || (n > capacity_ - size_ && !grow(n))) return;
    if (n > 0) std::memcpy(data_ + size_, text, n);
    size_ += n;
  }
  void append(const char* text) { append(text, std::strlen(text)); }
  void push_back(char c) { append(&c, 1); }

 private:
  bool grow(std::size_t more) {
    std::size_t want = capacity_ > 0 ? capacity_ : 1024;
    while (want - size_ < more) {
      if (want > static_cast<std::size_t>(-1) / 2) {
        failed_ = true;
        return false;
      }
      want *= 2;
    }
    char* bigger = static_cast<char*>(std::realloc(data_, want));
    if (bigger == nullptr) {
      failed_ = true;
      return false;
    }
    data_ = bigger;
    capacity_ = want;
    return true;
  }

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool failed_ = false;
};

}  // namespace tolve::batch
