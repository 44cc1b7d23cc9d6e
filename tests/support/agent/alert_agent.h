#pragma once
// A real agent (nvma) for tests of a program's alerts: started on the test's
// root, with this process checked in as `source` for the queue-less sender,
// and the alerts it received read back. The test target declares
// velmoran_test_needs(... AGENT).
#include <string>
#include <vector>

#include "foundation/alerts/noqueue/noqueue_alerts.h"
#include "standins/agent/nvma.h"
#include "standins/agent/nvpmapi.h"
#include "tests/support/agent/agent_process.h"

namespace velmoran::test {

class AlertAgent {
 public:
  // Starts the agent and checks in; false when either fails.
  bool Start(const char* source, const char* moduleOid) {
    if (!m_agent.Start()) return false;
    NVMAInitialize(NVMA_API_VERSION, 0);
    ZbPolicyVar oid = nullptr;
    ZbpCreatePolicyOID(moduleOid, &oid);
    const bool registered = NVMARegisterModule(&m_session, oid) == NVMA_OK;
    ZbpClose(oid);
    m_source = source;
    return registered && noqueue::report_init(m_session, source, moduleOid);
  }
  ~AlertAgent() {
    noqueue::report_close();
    if (m_session != nullptr) NVMAUnregisterModule(m_session);
  }

  // Every alert received from the source so far, as "id severity arg1|arg2|...".
  std::vector<std::string> Alerts() {
    std::string out;
    Run(NVMACTL_BINARY, {"alerts"}, &out);
    std::vector<std::string> alerts;
    const std::string key = "\t" + m_source + "\t";
    for (size_t pos = 0; pos < out.size();) {
      size_t end = out.find('\n', pos);
      if (end == std::string::npos) end = out.size();
      const std::string line = out.substr(pos, end - pos);
      pos = end + 1;
      const size_t at = line.find(key);
      if (at == std::string::npos) continue;
      std::vector<std::string> fields;
      for (size_t f = at + key.size(); f <= line.size();) {
        size_t tab = line.find('\t', f);
        if (tab == std::string::npos) tab = line.size();
        fields.push_back(line.substr(f, tab - f));
        f = tab + 1;
      }
      std::string text = fields.size() > 1 ? fields[0] + " " + fields[1] : line;
      for (size_t i = 2; i < fields.size(); ++i) text += (i == 2 ? " " : "|") + fields[i];
      alerts.push_back(text);
    }
    return alerts;
  }
  // How many alerts of that id were received.
  size_t Count(int id) {
    size_t n = 0;
    const std::string prefix = std::to_string(id) + " ";
    for (const std::string& a : Alerts()) n += a.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  AgentProcess m_agent;
  HNVMAMODULE m_session = nullptr;
  std::string m_source;
};

}  // namespace velmoran::test
