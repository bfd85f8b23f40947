// tolve_identify_many(): many paths on the library's own threads, through
// the engine that tolve-batch uses (identify/engine.h).
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "identify/engine.h"
#include "tolve/tolve.h"

namespace tolve {
namespace {

// Paths per slot at most: enough that the engine's hand-overs cost little
// next to the files.  The engine asks for fewer where files take longer:
// one at a time until it has timed some, and on slow storage.
constexpr std::size_t kPathsPerSlot = 32;
constexpr unsigned kMaxJobs = 1024;

struct Many {
  const char* const* paths;
  tolve_result* results;
  std::size_t count;
  std::size_t next;    // the first path no slot has yet (the reader's alone)
  std::size_t* first;  // each slot's first path
  std::size_t* end;    // and the path after its last
  const volatile int* stop;
  std::size_t identified;  // paths identified so far (atomic adds)
};

engine::Filled fill(void* context, std::size_t slot, std::size_t most, std::size_t* items) {
  Many& m = *static_cast<Many*>(context);
  m.first[slot] = m.next;
  m.next = m.count - m.next < most ? m.count : m.next + most;
  m.end[slot] = m.next;
  *items = m.next - m.first[slot];
  return m.next >= m.count ? engine::Filled::kLast : engine::Filled::kMore;
}

void work(void* context, std::size_t slot, unsigned char* buffer) {
  Many& m = *static_cast<Many*>(context);
  const std::size_t first = m.first[slot];
  std::size_t i = first;
  for (const std::size_t end = m.end[slot]; i < end; ++i) {
    if (m.stop != nullptr && __atomic_load_n(m.stop, __ATOMIC_ACQUIRE) != 0) break;
    tolve_identify_with_buffer(m.paths[i], buffer, TOLVE_SCAN_BUFFER_SIZE, &m.results[i]);
  }
  __atomic_add_fetch(&m.identified, i - first, __ATOMIC_RELAXED);
}

void deliver(void*, std::size_t, bool) {}  // the results are in place already

unsigned processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace
}  // namespace tolve

namespace tolve {
namespace {

int identify_many(const char* const* paths, std::size_t count, unsigned jobs, tolve_result* results,
                  const volatile int* stop) {
  if (count == 0) return 0;
  if (paths == nullptr || results == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (stop != nullptr) {
    // What a path not reached when the call stops is left with.
    const tolve_result not_reached = {TOLVE_OUTCOME_NOT_OPENED, TOLVE_STATUS_NOT_OPENED, ECANCELED,
                                      nullptr};
    for (std::size_t i = 0; i < count; ++i) results[i] = not_reached;
  }
  // By default one thread per processor, and up to four per processor
  // while the threads wait for a disk that is not in the page cache, as
  // tolve-batch does.
  unsigned most = 0;
  if (jobs == 0) {
    jobs = processors();
    most = 4 * jobs;
  }
  // Never more threads than paths.
  auto clamp = [count](unsigned n) {
    if (n > kMaxJobs) n = kMaxJobs;
    return n > count ? static_cast<unsigned>(count) : n;
  };
  jobs = clamp(jobs);
  most = clamp(most);
  const unsigned threads = most > jobs ? most : jobs;

  // Two slots for each thread; without the memory for them, one slot and
  // the calling thread alone.
  std::size_t one_slot[2] = {0, 0};
  Many m = {paths, results, count, 0, &one_slot[0], &one_slot[1], stop, 0};
  std::size_t slots = 1;
  std::size_t* first = nullptr;
  if (threads > 1)
    first =
        static_cast<std::size_t*>(std::malloc(2 * (2 * std::size_t{threads} + 2) * sizeof *first));
  if (first != nullptr) {
    slots = 2 * threads + 2;
    m.first = first;
    m.end = first + slots;
  } else {
    jobs = 1;
    most = 0;
  }
  engine::Job job = {&m, slots, nullptr, work, deliver, nullptr};
  job.fill_up_to = fill;
  job.most_per_fill = kPathsPerSlot;
  job.stop = stop;
  engine::run(job, jobs, most);
  std::free(first);
  if (m.identified < count) {
    errno = ECANCELED;
    return -1;
  }
  return 0;
}

}  // namespace
}  // namespace tolve

extern "C" int tolve_identify_many(const char* const* paths, std::size_t count, unsigned jobs,
                                   tolve_result* results) {
  return tolve::identify_many(paths, count, jobs, results, nullptr);
}

extern "C" int tolve_identify_many_until(const char* const* paths, std::size_t count, unsigned jobs,
                                         tolve_result* results, const volatile int* stop) {
  return tolve::identify_many(paths, count, jobs, results, stop);
}
