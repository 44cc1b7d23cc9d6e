#include "ondemand/nvstrods/task_queue.h"

#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/temp_root.h"

namespace velmoran::nvstrods {
namespace {

TEST(TaskSection, HoldsAtMost127UnitsAndReadsWithinTheSection) {
  std::array<uint8_t, kTaskSectionBytes> view{};
  const std::string longId(200, 'T');
  WriteTaskSection(view.data(), longId);
  EXPECT_EQ(ReadTaskSection(view.data()), longId.substr(0, 127));

  // A shorter TaskID after a longer one ends at its own terminator.
  WriteTaskSection(view.data(), "abc");
  EXPECT_EQ(ReadTaskSection(view.data()), "abc");
  WriteTaskSection(view.data(), "");
  EXPECT_EQ(ReadTaskSection(view.data()), "");

  // A cut never leaves half a surrogate pair: 126 units and one pair.
  const std::string astral = std::string(126, 'a') + "\xF0\x9F\x98\x80";
  WriteTaskSection(view.data(), astral);
  EXPECT_EQ(ReadTaskSection(view.data()), std::string(126, 'a'));

  // A section without any terminator (written by someone else) is read
  // only to its end.
  view.fill('A');
  EXPECT_EQ(ReadTaskSection(view.data()).size(), kTaskSectionBytes / 2 * 3);  // 128 units of U+4141
}

TEST(TaskQueue, KeepsOrderHoldsEachTaskOnceAndIsBounded) {
  TaskQueue queue(3);
  EXPECT_EQ(queue.Push("A", "running"), TaskQueue::Add::Queued);
  EXPECT_EQ(queue.Push("B", "running"), TaskQueue::Add::Queued);
  EXPECT_EQ(queue.Push("b", "running"), TaskQueue::Add::AlreadyThere);
  EXPECT_EQ(queue.Push("RUNNING", "running"), TaskQueue::Add::AlreadyThere);
  EXPECT_EQ(queue.Push("C", ""), TaskQueue::Add::Queued);
  EXPECT_EQ(queue.Push("D", ""), TaskQueue::Add::Full);
  std::string id;
  for (const char* expected : {"A", "B", "C"}) {
    ASSERT_TRUE(queue.Pop(id));
    EXPECT_EQ(id, expected);
  }
  EXPECT_FALSE(queue.Pop(id));
}

TEST(HandOverDesk, AcknowledgesWhateverTheMainThreadDoesUntilClosed) {
  velmoran::test::TempRoot root;
  TaskQueueObjects objects;
  ASSERT_TRUE(objects.CreateQueue());
  ASSERT_TRUE(objects.CreateMarker());
  std::vector<std::string> noted;
  std::mutex lock;
  {
    HandOverDesk desk(objects, "T1", [&](const std::string& id) {
      std::lock_guard<std::mutex> g(lock);
      noted.push_back(id);
    });
    // This thread, the resident's main thread, takes no part in them.
    for (const char* id : {"T2", "T3", "t2", "T1"}) EXPECT_EQ(SubmitTaskToQueue(id), SubmitResult::Acknowledged) << id;
    std::string next;
    ASSERT_TRUE(desk.Next(next));
    EXPECT_EQ(next, "T2");
    ASSERT_TRUE(desk.Next(next));
    EXPECT_EQ(next, "T3");
    EXPECT_FALSE(desk.Next(next));
  }
  EXPECT_EQ(noted, (std::vector<std::string>{"T2", "T3"}));
}

}  // namespace
}  // namespace velmoran::nvstrods
