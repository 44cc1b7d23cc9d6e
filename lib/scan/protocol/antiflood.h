#pragma once
// Anti-flood accounting of control connections: a limit per client host (a
// remote address, or a local account: admission.h) and a limit for the
// whole server.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace nvavsd {

class FAntiFlood {
 public:
  // A negative global threshold becomes 500, a negative local one 250, and 0
  // means no practical limit (1000000).
  FAntiFlood(int32_t globalThreshold, int32_t localThreshold);
  virtual ~FAntiFlood();
  FAntiFlood(const FAntiFlood&) = delete;
  FAntiFlood& operator=(const FAntiFlood&) = delete;

  // Admits one connection from the host (a dotted address, or a local
  // account's key) or refuses it.
  bool addIfApproved(const std::string& host);
  // Gives one connection of the host back. A host's entry goes when its last
  // connection is given back, so the table holds only hosts with connections.
  void removeApproved(const std::string& host);
  // Takes new thresholds; connections already admitted stay admitted.
  void changeOptions(int32_t globalThreshold, int32_t localThreshold);

  int32_t globalThreshold() const;
  int32_t localThreshold() const;
  int32_t overallConnections() const;
  // Connections counted for the host; 0 when it has no entry.
  int32_t hostConnections(const std::string& host) const;
  size_t hostCount() const;

 private:
  mutable std::mutex m_lock;
  std::map<std::string, int32_t> m_hosts;
  int32_t m_global = 0;
  int32_t m_local = 0;
  int32_t m_overall = 0;
};

// The process-wide instance, created at start-up.
extern FAntiFlood* g_theAntiFlooder;

}  // namespace nvavsd
