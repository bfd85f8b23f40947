// TOLVE's identification as a library: the format of one file, decided from
// its content alone, exactly as the tolve program decides it.
//
//   #include <tolve/identify.h>
//
//   tolve::Identification id = tolve::identify_path("upload.bin");
//   if (id.format != nullptr) std::printf("%s\n", id.format);  // "ZIP", "GIF", ...
//
// CMake:  find_package(tolve 1.22 REQUIRED)
//         target_link_libraries(app PRIVATE tolve::identify)
//
// The library is POSIX only.  Nothing in it throws; it writes nothing to
// the file, to standard output or anywhere else.  This header needs C++11
// or later and pulls in nothing but <cstddef>.
#ifndef TOLVE_IDENTIFY_H
#define TOLVE_IDENTIFY_H

#include <cstddef>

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
constexpr int kOutcomeUnidentified = -1;
constexpr int kOutcomeGif87a = 87;
constexpr int kOutcomeGif89a = 89;
constexpr int kOutcomeJpg = 99;
constexpr int kOutcomeBmp = 100;
constexpr int kOutcomeNotOpened = 200;

struct Identification {
  int outcome;         // one of the values above
  const char* format;  // "ARC" ... "ZOO", "GIF", "JPG" or "BMP"; nullptr for
                       // kOutcomeUnidentified and kOutcomeNotOpened.  A static
                       // text: never freed, valid for the whole run.
};

// Size of the buffer the self-extractor scan of an .EXE reads into.
constexpr std::size_t kScanBufferSize = 8192;

// Identifies the file named `path`.  The name reaches the file system as
// given (no case folding).  Only a regular file is opened (a directory,
// FIFO, socket or device is refused without being opened), read-only and
// under an exclusive advisory flock() for the time it is read; a file that
// another process, or another call in this one, holds locked gives
// kOutcomeNotOpened.  The file's first 16 bytes decide, plus one byte near
// its end for the ARC family, plus, when the text after the first "." of
// `path` begins with EXE (any case) and the header decided nothing, a scan
// for self-extractor markers of at most five reads of 8 KiB.
//
// This form uses a scan buffer of kScanBufferSize bytes on its own stack.
Identification identify_path(const char* path) noexcept;

// The same with the caller's scan buffer, which must hold kScanBufferSize
// bytes, for a caller that allocates it once and up front.
Identification identify_path(const char* path, unsigned char* scan_buffer) noexcept;

}  // namespace tolve

#endif  // TOLVE_IDENTIFY_H
