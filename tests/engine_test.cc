// The threaded engine's number of workers: work that waits in the kernel
// makes it start more, up to the most allowed; work that does not keeps
// the workers it started with.  Every slot is delivered once, in order.
#include "identify/engine.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <vector>

namespace tolve {
namespace {

struct Counted {
  std::size_t fills = 0;  // fills so far (the reader thread alone)
  std::size_t total = 0;  // fills to make
  std::vector<std::size_t> in_slot;
  std::vector<std::size_t> delivered;
  bool waits = false;  // each slot's work sleeps (a wait in the kernel)
  std::atomic<int> at_once{0};
  std::atomic<int> most_at_once{0};
};

engine::Filled fill(void* context, std::size_t slot, bool* has_work) {
  Counted& c = *static_cast<Counted*>(context);
  *has_work = c.fills < c.total;
  if (*has_work) c.in_slot[slot] = c.fills++;
  return c.fills < c.total ? engine::Filled::kMore : engine::Filled::kLast;
}

void work(void* context, std::size_t, unsigned char*) {
  Counted& c = *static_cast<Counted*>(context);
  const int now = ++c.at_once;
  int seen = c.most_at_once.load();
  while (now > seen && !c.most_at_once.compare_exchange_weak(seen, now)) {
  }
  if (c.waits) {
    for (int i = 0; i < engine::kWaitsToGrow + 1; ++i) {
      timespec t = {0, 200000};  // 0.2 ms
      nanosleep(&t, nullptr);
    }
  } else {
    // Busy, in user space only: no wait in the kernel.
    volatile unsigned sum = 0;
    for (unsigned i = 0; i < 20000; ++i) sum = sum + i;
  }
  --c.at_once;
}

void deliver(void* context, std::size_t slot, bool) {
  Counted& c = *static_cast<Counted*>(context);
  c.delivered.push_back(c.in_slot[slot]);
}

unsigned run(Counted& c, std::size_t slots, unsigned jobs, unsigned most) {
  c.in_slot.assign(slots, 0);
  engine::Job job = {&c, slots, fill, work, deliver, nullptr};
  return engine::run(job, jobs, most);
}

void expect_in_order(const Counted& c) {
  ASSERT_EQ(c.delivered.size(), c.total);
  for (std::size_t i = 0; i < c.total; ++i) ASSERT_EQ(c.delivered[i], i);
}

TEST(Engine, WorkThatWaitsGrowsTheWorkersToTheMost) {
  Counted c;
  c.total = 400;
  c.waits = true;
  EXPECT_EQ(run(c, 34, 2, 16), 16u);
  expect_in_order(c);
  EXPECT_GT(c.most_at_once.load(), 2);
}

TEST(Engine, WorkThatDoesNotWaitKeepsItsWorkers) {
  Counted c;
  c.total = 2000;
  EXPECT_EQ(run(c, 34, 3, 16), 3u);
  expect_in_order(c);
}

TEST(Engine, WithoutAMostTheWorkersStayWhateverTheWork) {
  Counted c;
  c.total = 200;
  c.waits = true;
  EXPECT_EQ(run(c, 34, 3, 0), 3u);
  expect_in_order(c);
  Counted one;
  one.total = 50;
  one.waits = true;
  EXPECT_EQ(run(one, 34, 1, 0), 0u);  // the calling thread alone
  expect_in_order(one);
}

TEST(Engine, OneWorkerGrowsToo) {
  Counted c;
  c.total = 200;
  c.waits = true;
  EXPECT_EQ(run(c, 10, 1, 4), 4u);
  expect_in_order(c);
}

}  // namespace
}  // namespace tolve
