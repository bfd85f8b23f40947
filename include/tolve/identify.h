// TOLVE's identification for C++: the format of one file, decided from its
// content alone, exactly as the tolve program decides it.  A thin inline
// layer over the C interface <tolve/tolve.h>, which holds the whole
// decision; this header adds no symbol of its own to the library.
//
//   #include <tolve/identify.h>
//
//   tolve::Identification id = tolve::identify_path("upload.bin");
//   if (id.format != nullptr) std::printf("%s\n", id.format);  // "ZIP", "GIF", ...
//   else if (id.status == tolve::kStatusMissing) ...            // id.error: ENOENT, ...
//
// CMake:  find_package(tolve REQUIRED)
//         target_link_libraries(app PRIVATE tolve::identify)   (static)
//         target_link_libraries(app PRIVATE tolve::shared)     (libtolve.so.1)
//
// The library is POSIX only.  Nothing in it throws; it writes nothing to
// the file, to standard output or anywhere else.  This header needs C++11
// or later and pulls in nothing but <cstddef>, <cstdint> and <tolve/tolve.h>.
#ifndef TOLVE_IDENTIFY_H
#define TOLVE_IDENTIFY_H

#include <cstddef>
#include <cstdint>

#include "tolve/tolve.h"

namespace tolve {

// Values of Identification::outcome.
//
//   0 to 8   an archive: ARC, ARJ, HYP, LZH, PAK, RAR, SQZ, ZIP, ZOO, in this
//            order (a self-extracting .EXE gives the archive it holds)
//   87, 89   a GIF image, version 87a or 89a
//   99       a JPG image
//   100      a BMP image
//   -1       the file was read but its format is none of these
//   200      the file was not read: it does not exist, is not a regular
//            file, cannot be opened for reading, or is locked
constexpr int kOutcomeUnidentified = TOLVE_OUTCOME_UNIDENTIFIED;
constexpr int kOutcomeGif87a = TOLVE_OUTCOME_GIF87A;
constexpr int kOutcomeGif89a = TOLVE_OUTCOME_GIF89A;
constexpr int kOutcomeJpg = TOLVE_OUTCOME_JPG;
constexpr int kOutcomeBmp = TOLVE_OUTCOME_BMP;
constexpr int kOutcomeNotOpened = TOLVE_OUTCOME_NOT_OPENED;

// Values of Identification::status, those of tolve_result.status.  More
// may be added: any status other than kStatusRead means the file was not
// read, and its outcome is kOutcomeNotOpened.
constexpr int kStatusRead = TOLVE_STATUS_READ;               // opened and read
constexpr int kStatusMissing = TOLVE_STATUS_MISSING;         // the name reaches nothing
constexpr int kStatusNotOpened = TOLVE_STATUS_NOT_OPENED;    // it exists but was not opened
constexpr int kStatusReadFailed = TOLVE_STATUS_READ_FAILED;  // opened, but a read failed

struct Identification {
  int outcome;         // one of the values above
  const char* format;  // "ARC" ... "ZOO", "GIF", "JPG" or "BMP"; nullptr for
                       // kOutcomeUnidentified and kOutcomeNotOpened.  A static
                       // text: never freed, valid for the whole run.
  int status;          // kStatusRead, kStatusMissing, kStatusNotOpened,
                       // kStatusReadFailed, ...
  int error;           // for a file not read, the errno of the step that
                       // failed (ENOENT, ENOTDIR, EACCES, EISDIR, ENODEV,
                       // EWOULDBLOCK, EIO, as tolve_result.error); 0 when read
};

// Size of the buffer the self-extractor scan of an .EXE reads into.
constexpr std::size_t kScanBufferSize = TOLVE_SCAN_BUFFER_SIZE;

// Identifies the file named `path`, as tolve_identify() does (see there and
// tolve(3)); kOutcomeNotOpened for a null path.  This form uses a scan
// buffer of kScanBufferSize bytes on the library's stack.
inline Identification identify_path(const char* path) noexcept {
  tolve_result r;
  tolve_identify(path, &r);
  return {r.outcome, r.format, r.status, r.error};
}

// The same with the caller's scan buffer, which must hold kScanBufferSize
// bytes, for a caller that allocates it once and up front; a null buffer
// makes the call use one of its own.
inline Identification identify_path(const char* path, unsigned char* scan_buffer) noexcept {
  tolve_result r;
  tolve_identify_with_buffer(path, scan_buffer, scan_buffer != nullptr ? kScanBufferSize : 0, &r);
  return {r.outcome, r.format, r.status, r.error};
}

// Sources other than a named file (libtolve.so.1 from symbol version
// TOLVE_1.1).  `name`, the object's name or path or nullptr for none,
// plays the part of the path for the extension step, as in
// tolve_identify_memory() and the others (tolve(3)).  For the same bytes
// and name each gives what identify_path() gives on a file that holds them.

// `size` bytes at `bytes`.
inline Identification identify_bytes(const void* bytes, std::size_t size,
                                     const char* name = nullptr) noexcept {
  tolve_result r;
  tolve_identify_memory(bytes, size, name, &r);
  return {r.outcome, r.format, r.status, r.error};
}

// An open descriptor, read at offsets: its file offset stays, no lock is
// taken, it is not closed.
inline Identification identify_descriptor(int fd, const char* name = nullptr) noexcept {
  tolve_result r;
  tolve_identify_descriptor(fd, name, &r);
  return {r.outcome, r.format, r.status, r.error};
}

// An object of `size` bytes read through `read_at` (see tolve_read_at):
// the count delivered, 0 at the end, or a negative errno value.
inline Identification identify_reader(tolve_read_at read_at, void* context, std::uint64_t size,
                                      const char* name = nullptr) noexcept {
  tolve_result r;
  tolve_identify_reader(read_at, context, size, name, &r);
  return {r.outcome, r.format, r.status, r.error};
}

// The runs of bytes the decision may read on an object of `size` bytes
// named `name` (at most kRangesMax), written into `out`; returns their
// number.  Fetch them, set each `bytes`, and hand them to identify_ranges().
constexpr std::size_t kRangesMax = TOLVE_RANGES_MAX;
using Range = tolve_range;
inline std::size_t ranges(std::uint64_t size, const char* name, Range* out,
                          std::size_t capacity) noexcept {
  return tolve_ranges(size, name, out, capacity);
}

// The object identified from those runs alone.
inline Identification identify_ranges(std::uint64_t size, const char* name, const Range* runs,
                                      std::size_t count) noexcept {
  tolve_result r;
  tolve_identify_ranges(size, name, runs, count, &r);
  return {r.outcome, r.format, r.status, r.error};
}

}  // namespace tolve

#endif  // TOLVE_IDENTIFY_H
