// FifoQueue against std::deque as the model: the same random mix of pushes, pops, indexing and
// clears must give the same contents in the same order, and taking an item frees what it owned.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/fifo_queue.h"

namespace talvex::base {
namespace {

TEST(FifoQueue, BehavesLikeADequeUsedAsAQueue) {
  std::mt19937 random(7);
  FifoQueue<std::string> queue;
  std::deque<std::string> model;
  int next = 0;
  for (int step = 0; step < 20000; ++step) {
    const int op = int(random() % 100);
    if (op < 55) {
      // Long strings, so a moved-from or stale slot would show as a wrong value.
      std::string item = std::to_string(next++) + std::string(40, 'x');
      queue.push_back(item);
      model.push_back(item);
    } else if (op < 98) {
      if (model.empty()) continue;
      ASSERT_EQ(queue.front(), model.front()) << "step " << step;
      queue.pop_front();
      model.pop_front();
    } else {
      queue.clear();
      model.clear();
    }
    ASSERT_EQ(queue.size(), model.size());
    ASSERT_EQ(queue.empty(), model.empty());
    if (!model.empty()) {
      const size_t index = random() % model.size();
      ASSERT_EQ(queue[index], model[index]);
    }
  }
  std::vector<std::string> rest(queue.begin(), queue.end());
  EXPECT_EQ(rest, std::vector<std::string>(model.begin(), model.end()));
}

TEST(FifoQueue, TakingAnItemReleasesWhatItOwns) {
  FifoQueue<std::shared_ptr<int>> queue;
  auto first = std::make_shared<int>(1);
  auto second = std::make_shared<int>(2);
  queue.push_back(first);
  queue.push_back(second);
  queue.pop_front();
  EXPECT_EQ(first.use_count(), 1);  // not kept in a taken slot
  EXPECT_EQ(second.use_count(), 2);
  queue.clear();
  EXPECT_EQ(second.use_count(), 1);
}

}  // namespace
}  // namespace talvex::base
