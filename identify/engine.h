// The library's threaded engine, which tolve-batch and
// tolve_identify_many() share: work cut into slots that one reader fills
// in input order, workers do in any order, and the calling thread takes
// back in input order.  It knows nothing of what the work is: the caller
// owns the slots and gives three functions.  It needs nothing that it
// cannot do without: when memory or threads run short it goes on with
// fewer threads, down to the calling thread alone.  It ends no process,
// handles no signal, writes nothing and throws nothing; it needs the C
// library's threads only (no C++ runtime).
#pragma once

#include <cstddef>

namespace tolve::engine {

// What a fill left behind.
enum class Filled {
  kMore,  // more input is at hand: the next fill does not wait
  kDry,   // everything at hand is in the slot: the next fill may wait
  kLast,  // the input is over; the slot holds its last work, if any
};

struct Job {
  void* context;
  std::size_t slots;  // the caller's slots, 0 to slots - 1

  // Puts the next work into `slot` and says whether it holds any.  A fill
  // that returns kMore or kDry has put work there.  Runs on one thread at a
  // time, never together with a work() or deliver() of the same slot.
  Filled (*fill)(void* context, std::size_t slot, bool* has_work);

  // Does the work of `slot`.  `buffer` has TOLVE_SCAN_BUFFER_SIZE bytes
  // that belong to this thread alone.  Runs on any thread, on many slots
  // at once.
  void (*work)(void* context, std::size_t slot, unsigned char* buffer);

  // Hands `slot` back, done, on the calling thread, in the order of the
  // fills.  `more_ready`: the next slot is done already (or, without
  // threads, more input is at hand), so a caller that batches its output
  // may wait before writing.
  void (*deliver)(void* context, std::size_t slot, bool more_ready);

  // Called on the calling thread, without any lock held, at least every
  // 100 ms while it waits for a slot; may be null.
  void (*waiting)(void* context);

  // A fill that the engine paces, used instead of `fill` when not null:
  // as fill, putting at most `most` items into the slot (an item is the
  // caller's: a name, a path), from 1 to `most_per_fill`, and saying in
  // *items how many it put (0: no work).  The engine asks for one item
  // until it has timed some work, so that a short input runs as many items
  // at once as there are workers from its first items on, and then for as
  // many as take about kSlotNanoseconds of work (paced_items()): one at a
  // time on storage that takes milliseconds a read, full slots from the
  // page cache.
  Filled (*fill_up_to)(void* context, std::size_t slot, std::size_t most,
                       std::size_t* items) = nullptr;
  std::size_t most_per_fill = 1;

  // Each worker takes a descriptor table of its own (unshare(CLONE_FILES)),
  // so that its opens and closes take no lock the other threads share.  A
  // copy holds a reference to every descriptor the process had when the
  // worker started, for as long as the worker runs: a pipe closed by
  // another thread meanwhile sees no end, a lock stays held.  Only a caller
  // that owns its process and its descriptors may ask for it.
  bool private_descriptors = false;

  // When not null, the run stops once *stop is not 0 (set from any thread
  // or a signal handler): no fill, work or deliver begins after the
  // engine sees it, which the calling thread does at least every 100 ms
  // and each worker before it takes a slot.  run() returns once the fill
  // and the works in progress have ended; slots filled but not delivered
  // are left as they are.
  const volatile int* stop = nullptr;
};

// Whether `job` has been asked to stop.
inline bool asked_to_stop(const Job& job) {
  return job.stop != nullptr && __atomic_load_n(job.stop, __ATOMIC_ACQUIRE) != 0;
}

// Runs `job` to the end of its input (or until it is asked to stop) with
// up to `jobs` worker threads and one reader thread.  Returns how many worker threads did the work:
// 0 when the calling thread did it all (jobs below 2, a single slot, or no thread could be
// started).  Signals are blocked in the engine's threads, so that the calling thread receives the
// process's signals.
//
// With `most_jobs` above `jobs`, the work may start more workers, up to
// `most_jobs`: twice as many each time a worker's slot kept it waiting in the
// kernel (kWaitsToGrow voluntary context switches or more while it did
// the slot's work; for paced slots, one for every second item over the
// worker's last slots of 16 items or more: reads from a disk, not from the
// page cache).  Work that does not wait keeps `jobs` workers.
unsigned run(const Job& job, unsigned jobs, unsigned most_jobs = 0);

// The voluntary context switches in one slot's work from which a worker
// counts as waiting on the disk.
constexpr long kWaitsToGrow = 4;

// The work a paced slot is given: long enough that the hand-overs of
// slots cost little next to it, short enough that no worker holds items
// that others, idle, could have done.
constexpr unsigned long long kSlotNanoseconds = 1000ULL * 1000;

// The items a paced fill asks for when an item's work takes `item_ns`
// nanoseconds (0: none timed yet), up to `most`.
constexpr std::size_t paced_items(unsigned long long item_ns, std::size_t most) {
  if (most <= 1 || item_ns == 0) return 1;
  const unsigned long long n = kSlotNanoseconds / item_ns;
  return n < 1 ? 1 : n >= most ? most : static_cast<std::size_t>(n);
}

}  // namespace tolve::engine
