// The broker's status packs as a status message carries them: the pack
// reader alone and through the message. An accepted record packs again to
// the same fields.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ondemand/report/ods_report.h"
#include "tests/support/fuzz_target.h"

using namespace velmoran::ods;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NrbTaskStatusRecord direct;
  bool tooLong = false;
  CNrbTaskInfo info;
  info.Load(data, size);
  const bool ok = info.Unpack(direct, &tooLong);

  HNVMAMSG msg = nullptr;
  if (NVMACreateMessage(NRB_TASK_STATUS, &msg) == NVMA_OK) {
    NrbTaskStatusRecord viaMessage;
    if (NVMASetMessageData(msg, data, static_cast<uint32_t>(size)) == NVMA_OK &&
        NrbUnpackFromMessage(msg, viaMessage, 1) != ok)
      __builtin_trap();
    NVMADeleteMessage(msg);
  }
  if (ok) {
    if (direct.fileName[kNrbFileNameField - 1] != '\0') __builtin_trap();
    NrbTaskStatusRecord again;
    CNrbTaskInfo repacked;
    const auto bytes = PackStatusRecord(direct, direct.fileName);
    repacked.Load(bytes.data(), bytes.size());
    if (!repacked.Unpack(again) || again.taskId != direct.taskId || again.lastEvent != direct.lastEvent ||
        std::strcmp(again.fileName, direct.fileName) != 0)
      __builtin_trap();
  }
  return 0;
}
