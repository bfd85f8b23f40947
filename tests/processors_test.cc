// The processor count of the programs' default thread count: cgroup CPU
// quotas read from directory trees and /proc texts written here, and the
// count in a real cgroup with a quota, where the system lets the test make
// one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/temp_dir.h"

namespace tolve::plat {
namespace {

using Version = CgroupVersion;

class Processors : public test::TempDirTest {
 protected:
  // Makes the directory `path` (and those above it) under `root`, a
  // directory below the test's one (the test's own one when empty).
  void mkdirs(const std::string& path, const std::string& root = "") {
    mkdir((dir_ + root).c_str(), 0755);
    std::size_t from = 0;
    while (from < path.size()) {
      std::size_t slash = path.find('/', from + 1);
      mkdir((dir_ + root + path.substr(0, slash)).c_str(), 0755);
      if (slash == std::string::npos) break;
      from = slash;
    }
  }
  void put(const std::string& path, const std::string& text, const std::string& root = "") {
    std::ofstream(dir_ + root + path, std::ios::binary) << text;
  }
};

// Each case: the files of a tree (path, text), the cgroup's path in it, and
// the processors its quotas allow (0: no quota).
struct TreeCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> files;
  const char* cgroup;
  int want;
};

TEST_F(Processors, UnifiedHierarchyQuotas) {
  const TreeCase cases[] = {
      {"no file anywhere", {}, "/a/b", 0},
      {"max at every level",
       {{"/a/cpu.max", "max 100000\n"}, {"/a/b/cpu.max", "max 100000\n"}},
       "/a/b",
       0},
      {"the cgroup's own quota, rounded up", {{"/a/b/cpu.max", "250000 100000\n"}}, "/a/b", 3},
      {"a whole number of periods", {{"/a/b/cpu.max", "200000 100000\n"}}, "/a/b", 2},
      {"less than one period is one", {{"/a/b/cpu.max", "5000 100000\n"}}, "/a/b", 1},
      {"the smallest quota is one", {{"/a/b/cpu.max", "1 100000\n"}}, "/a/b", 1},
      {"a smaller quota above",
       {{"/a/cpu.max", "100000 100000"}, {"/a/b/cpu.max", "400000 100000"}},
       "/a/b",
       1},
      {"a larger quota above",
       {{"/a/cpu.max", "800000 100000"}, {"/a/b/cpu.max", "300000 100000"}},
       "/a/b",
       3},
      {"at the mount point itself", {{"/cpu.max", "150000 100000\n"}}, "/a/b", 2},
      {"the cgroup is the mount point", {{"/cpu.max", "350000 100000\n"}}, "/", 4},
      {"a sibling's quota is not ours", {{"/a/c/cpu.max", "100000 100000\n"}}, "/a/b", 0},
      {"a cgroup below ours is not ours", {{"/a/b/c/cpu.max", "100000 100000\n"}}, "/a/b", 0},
      {"unreadable text", {{"/a/b/cpu.max", "lots 100000\n"}}, "/a/b", 0},
      {"no period", {{"/a/b/cpu.max", "100000\n"}}, "/a/b", 0},
      {"a zero period", {{"/a/b/cpu.max", "100000 0\n"}}, "/a/b", 0},
      {"a quota beyond a million processors is a million",
       {{"/a/b/cpu.max", "9000000000000 1\n"}},
       "/a/b",
       1000000},
      {"twenty thousand processors", {{"/a/b/cpu.max", "2000000000 100000\n"}}, "/a/b", 20000},
      {"one processor beyond a million is a million",
       {{"/a/b/cpu.max", "1000001 1\n"}},
       "/a/b",
       1000000},
      {"a number too large to read",
       {{"/a/b/cpu.max", "99999999999999999999 100000\n"}},
       "/a/b",
       0},
      {"a trailing slash", {{"/a/b/cpu.max", "200000 100000\n"}}, "/a/b/", 2},
      // 4,097 bytes: the second read delivers the last one alone.
      {"one byte past a whole block",
       {{"/a/b/cpu.max", std::string(4084, ' ') + "300000 100000"}},
       "/a/b",
       3},
  };
  int n = 0;
  for (const TreeCase& c : cases) {
    const std::string root = "/tree" + std::to_string(++n);
    mkdirs("/a/b/c", root);
    mkdirs("/a/c", root);
    for (const auto& [path, text] : c.files) put(path, text, root);
    EXPECT_EQ(cgroup_quota_processors(dir_ + root, c.cgroup, Version::kUnified), c.want) << c.what;
  }
}

TEST_F(Processors, CpuControllerQuotas) {
  const TreeCase cases[] = {
      {"no quota (-1)",
       {{"/a/cpu.cfs_quota_us", "-1\n"}, {"/a/cpu.cfs_period_us", "100000\n"}},
       "/a",
       0},
      {"a quota",
       {{"/a/cpu.cfs_quota_us", "150000\n"}, {"/a/cpu.cfs_period_us", "100000\n"}},
       "/a",
       2},
      {"a quota without its period", {{"/a/cpu.cfs_quota_us", "150000\n"}}, "/a", 0},
      {"the smaller of two levels",
       {{"/cpu.cfs_quota_us", "50000\n"},
        {"/cpu.cfs_period_us", "10000\n"},
        {"/a/cpu.cfs_quota_us", "600000\n"},
        {"/a/cpu.cfs_period_us", "100000\n"}},
       "/a",
       5},
      // cpu.max belongs to the other hierarchy.
      {"cpu.max is not read here", {{"/a/cpu.max", "100000 100000\n"}}, "/a", 0},
  };
  int n = 0;
  for (const TreeCase& c : cases) {
    const std::string root = "/tree" + std::to_string(++n);
    mkdirs("/a", root);
    for (const auto& [path, text] : c.files) put(path, text, root);
    EXPECT_EQ(cgroup_quota_processors(dir_ + root, c.cgroup, Version::kCpuController), c.want)
        << c.what;
  }
}

// The descriptors this process has open now.
std::size_t open_descriptor_count() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// /proc/self/cgroup and /proc/self/mountinfo as the kernel writes them,
// with their mount points in the test's directory.
TEST_F(Processors, FoundThroughProcFiles) {
  mkdirs("/v2/user/job");
  mkdirs("/v1 cpu/batch");
  mkdirs("/v1acct/batch");
  put("/v2/user/job/cpu.max", "300000 100000\n");
  put("/v2/cpu.max", "400000 100000\n");  // at the mount point: above every cgroup
  mkdirs("/v2/system");
  put("/v2/system/cpu.max", "200000 100000\n");
  mkdirs("/v2/other1/job");
  put("/v2/other1/job/cpu.max", "100000 100000\n");
  put("/v1 cpu/batch/cpu.cfs_quota_us", "200000\n");
  put("/v1 cpu/batch/cpu.cfs_period_us", "100000\n");
  put("/v1acct/batch/cpu.cfs_quota_us", "100000\n");  // not the cpu controller's
  put("/v1acct/batch/cpu.cfs_period_us", "100000\n");
  auto mountinfo = [&](const std::string& v2_root, const std::string& v1_root) {
    return "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
           "30 22 0:26 " +
           v2_root + " " + dir_ +
           "/v2 rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n"
           "31 22 0:27 / " +
           dir_ +
           "/v1acct rw,nosuid shared:5 - cgroup cgroup rw,cpuacct\n"
           "32 22 0:28 " +
           v1_root + " " + dir_ + "/v1\\040cpu rw,nosuid shared:6 - cgroup cgroup rw,cpu\n";
  };
  struct Case {
    const char* what;
    std::string cgroup;
    std::string mountinfo;
    int want;
  };
  const Case cases[] = {
      {"both hierarchies: the smaller quota", "3:cpuacct:/batch\n2:cpu:/batch\n0::/user/job\n",
       mountinfo("/", "/"), 2},
      {"the unified one alone", "0::/user/job\n", mountinfo("/", "/"), 3},
      {"the cpu controller's alone", "3:cpuacct:/batch\n2:cpu:/batch\n", mountinfo("/", "/"), 2},
      {"a mount of a hierarchy's subtree", "0::/system/user/job\n", mountinfo("/system", "/"), 3},
      {"the cgroup is the mount's root", "0::/system\n", mountinfo("/system", "/"), 4},
      {"a cgroup outside the mount's root (a cgroup namespace) is below the mount point",
       "0::/other1/job\n", mountinfo("/system", "/"), 1},
      {"no mount of either", "0::/user/job\n2:cpu:/batch\n",
       "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n", 0},
      {"no cgroup line for a mounted hierarchy", "1:name=systemd:/\n", mountinfo("/", "/"), 0},
  };
  const std::size_t open_before = open_descriptor_count();
  for (const Case& c : cases) {
    const std::string cgroup_file = write("cgroup", c.cgroup);
    const std::string mountinfo_file = write("mountinfo", c.mountinfo);
    EXPECT_EQ(cgroup_processors(cgroup_file.c_str(), mountinfo_file.c_str()), c.want) << c.what;
  }
  EXPECT_EQ(cgroup_processors((dir_ + "/none").c_str(), (dir_ + "/none").c_str()), 0);
  EXPECT_EQ(open_descriptor_count(), open_before) << "a file read was left open";
}

// The kernel writes a blank, a tab, a newline and a backslash in a mount
// point as \040, \011, \012 and \134; one may end the field, and digits
// after any other byte are the digits themselves.
TEST_F(Processors, EscapesInAMountPoint) {
  const std::string odd = "/v2 a\tb\nc\\d x123 ";
  mkdirs(odd + "/job");
  put(odd + "/job/cpu.max", "300000 100000\n");
  const std::string cgroup_file = write("cgroup", "0::/job\n");
  const std::string mountinfo_file =
      write("mountinfo", "30 22 0:26 / " + dir_ +
                             "/v2\\040a\\011b\\012c\\134d\\040x123\\040 rw - cgroup2 cgroup2 rw\n");
  EXPECT_EQ(cgroup_processors(cgroup_file.c_str(), mountinfo_file.c_str()), 3);
}

// With standard input closed, the file read takes descriptor 0.
TEST_F(Processors, ReadOnDescriptorZero) {
  mkdirs("/v2/job");
  put("/v2/job/cpu.max", "300000 100000\n");
  const std::string cgroup_file = write("cgroup", "0::/job\n");
  const std::string mountinfo_file =
      write("mountinfo", "30 22 0:26 / " + dir_ + "/v2 rw - cgroup2 cgroup2 rw\n");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(0);
    _exit(cgroup_processors(cgroup_file.c_str(), mountinfo_file.c_str()));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

// /proc files hold a few hundred lines: the reader takes a file's first MiB
// only, so that a runaway one cannot fill the memory.
TEST_F(Processors, OnlyTheFirstMebibyteOfAProcFileIsRead) {
  mkdirs("/v2/job");
  put("/v2/job/cpu.max", "300000 100000\n");
  const std::string line = "30 22 0:26 / " + dir_ + "/v2 rw - cgroup2 cgroup2 rw\n";
  const std::string filler_line = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
  auto ending_at = [&](std::size_t end) {
    std::string text;
    while (text.size() + filler_line.size() + line.size() <= end) text += filler_line;
    const std::size_t rest = end - line.size() - text.size();
    if (rest > 0) text.append(rest - 1, ' ').push_back('\n');  // a line of no mount
    return text + line;
  };
  const std::string cgroup_file = write("cgroup", "0::/job\n");
  const std::size_t kMiB = std::size_t{1} << 20;
  const struct {
    std::size_t end;
    int want;
  } cases[] = {
      {kMiB / 2 + 4096, 3}, {kMiB - 4096, 3}, {kMiB + 3 * std::size_t{4096}, 0}, {2 * kMiB, 0}};
  for (const auto& c : cases) {
    const std::string mountinfo_file = write("mountinfo", ending_at(c.end));
    EXPECT_EQ(cgroup_processors(cgroup_file.c_str(), mountinfo_file.c_str()), c.want)
        << "the mount line ends at byte " << c.end;
  }
}

int affinity_count() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
}

TEST(UsableProcessors, WithinTheAffinityMask) {
  const int n = usable_processors();
  EXPECT_GE(n, 1);
  EXPECT_LE(n, affinity_count());
  // One processor in the mask is one, whatever the quota.
  cpu_set_t one;
  CPU_ZERO(&one);
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(usable_processors(), 1);
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

// A real cgroup with a quota of 1.5 processors, made in the cpu controller's
// hierarchy or the unified one, whichever the system lets the test write; a
// child process moved into it counts 2.  Skipped where neither can be made.
TEST(UsableProcessors, InARealCgroupWithAQuota) {
  if (affinity_count() < 2) GTEST_SKIP() << "one processor: a quota cannot lower the count";
  // 1.5 processors count 2; one whole processor counts 1.
  for (const auto& [quota, want] : {std::pair<std::string, int>{"150000", 2}, {"100000", 1}}) {
    SCOPED_TRACE("quota " + quota);
    const std::string max = quota + " 100000";
    struct Where {
      const char* directory;
      const char* files[2][2];
    };
    const Where places[] = {
        {"/sys/fs/cgroup/cpu",
         {{"cpu.cfs_period_us", "100000"}, {"cpu.cfs_quota_us", quota.c_str()}}},
        {"/sys/fs/cgroup", {{"cpu.max", max.c_str()}, {nullptr, nullptr}}},
    };
    std::string made;
    for (const Where& w : places) {
      std::string dir = std::string(w.directory) + "/tolve-test-" + std::to_string(getpid());
      if (mkdir(dir.c_str(), 0755) != 0) continue;
      bool written = true;
      for (const auto& f : w.files) {
        if (f[0] == nullptr) continue;
        std::ofstream out(dir + "/" + f[0]);
        out << f[1];
        out.flush();
        written = written && out.good();
      }
      if (written) {
        made = dir;
        break;
      }
      rmdir(dir.c_str());
    }
    if (made.empty()) GTEST_SKIP() << "no cgroup with a CPU quota can be made here";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      {
        std::ofstream procs(made + "/cgroup.procs");
        procs << getpid();
      }
      _exit(usable_processors());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    rmdir(made.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), want) << "in " << made;
  }
}

}  // namespace
}  // namespace tolve::plat
