// Identification of one file: the header rules, then the extension step
// (the self-extractor scan for an .EXE, otherwise the extension fallback).
#pragma once

#include <cstdint>
#include <span>

#include "identify/formats.h"
#include "platform/platform.h"

namespace tolve {

// Opens, reads and closes the file named `path` (reached as typed; the
// extension step folds a to z itself, so the result is that of the
// upper-cased name).  `disk_buffer` is what the self-extractor scan reads
// into.  Returns an outcome code: kUnidentified, a format index, an image
// code, or kOpenFailed, and then *why, when given, says why.  A caller that
// has already looked at `path` with plat::find_path() passes what it found
// as `found`, and the file opened is the object found then (the look is not
// repeated; `found` is released).
int identify_file(const char* path, std::span<std::uint8_t> disk_buffer,
                  const FormatTable& table = kFormatTable, plat::OpenFailure* why = nullptr,
                  plat::Found* found = nullptr);

// Scans an open file for self-extractor markers.  Returns the index of
// ZIP, ARJ, LZH, RAR or SQZ, or kUnidentified.  Leaves the file open.
int scan_self_extractor(plat::File file, std::span<std::uint8_t> disk_buffer);

}  // namespace tolve
