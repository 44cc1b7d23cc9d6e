#include "setup/accounts/reporter.h"

#include "setup/common/protocol.h"

namespace velmoran::setup {

void LastErrorReporter::Report(AccountMessage message) {
  const auto id = static_cast<uint32_t>(message);
  if (message == AccountMessage::kComNotInitialised) {
    char* text = nullptr;
    if (report_event(id, &text, 0, nullptr)) {
      SetLastErrorText(text, Allocation::Malloc);
      return;
    }
  }
  LoadErrorString(id);
}

}  // namespace velmoran::setup
