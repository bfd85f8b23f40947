// POSIX implementation of the programs' processor count: the affinity mask,
// and the CPU quota of the process's cgroup and of those above it, in the
// unified hierarchy (cgroup v2, cpu.max) and in the cpu controller's
// (cgroup v1, cpu.cfs_quota_us and cpu.cfs_period_us).
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace tolve::plat {
namespace {

// The first bytes of a small file (the files read here hold one line or a
// few hundred), or "" when it cannot be read.
std::string read_small_file(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0 || text.size() > (std::size_t{1} << 20)) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// A decimal integer at the start of `text` (after blanks), advancing it.
bool take_number(std::string_view& text, std::int64_t* value) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  if (error != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

// Processors that a quota of `quota` microseconds per `period` keeps busy:
// the quota rounded up to whole periods; 0 for no quota.
int processors_of(std::int64_t quota, std::int64_t period) {
  if (quota <= 0 || period <= 0) return 0;
  std::int64_t n = quota / period + (quota % period != 0 ? 1 : 0);
  return n > 1'000'000 ? 1'000'000 : static_cast<int>(n);
}

// The quota that the files of one cgroup directory set, or 0.
int quota_in(const std::string& directory, CgroupVersion version) {
  std::int64_t quota = 0;
  std::int64_t period = 0;
  if (version == CgroupVersion::kUnified) {
    // "QUOTA PERIOD", or "max PERIOD" for none.
    std::string text = read_small_file(directory + "/cpu.max");
    std::string_view rest = text;
    if (!take_number(rest, &quota) || !take_number(rest, &period)) return 0;
  } else {
    // The quota is -1 for none.
    std::string q = read_small_file(directory + "/cpu.cfs_quota_us");
    std::string p = read_small_file(directory + "/cpu.cfs_period_us");
    std::string_view qv = q;
    std::string_view pv = p;
    if (!take_number(qv, &quota) || !take_number(pv, &period)) return 0;
  }
  return processors_of(quota, period);
}

int smaller_limit(int a, int b) {
  if (a == 0) return b;
  if (b == 0) return a;
  return a < b ? a : b;
}

// A field of /proc/self/mountinfo with its octal escapes (\040 for a blank)
// undone.
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// Whether `list` ("rw,cpu,cpuacct") holds `item` as one of its entries.
bool lists(std::string_view list, std::string_view item) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    if (list.substr(0, comma) == item) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

struct Mount {
  std::string root;   // the directory of the hierarchy mounted there
  std::string point;  // where it is mounted
};

// The mount of the unified hierarchy, or of the v1 hierarchy that holds the
// cpu controller, from the text of /proc/self/mountinfo.
bool find_mount(std::string_view mountinfo, CgroupVersion version, Mount* mount) {
  while (!mountinfo.empty()) {
    std::size_t end = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, end);
    mountinfo.remove_prefix(end == std::string_view::npos ? mountinfo.size() : end + 1);
    // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER
    std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    std::string_view before = line.substr(0, dash);
    std::string_view after = line.substr(dash + 3);
    std::string_view fields[5];
    for (std::string_view& f : fields) {
      std::size_t blank = before.find(' ');
      f = before.substr(0, blank);
      before.remove_prefix(blank == std::string_view::npos ? before.size() : blank + 1);
    }
    std::size_t blank = after.find(' ');
    std::string_view type = after.substr(0, blank);
    std::string_view super = after.substr(after.rfind(' ') + 1);
    bool wanted = version == CgroupVersion::kUnified ? type == "cgroup2"
                                                     : type == "cgroup" && lists(super, "cpu");
    if (!wanted || fields[4].empty()) continue;
    mount->root = unescape(fields[3]);
    mount->point = unescape(fields[4]);
    return true;
  }
  return false;
}

// The process's cgroup in the unified hierarchy ("0::PATH") or in the one
// that holds the cpu controller ("N:cpu,cpuacct:PATH"), from the text of
// /proc/self/cgroup.
bool find_cgroup(std::string_view cgroups, CgroupVersion version, std::string* path) {
  while (!cgroups.empty()) {
    std::size_t end = cgroups.find('\n');
    std::string_view line = cgroups.substr(0, end);
    cgroups.remove_prefix(end == std::string_view::npos ? cgroups.size() : end + 1);
    std::size_t first = line.find(':');
    std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view id = line.substr(0, first);
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    bool wanted = version == CgroupVersion::kUnified ? id == "0" && controllers.empty()
                                                     : lists(controllers, "cpu");
    if (!wanted) continue;
    *path = std::string(line.substr(second + 1));
    return true;
  }
  return false;
}

}  // namespace

int cgroup_quota_processors(const std::string& point, const std::string& path,
                            CgroupVersion version) {
  std::string directory = point;
  if (path != "/" && !path.empty()) directory += path;
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  int limit = 0;
  for (;;) {
    limit = smaller_limit(limit, quota_in(directory, version));
    if (directory.size() <= point.size()) break;
    std::size_t slash = directory.rfind('/');
    if (slash == std::string::npos || slash < point.size()) break;
    directory.resize(slash);
  }
  return limit;
}

int cgroup_processors(const char* proc_cgroup, const char* proc_mountinfo) {
  std::string cgroups = read_small_file(proc_cgroup);
  std::string mountinfo = read_small_file(proc_mountinfo);
  int limit = 0;
  for (CgroupVersion version : {CgroupVersion::kUnified, CgroupVersion::kCpuController}) {
    Mount mount;
    std::string path;
    if (!find_mount(mountinfo, version, &mount) || !find_cgroup(cgroups, version, &path)) continue;
    // The cgroup's path is the hierarchy's; the mount shows the part below
    // its root.  A path outside that root (a cgroup namespace) is taken as
    // below the mount point itself.
    if (mount.root != "/" && path.compare(0, mount.root.size(), mount.root) == 0 &&
        (path.size() == mount.root.size() || path[mount.root.size()] == '/')) {
      path.erase(0, mount.root.size());
    }
    limit = smaller_limit(limit, cgroup_quota_processors(mount.point, path, version));
  }
  return limit;
}

int usable_processors() {
  int n = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    n = online > 0 ? static_cast<int>(online) : 1;
  }
  int quota = cgroup_processors("/proc/self/cgroup", "/proc/self/mountinfo");
  return quota > 0 && quota < n ? quota : n;
}

}  // namespace tolve::plat
