#pragma once
// The update handler's own settings, values of its registry key (KEY of
// handler_record.h), read once per run:
//   ManifestPublisher     SZ  the publisher name a package manifest must be
//                             signed by (its certificate's common name)
//   UpdateAgentDirectory  SZ  the update agent's folder, whose reset tool
//                             the handler runs after a failure; a
//                             Windows-style or absolute path, mapped onto
//                             the machine
// A missing or empty value keeps the default.
#include <string>

namespace nvpxs4dpg {

inline constexpr char kDefaultManifestPublisher[] = "Quillet Norvane Update Publisher";
inline constexpr char kDefaultUpdateAgentDirectory[] = "C:\\Program Files\\Quillet\\Norvane\\NVDPG";

struct HandlerSettings {
  std::string manifestPublisher = kDefaultManifestPublisher;
  std::string updateAgentDirectory = kDefaultUpdateAgentDirectory;
};

HandlerSettings ReadHandlerSettings();

}  // namespace nvpxs4dpg
