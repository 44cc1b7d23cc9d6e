// A TaskID and a task name from outside bytes: an accepted TaskID gives a
// work-item name the scheduler takes (bounded, no separators or control
// characters) holding the TaskID whole, and parameters that are one argument.
#include <cstdint>
#include <string>
#include <string_view>

#include "service/scheduling/work_item.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  const size_t split = all.find('\n');
  const std::string_view taskId = all.substr(0, split);
  const std::string_view name = split == std::string_view::npos ? std::string_view() : all.substr(split + 1);
  if (!velmoran::scheduling::IsAcceptableTaskId(taskId)) return 0;
  const std::string item = velmoran::scheduling::WorkItemName(name, taskId);
  if (item.size() > velmoran::scheduler::kMaxWorkItemName) __builtin_trap();
  if (item.find_first_of("/\\") != std::string::npos) __builtin_trap();
  for (char c : item)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) __builtin_trap();
  const std::string tail = " (" + std::string(taskId) + ")";
  if (item.compare(item.size() - tail.size(), tail.size(), tail) != 0) __builtin_trap();
  const std::string parameters = velmoran::scheduling::WorkItemParameters(taskId);
  // The scheduler passes the parameters trimmed as one argument: it must be
  // "-id:" and the TaskID, with nothing a command line would split.
  if (parameters.substr(1) != "-id:" + std::string(taskId)) __builtin_trap();
  if (parameters.find_first_of(" \t", 1) != std::string::npos) __builtin_trap();
  return 0;
}
