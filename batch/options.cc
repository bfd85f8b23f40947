#include "batch/options.h"

#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

namespace tolve::batch {
namespace {

constexpr int kMaxJobs = 1024;

// A job count: 1 to kMaxJobs, decimal digits only.
bool parse_jobs(const char* text, int* jobs) {
  if (text == nullptr || *text == '\0') return false;
  long value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    if (value > kMaxJobs) return false;
  }
  if (value < 1) return false;
  *jobs = static_cast<int>(value);
  return true;
}

}  // namespace

int available_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

Parse parse_options(int argc, char** argv, Options* o, std::string* message) {
  int i = 1;
  // Options come before the first extension; "--" there ends them, so
  // that an extension may begin with "-".
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg[1] == '-') {
      std::string_view name = arg.substr(2);
      bool has_value = false;
      if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
        name = name.substr(0, eq);
        has_value = true;
      }
      auto takes_value = [&](const char** out) {
        if (has_value) {
          *out = argv[i] + 2 + name.size() + 1;
          return true;
        }
        if (i + 1 >= argc) return false;
        *out = argv[++i];
        return true;
      };
      const char* text = nullptr;
      if (name == "help" && !has_value) return Parse::kHelp;
      if (name == "version" && !has_value) return Parse::kVersion;
      if (name == "null" && !has_value) {
        o->null_separated = true;
      } else if (name == "json" && !has_value) {
        o->json = true;
      } else if (name == "summary" && !has_value) {
        o->summary = true;
      } else if (name == "mismatch" && !has_value) {
        o->mismatch = true;
      } else if (name == "only-content" && !has_value) {
        o->only_content = true;
      } else if (name == "jobs") {
        if (!takes_value(&text) || !parse_jobs(text, &o->jobs)) {
          *message = "--jobs needs a number from 1 to 1024";
          return Parse::kUsageError;
        }
      } else if (name == "files-from") {
        if (!takes_value(&text) || *text == '\0') {
          *message = "--files-from needs a file name";
          return Parse::kUsageError;
        }
        if (o->files_from != nullptr) {
          *message = "--files-from given twice";
          return Parse::kUsageError;
        }
        o->files_from = text;
      } else {
        *message = "unknown option '" + std::string(arg) + "'";
        return Parse::kUsageError;
      }
      continue;
    }
    // A cluster of short options: -0, -h, -V, -j N (or -jN).
    for (std::size_t k = 1; k < arg.size(); ++k) {
      char c = arg[k];
      if (c == '0') {
        o->null_separated = true;
      } else if (c == 'h') {
        return Parse::kHelp;
      } else if (c == 'V') {
        return Parse::kVersion;
      } else if (c == 'j') {
        const char* text =
            k + 1 < arg.size() ? argv[i] + k + 1 : (i + 1 < argc ? argv[++i] : nullptr);
        if (!parse_jobs(text, &o->jobs)) {
          *message = "-j needs a number from 1 to 1024";
          return Parse::kUsageError;
        }
        break;
      } else {
        *message = "unknown option '-" + std::string(1, c) + "'";
        return Parse::kUsageError;
      }
    }
  }

  // The extensions, up to a "--" that brings the names.
  int first = i;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
  }
  o->extensions = argv + first;
  o->extension_count = static_cast<std::size_t>(i - first);
  if (o->extension_count == 0) {
    *message = "no extension given";
    return Parse::kUsageError;
  }
  if (i < argc) {
    o->names_given = true;
    o->names = argv + i + 1;
    o->name_count = static_cast<std::size_t>(argc - i - 1);
    if (o->files_from != nullptr) {
      *message = "--files-from and names after \"--\" exclude each other";
      return Parse::kUsageError;
    }
  }
  if (o->jobs == 0) o->jobs = available_cores();
  return Parse::kRun;
}

}  // namespace tolve::batch
