#include "update-handler/nvpxs4dpg/handler_settings.h"

#include "platform/registry/registry.h"
#include "update-handler/nvpxs4dpg/handler_record.h"

namespace nvpxs4dpg {

HandlerSettings ReadHandlerSettings() {
  HandlerSettings s;
  plat::reg::Key key;
  if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kHandlerKey, key) != ERROR_SUCCESS) return s;
  for (auto [name, member] : {std::pair{"ManifestPublisher", &s.manifestPublisher},
                              std::pair{"UpdateAgentDirectory", &s.updateAgentDirectory}}) {
    std::string value;
    if (key.GetString(name, value) == ERROR_SUCCESS && !value.empty() && value.size() < kMaxRecordText) *member = value;
  }
  return s;
}

}  // namespace nvpxs4dpg
