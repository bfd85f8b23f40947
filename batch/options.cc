#include "batch/options.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/process.h"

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

Parse refuse(Message* message, const char* text, std::string_view detail = {}) {
  std::snprintf(message->text, sizeof message->text, text, static_cast<int>(detail.size()),
                detail.data());
  return Parse::kUsageError;
}

// One option argument, argv[*i]; takes its value from the next argument
// when it needs one.  kRun when it was taken.
Parse parse_option(int argc, char** argv, int* i, Options* o, Message* message) {
  std::string_view arg = argv[*i];
  if (arg[1] == '-') {
    std::string_view name = arg.substr(2);
    bool has_value = false;
    if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
      name = name.substr(0, eq);
      has_value = true;
    }
    auto takes_value = [&](const char** out) {
      if (has_value) {
        *out = argv[*i] + 2 + name.size() + 1;
        return true;
      }
      if (*i + 1 >= argc) return false;
      *out = argv[++*i];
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
      if (!takes_value(&text) || !parse_jobs(text, &o->jobs))
        return refuse(message, "--jobs needs a number from 1 to 1024");
    } else if (name == "files-from") {
      if (!takes_value(&text) || *text == '\0')
        return refuse(message, "--files-from needs a file name");
      if (o->files_from != nullptr) return refuse(message, "--files-from given twice");
      o->files_from = text;
    } else {
      return refuse(message, "unknown option '%.*s'", arg.substr(0, 100));
    }
    return Parse::kRun;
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
          k + 1 < arg.size() ? argv[*i] + k + 1 : (*i + 1 < argc ? argv[++*i] : nullptr);
      if (!parse_jobs(text, &o->jobs)) return refuse(message, "-j needs a number from 1 to 1024");
      break;
    } else {
      return refuse(message, "unknown option '-%.*s'", arg.substr(k, 1));
    }
  }
  return Parse::kRun;
}

}  // namespace

int available_cores() { return plat::usable_processors(); }

Parse parse_options(int argc, char** argv, Options* o, Message* message) {
  // The extensions are moved to argv[1...] as they are met: an option
  // takes at least one argument, so the moves never overwrite one not yet
  // read.
  std::size_t count = 0;
  bool options_over = false;  // a "--" before any extension
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") {
      if (count > 0) break;  // the names follow
      if (options_over) break;
      options_over = true;
      continue;
    }
    if (!options_over && arg.size() >= 2 && arg[0] == '-') {
      Parse p = parse_option(argc, argv, &i, o, message);
      if (p != Parse::kRun) return p;
      continue;
    }
    if (o->file_like_extension == nullptr && arg.find_first_of("./") != std::string_view::npos)
      o->file_like_extension = argv[i];
    argv[1 + count++] = argv[i];
  }
  o->extensions = argv + 1;
  o->extension_count = count;
  if (count == 0) return refuse(message, "no extension given");
  if (i < argc) {
    o->names_given = true;
    o->names = argv + i + 1;
    o->name_count = static_cast<std::size_t>(argc - i - 1);
    if (o->files_from != nullptr)
      return refuse(message, "--files-from and names after \"--\" exclude each other");
  }
  if (o->jobs == 0) {
    // One thread per core, and up to four per core while the threads wait
    // for a disk that is not in the page cache: the run then takes as
    // long as the reads in flight allow, not the cores (bench/cold.sh).
    o->jobs = available_cores();
    o->most_jobs = o->jobs < kMaxJobs / 4 ? 4 * o->jobs : kMaxJobs;
  }
  return Parse::kRun;
}

}  // namespace tolve::batch
