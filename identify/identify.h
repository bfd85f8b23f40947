// Identification of one file: the header rules, then the extension step
// (the self-extractor scan for an .EXE, otherwise the extension fallback).
#pragma once

#include <cstdint>
#include <span>

#include "identify/evidence.h"
#include "identify/formats.h"
#include "platform/platform.h"

namespace tolve {

// Opens, reads and closes the file named `path` (reached as typed; the
// extension step folds a to z itself, so the result is that of the
// upper-cased name).  `disk_buffer` is what the self-extractor scan reads
// into.  Returns an outcome code: kUnidentified, a format index, an image
// code, or kOpenFailed, and then *why, when given, says why.  A caller that
// has just found with plat::path_kind() that `path` is a regular file says
// so with `known_regular`, and the look before the open is not repeated.
int identify_file(const char* path, std::span<std::uint8_t> disk_buffer,
                  const FormatTable& table = kFormatTable, plat::OpenFailure* why = nullptr,
                  bool known_regular = false);

// The same, and what decided the outcome is recorded in *evidence
// (Rule::kNone when nothing did, or the file was not opened).  A separate
// function, so that identify_file() does none of that work.
int identify_file_explained(const char* path, std::span<std::uint8_t> disk_buffer,
                            Evidence* evidence, const FormatTable& table = kFormatTable,
                            plat::OpenFailure* why = nullptr);

// Scans an open file for self-extractor markers.  Returns the index of
// ZIP, ARJ, LZH, RAR or SQZ, or kUnidentified.  Leaves the file open.
// With `evidence`, a marker found is recorded there with its file offset.
int scan_self_extractor(plat::File file, std::span<std::uint8_t> disk_buffer,
                        Evidence* evidence = nullptr);

}  // namespace tolve
