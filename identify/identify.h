// Identification of one file: the header rules, then the extension step
// (the self-extractor scan for an .EXE, otherwise the extension fallback).
#pragma once

#include <cstddef>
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
// has already looked at `path` with plat::find_path() passes what it found
// as `found`, and the file opened is the object found then (the look is not
// repeated; `found` is released).
// A read that failed after the open leaves the outcome as the rules make it
// of what was delivered; *read_error, when given, is then its errno value
// (0 when every read went well).
int identify_file(const char* path, std::span<std::uint8_t> disk_buffer,
                  const FormatTable& table = kFormatTable, plat::OpenFailure* why = nullptr,
                  plat::Found* found = nullptr, int* read_error = nullptr);

// The same, and what decided the outcome is recorded in *evidence
// (Rule::kNone when nothing did, or the file was not opened).
int identify_file_explained(const char* path, std::span<std::uint8_t> disk_buffer,
                            Evidence* evidence, const FormatTable& table = kFormatTable,
                            plat::OpenFailure* why = nullptr, int* read_error = nullptr);

// The same decision on a source that is open already, for the name `name`
// (a path, or a file's name alone; nullptr for none, which has no
// extension): the extension step takes it as it takes a path.  Leaves the
// source open; a read that failed leaves its errno value in file.error.
int identify_open(plat::File& file, const char* name, std::span<std::uint8_t> disk_buffer,
                  const FormatTable& table = kFormatTable);

// The same, and what decided the outcome is recorded in *evidence
// (Rule::kNone when nothing did).  A function of its own, so that
// identify_open() does none of that work.
int identify_open_explained(plat::File& file, const char* name, std::span<std::uint8_t> disk_buffer,
                            Evidence* evidence, const FormatTable& table = kFormatTable);

// The size of the disk buffer the callers give the scan, and so of its
// reads.
constexpr std::size_t kScanBlockSize = 8192;

// Scans an open file for self-extractor markers.  Returns the index of
// ZIP, ARJ, LZH, RAR or SQZ, or kUnidentified.  Leaves the file open.
// With `evidence`, a marker found is recorded there with its file offset.
int scan_self_extractor(plat::File& file, std::span<std::uint8_t> disk_buffer,
                        Evidence* evidence = nullptr);

// A run of bytes of a file: `length` bytes from `offset`.
using ByteRange = plat::Run;

// The runs of bytes the scan examines in a file of `size` bytes, read in
// blocks of kScanBlockSize, when it finds no marker, in file order; every
// marker the scan can find lies within them.  Returns their number: at most
// kScanBlocks, three blocks before the jump and one after it (a fifth read
// delivers fewer bytes than a block that is examined).
constexpr std::size_t kScanBlocks = 4;
std::size_t scan_ranges(std::uint64_t size, ByteRange (&out)[kScanBlocks]);

// Every byte the decision on an object of `size` bytes, named `name`, may
// look at: the header, the tail byte and, behind an .EXE name, the scan's
// runs, in file order, overlapping and adjacent ones joined.  Writes at
// most `capacity` of them and returns how many there are.  A source that
// holds these bytes and delivers the counts that a file of `size` bytes
// delivers gives the decision of the whole file, whatever it holds
// elsewhere.
constexpr std::size_t kMaxDecisionRanges = 3;
std::size_t decision_ranges(std::uint64_t size, const char* name, ByteRange* out,
                            std::size_t capacity);

}  // namespace tolve
