// The file layer's sources that need no operating system (bytes in memory,
// a reader) through read(), seek() and close(), as identification uses
// them: what a read delivers at each position, where a seek may go, and
// how a failure is kept.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tolve {
namespace {

// An object of `size` bytes of which the reader holds only `held` (the
// byte at offset i is i % 251), delivering at most `chunk` bytes a call,
// and failing with `error` from call `fail_at` on (0: never).
struct Reader {
  std::uint64_t held;
  std::size_t chunk;
  int fail_at = 0;
  long error = -EIO;
  int calls = 0;
};

long read_at(void* context, std::uint64_t offset, void* buffer, std::size_t count) {
  Reader& r = *static_cast<Reader*>(context);
  if (++r.calls == r.fail_at || (r.fail_at > 0 && r.calls > r.fail_at)) return r.error;
  if (offset >= r.held) return 0;
  std::size_t n = count < r.chunk ? count : r.chunk;
  if (n > r.held - offset) n = static_cast<std::size_t>(r.held - offset);
  for (std::size_t i = 0; i < n; ++i) static_cast<std::uint8_t*>(buffer)[i] = (offset + i) % 251;
  return static_cast<long>(n);
}

TEST(FileLayer, AReadDeliversWhatAFileOfTheSizeDelivers) {
  Reader r = {100, 7};
  plat::File f = plat::from_reader(read_at, &r, 100);
  std::uint8_t buf[64];
  EXPECT_EQ(plat::read(f, buf, 16), 16) << "asked again until it has all";
  EXPECT_EQ(buf[15], 15);
  EXPECT_TRUE(plat::seek(f, -2, plat::Whence::kEnd));
  EXPECT_EQ(plat::read(f, buf, 64), 2) << "fewer at the end";
  EXPECT_EQ(buf[0], 98);
  EXPECT_EQ(plat::read(f, buf, 64), 0) << "nothing at the end";
  EXPECT_TRUE(plat::seek(f, 1000, plat::Whence::kStart)) << "past the end is allowed";
  EXPECT_EQ(plat::read(f, buf, 64), 0);
  EXPECT_TRUE(plat::seek(f, 90, plat::Whence::kStart));
  EXPECT_TRUE(plat::seek(f, -11, plat::Whence::kCurrent));
  EXPECT_EQ(plat::read(f, buf, 1), 1);
  EXPECT_EQ(buf[0], 79);
  EXPECT_EQ(f.error, 0);

  // A move before the start fails and leaves the position.
  EXPECT_FALSE(plat::seek(f, -81, plat::Whence::kCurrent));
  EXPECT_FALSE(plat::seek(f, -101, plat::Whence::kEnd));
  EXPECT_FALSE(plat::seek(f, -1, plat::Whence::kStart));
  EXPECT_EQ(plat::read(f, buf, 1), 1);
  EXPECT_EQ(buf[0], 80);
  EXPECT_TRUE(plat::seek(f, -100, plat::Whence::kEnd)) << "the start itself";
  EXPECT_EQ(plat::read(f, buf, 1), 1);
  EXPECT_EQ(buf[0], 0);
  EXPECT_FALSE(plat::seek(f, INT64_MAX, plat::Whence::kCurrent)) << "beyond any offset";
  EXPECT_TRUE(plat::seek(f, INT64_MAX, plat::Whence::kStart)) << "the last offset";
  EXPECT_EQ(plat::read(f, buf, 1), 0);
  EXPECT_FALSE(plat::seek(f, 1, plat::Whence::kCurrent)) << "one past the last offset";
  EXPECT_TRUE(plat::seek(f, 0, plat::Whence::kCurrent));
  plat::close(f);
  EXPECT_FALSE(plat::is_open(f));
  EXPECT_EQ(plat::read(f, buf, 1), -1) << "a closed file";
  EXPECT_EQ(f.error, EBADF);
}

// An object that ends before its size: what there is, then the end; the
// reader is never asked past the size.
TEST(FileLayer, AnObjectThatEndsEarly) {
  Reader r = {50, 1000};
  plat::File f = plat::from_reader(read_at, &r, 100);
  std::uint8_t buf[64];
  EXPECT_EQ(plat::read(f, buf, 64), 50);
  EXPECT_EQ(plat::read(f, buf, 64), 0);
  EXPECT_EQ(f.error, 0);
}

// The first failure's errno stays; a failed read leaves the position.
TEST(FileLayer, TheFirstFailureIsKept) {
  const plat::Run runs[] = {{0, 100}};
  for (bool clipped : {false, true}) {
    Reader r = {100, 1000, 2, -ENXIO};
    plat::File f = plat::from_reader(read_at, &r, 100);
    if (clipped) plat::clip_to(f, runs, 1);
    std::uint8_t buf[16];
    EXPECT_EQ(plat::read(f, buf, 16), 16);
    EXPECT_EQ(plat::read(f, buf, 16), -1);
    EXPECT_EQ(f.error, ENXIO);
    r.error = -EIO;
    EXPECT_EQ(plat::read(f, buf, 16), -1);
    EXPECT_EQ(f.error, ENXIO) << "the first failure's errno";
    r.fail_at = 0;  // the reader mends
    EXPECT_EQ(plat::read(f, buf, 16), 16);
    EXPECT_EQ(buf[0], 16) << "the failed reads moved the position";
  }
}

// Clipped to runs, a reader is asked for the bytes inside them only; a read
// still delivers the count a file of the size delivers, the rest as 0.
TEST(FileLayer, AReaderClippedToRuns) {
  Reader r = {100, 1000};
  plat::File f = plat::from_reader(read_at, &r, 100);
  const plat::Run runs[] = {{2, 3}, {10, 5}, {98, 1}, {99, 1}};
  plat::clip_to(f, runs, 3);  // the fourth is not one of them
  std::uint8_t buf[16];
  std::memset(buf, 0xEE, sizeof buf);
  EXPECT_EQ(plat::read(f, buf, 16), 16);
  const std::uint8_t want[16] = {0, 0, 2, 3, 4, 0, 0, 0, 0, 0, 10, 11, 12, 13, 14, 0};
  EXPECT_EQ(std::memcmp(buf, want, 16), 0);
  EXPECT_EQ(r.calls, 2) << "one call per run";
  EXPECT_EQ(plat::read(f, buf, 16), 16) << "nothing of a run: not asked";
  EXPECT_EQ(r.calls, 2);
  EXPECT_TRUE(plat::seek(f, -3, plat::Whence::kEnd));
  EXPECT_EQ(plat::read(f, buf, 16), 3);
  EXPECT_EQ(buf[1], 98);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[2], 0);
  EXPECT_EQ(r.calls, 3);

  // An object that ends inside a run, or where one begins, delivers what
  // came before its end, even with more runs in the same request.
  for (std::uint64_t held : {12, 10}) {
    Reader short_one = {held, 1000};
    plat::File g = plat::from_reader(read_at, &short_one, 100);
    plat::clip_to(g, runs, 3);
    std::uint8_t all[100];
    EXPECT_EQ(plat::read(g, all, 100), static_cast<long>(held));
    EXPECT_EQ(all[held - 1], held == 12 ? 11 : 0);
    EXPECT_EQ(plat::read(g, all, 100), 0);
    EXPECT_EQ(g.error, 0);
  }
}

// An object larger than any offset: its end is still where a seek from it
// counts.
TEST(FileLayer, AnObjectOfTheLargestSize) {
  Reader r = {100, 1000};
  plat::File f = plat::from_reader(read_at, &r, UINT64_MAX);
  EXPECT_TRUE(plat::seek(f, 0, plat::Whence::kEnd));
  EXPECT_TRUE(plat::seek(f, -2, plat::Whence::kEnd));
  EXPECT_EQ(f.position, UINT64_MAX - 2);
  EXPECT_FALSE(plat::seek(f, 1, plat::Whence::kEnd));
}

TEST(FileLayer, BytesInMemory) {
  const std::string text = "0123456789";
  plat::File f = plat::from_memory(text.data(), text.size());
  char buf[16] = {};
  EXPECT_TRUE(plat::seek(f, 4, plat::Whence::kStart));
  EXPECT_EQ(plat::read(f, buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), "456789");
  EXPECT_EQ(plat::read(f, buf, sizeof buf), 0);

  plat::File empty = plat::from_memory(nullptr, 0);
  EXPECT_EQ(plat::read(empty, buf, sizeof buf), 0);
  EXPECT_EQ(empty.error, 0);
  EXPECT_FALSE(plat::seek(empty, -2, plat::Whence::kEnd));

  plat::File invalid = plat::from_memory(nullptr, 5);
  EXPECT_EQ(plat::read(invalid, buf, sizeof buf), -1);
  EXPECT_EQ(invalid.error, EINVAL);
}

}  // namespace
}  // namespace tolve
