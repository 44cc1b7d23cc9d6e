#pragma once
// What a set-up plug-in does with the management agent and with the
// quarantine manager's program: the quarantine manager registered as a
// service by its own program, the agent's service started for the set-up
// (and stopped again if the set-up started it) with the set-up registered
// as a module, and policy variables written and read through the policy
// library.
//
// - RegisterVltAsService runs "<target directory>vlt /service" (no shell,
//   no inherited descriptors) and waits kRegisterWaitMs on the platform
//   clock.
// - initialize_nvma polls the agent's state kAgentPolls times,
//   kAgentPollMs apart (platform clock).
// - The policy calls with a null connection open their own and close it.
// One AgentConnection per plug-in instance, used from the engine's thread;
// its destructor closes it.
#include <cstdint>
#include <string>

#include "standins/agent/nvma.h"
#include "standins/agent/nvpmapi.h"

namespace velmoran::setup {

// The module OID the set-up registers with the agent under.
inline constexpr char kSetupModuleOid[] = "1.3.6.1.4.1.6047.20.2.3.23.04.1976.1.100";
constexpr const char kVltProgram[] = "vlt";
constexpr const char kVltServiceArgument[] = "/service";
constexpr uint32_t kRegisterWaitMs = 60000;
constexpr int kAgentPolls = 5;
constexpr uint32_t kAgentPollMs = 300;
constexpr uint16_t kSetupNvmaApiVersion = 256;

// `targetDir` ends with a separator ("C:\Prog\Quarantine\"); true when the
// program ended within the wait with exit code 0.
bool RegisterVltAsService(const std::string& targetDir);

class AgentConnection {
 public:
  AgentConnection() = default;
  ~AgentConnection();
  AgentConnection(const AgentConnection&) = delete;
  AgentConnection& operator=(const AgentConnection&) = delete;

  // The agent's service running (started when stopped) and the set-up
  // registered under kSetupModuleOid.
  bool initialize_nvma();
  // Unregisters and stops the agent's service if initialize_nvma started it.
  void Close();

  bool startedAgent() const { return m_startedAgent; }
  HNVMAMODULE module() const { return m_module; }

 private:
  bool initialize();

  HNVMAMODULE m_module = nullptr;
  ZbPolicyVar m_oid = nullptr;
  bool m_startedAgent = false;
};

// 0 on success, 1 on failure; a null connection opens its own.
int SetOidString(ZovConnection connection, const char* oid, const char* value);
// Opens and closes its own connection.
bool WriteMibVersion(const char* oid, int32_t value);
// True on success; a value that does not fit `size` bytes with its
// terminator fails; a null connection opens its own.
bool GetOidString(ZovConnection connection, const char* oid, char* buffer, uint32_t size);
bool GetOidInt(ZovConnection connection, const char* oid, int32_t* value);

}  // namespace velmoran::setup
