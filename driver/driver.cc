/*
 * Carries one identification from the arguments to the exit code: the banner, the argument check,
 * the scan buffer, the path lookup, the identification, then the search of the extension list.
 * Text gathers in the shared output stream of driver/output.h, so each ending goes through
 * report_and_exit, which flushes it. Since that call doesn't return, every check in run may assume
 * that the earlier ones passed.
 */
#include "driver/driver.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "driver/output.h"
#include "identify/formats.h"
#include "identify/identify.h"
#include "identify/match.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "tolve/identify.h"
#include "version.h"

namespace tolve {
namespace {

// Must stay a string literal: the banner and the closing line join it to their neighbours at
// compile time.
#define TOLVE_VERSION_SUFFIX ""

constexpr std::string_view kBanner =
    "\nTOLVE/2 - Archive and Image Type Identifier - Version " TOLVE_VERSION TOLVE_VERSION_SUFFIX
    " (32-bit OS/2)\n"
    "Free software under the MIT licence; reports a file's format through its exit code.\n"
    "\n";

constexpr std::string_view kUsageText =
    "   Command-line syntax:\n"
    "\n"
    "   TOLVE archive.ext ext [ext] [ext] ...\n"
    "\n"
    "   where:\n"
    "      archive.ext  complete path/filename of the archive to be tested.\n"
    "      ext          extension(s) for which the archive will be tested; at\n"
    "                   least one extension must be defined.\n";

constexpr std::size_t kDiskBufferSize = kScanBufferSize;

// The message ends with an opening quote, which is closed here. The name goes through echo, not
// text, so that its control bytes can't drive a terminal.
void quoted_name_error(std::string_view message, const char* name) {
  out::text(message);
  out::echo(name);
  out::text("'\n");
}

// The file-type line, left open for the match text.
void print_file_type(int outcome, const FormatTable& table) {
  const char* name = outcome_name(outcome, table);
  if (name == nullptr) {
    out::text("Unknown archiving format...");
    return;
  }
  out::text("File type is '");
  out::text(name);
  out::text("'...");
}

}  // namespace

void report_and_exit(int code) {
  out::text("\nTOLVE " TOLVE_VERSION TOLVE_VERSION_SUFFIX " ran ");
  // Codes from 99 up count as failures: 2 prints "ran successfully", 99 "ran unsuccessfully".
  if (code >= 99) out::text("un");
  out::text("successfully.  Exit code: ");
  out::number(static_cast<unsigned>(code));
  out::text("\n");
  out::flush();
  plat::exit_process(code);
}

void run(int argc, char** argv) {
  plat::ignore_output_signals();
  // Has to precede the first text, as it picks the buffering.
  out::start();
  out::text(kBanner);

  if (argc < 3) {
    out::text(kUsageText);
    report_and_exit(kUsage);
  }

  // Held until the process ends; no path releases it.
  void* disk_buffer = plat::allocate(kDiskBufferSize);
  if (disk_buffer == nullptr) {
    out::text("ERROR: Insufficient memory (disk buffer)\n");
    report_and_exit(kNoMemory);
  }

  // The name reaches the file as typed; it and the entries are printed
  // and compared upper-cased.
  const char* file_name = argv[1];
  plat::Found found = plat::find_path(file_name);
  if (found.kind == plat::PathKind::kMissing) {
    quoted_name_error("ERROR: Invalid filename '", file_name);
    report_and_exit(kBadName);
  }

  // At least one entry exists, since argc is 3 or more here.
  const char* const* entries = argv + 2;
  const int entry_count = argc - 2;
  out::text("   Identifying file:  ");
  out::echo(file_name);
  out::text("\n   Extension list:    ");
  for (int i = 0; i < entry_count; ++i) {
    out::echo(entries[i]);
    out::text(" ");
  }
  out::text("\n\n");

  const FormatTable& table = kFormatTable;
  // Only a regular file is opened, and only the one the look above found.
  int outcome = kOpenFailed;
  if (found.kind == plat::PathKind::kRegular) {
    outcome = identify_file(file_name,
                            std::span(static_cast<std::uint8_t*>(disk_buffer), kDiskBufferSize),
                            table, nullptr, &found);
  }
  // Covers a failed open and also a directory or other non-regular object, for which outcome keeps
  // its initial value.
  if (outcome == kOpenFailed) {
    quoted_name_error("ERROR: Cannot open file '", file_name);
    report_and_exit(kCannotOpen);
  }

  print_file_type(outcome, table);
  // At most the number of entries, which is an int.
  const int position = static_cast<int>(
      first_match(outcome, file_name, entries, static_cast<std::size_t>(entry_count), table));
  if (position == 0) {
    out::text("no match in list.\n");
    report_and_exit(kNoMatch);
  }
  out::text("matched with extension #");
  out::number(static_cast<unsigned>(position));
  out::text(" in list.\n");
  // The position itself becomes the exit code: with the list "arj zip", a file identified as ZIP
  // ends with 2. A position above the limit gets an error code instead, after the match line has
  // been printed.
  if (position > kLargestExitPosition) {
    out::text("ERROR: List position ");
    out::number(static_cast<unsigned>(position));
    out::text(" cannot be returned as an exit code\n");
    report_and_exit(kPositionTooLarge);
  }
  report_and_exit(position);
}

}  // namespace tolve
