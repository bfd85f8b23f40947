// What the program prints, built up from its parts, for tests that compare
// a run's whole output byte for byte.
#pragma once

#include <string>
#include <vector>

namespace tolve {

// Builds the expected output as plain strings, from small pieces up to whole runs. echo() adds the
// file and extension lines to kBanner, report() makes the closing line, and the functions after
// them put an outcome's own text between the two. A test passes the path and entries as typed,
// since the upper-casing is done here.
inline const std::string kBanner =
    "\nTOLVE/2 - Archive and Image Type Identifier - Version 1.22 (32-bit OS/2)\n"
    "Free software under the MIT licence; reports a file's format through its exit code.\n"
    "\n";

inline const std::string kUsage =
    "   Command-line syntax:\n"
    "\n"
    "   TOLVE archive.ext ext [ext] [ext] ...\n"
    "\n"
    "   where:\n"
    "      archive.ext  complete path/filename of the archive to be tested.\n"
    "      ext          extension(s) for which the archive will be tested; at\n"
    "                   least one extension must be defined.\n";

// Upper-cases a to z only, as the program does.
inline std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// Codes from 99 up read "unsuccessfully": 98, no match, is still a successful run, while 115 and
// 120 are not.
inline std::string report(int code) {
  return std::string("\nTOLVE 1.22 ran ") + (code >= 99 ? "un" : "") +
         "successfully.  Exit code: " + std::to_string(code) + "\n";
}

// The report up to the file-type line.
inline std::string echo(const std::string& path, const std::vector<std::string>& entries) {
  std::string list;
  // Each entry brings its own blank, so the line ends in one too: {"zip", "arj"} gives "ZIP ARJ ".
  for (const std::string& e : entries) list += upper(e) + " ";
  return kBanner + "   Identifying file:  " + upper(path) + "\n   Extension list:    " + list +
         "\n\n";
}

inline std::string cannot_open(const std::string& path, const std::vector<std::string>& entries) {
  return echo(path, entries) + "ERROR: Cannot open file '" + upper(path) + "'\n" + report(120);
}

// No echo() here: the expected output goes from the banner straight to the error, without the file
// and extension lines.
inline std::string invalid_name(const std::string& path) {
  return kBanner + "ERROR: Invalid filename '" + upper(path) + "'\n" + report(115);
}

// `position` is printed twice, as the place in the list and as the exit code. `file_type` must end
// with its own spacing, as nothing is put before "matched".
inline std::string matched(const std::string& path, const std::vector<std::string>& entries,
                           const std::string& file_type, int position) {
  return echo(path, entries) + file_type + "matched with extension #" + std::to_string(position) +
         " in list.\n" + report(position);
}

inline std::string no_match(const std::string& path, const std::vector<std::string>& entries,
                            const std::string& file_type) {
  return echo(path, entries) + file_type + "no match in list.\n" + report(98);
}

}  // namespace tolve
