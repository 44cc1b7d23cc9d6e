#include "tests/support/agent/agent_env.h"

#include <signal.h>

#include <cstdio>

#include "foundation/policy/policy_client.h"
#include "platform/services/services.h"
#include "standins/agent/bytes.h"

namespace velmoran::test {

int Ctl(const std::vector<std::string>& args, std::string* out) { return Run(NVMACTL_BINARY, args, out); }

bool Set(const std::string& oid, const std::string& value, bool text) {
  std::vector<std::string> args{"policy", "set", oid, value};
  if (text) args.push_back("--string");
  return Ctl(args) == 0;
}

bool Import(const std::string& dir, const std::string& text) {
  std::string path = dir + "/import.txt";
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  return Ctl({"policy", "import", path}) == 0;
}

std::string Get(const std::string& oid) {
  std::string out;
  if (Ctl({"policy", "get", oid}, &out) != 0) return "<unset>";
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::vector<nvma_alert::WireAlert> KeptAlerts(HNVMAMODULE session) {
  ZbPolicyVar dest = nullptr;
  ZbpCreatePolicyOID(NVMA_ALERT_HANDLER_OID, &dest);
  HNVMAMSG msg = nullptr;
  NVMACreateMessage(AHM_READ_ALERTS, &msg);
  uint8_t request[12] = {};
  NVMASetMessageData(msg, request, sizeof(request));
  std::vector<nvma_alert::WireAlert> out;
  if (NVMASendMessage(session, dest, msg, 15000) == NVMA_OK) {
    const void* p = nullptr;
    uint32_t n = 0;
    NVMAGetResponseDataBuffer(msg, &p, &n);
    nvma_wire::Reader r(static_cast<const uint8_t*>(p), n);
    uint32_t count = r.u32le();
    for (uint32_t i = 0; i < count && r.ok(); ++i) {
      r.skip(16);  // the kept record's 64-bit number and time
      std::vector<uint8_t> record;
      r.blob(record, 1 << 20);
      nvma_alert::WireAlert a;
      if (nvma_alert::ParseWireAlert(record.data(), record.size(), a)) out.push_back(a);
    }
  }
  NVMADeleteMessage(msg);
  ZbpClose(dest);
  return out;
}

Session::Session(const char* oid) {
  NVMAInitialize(NVMA_API_VERSION, 0);
  PolicyClientInit();
  ZbPolicyVar var = nullptr;
  ZbpCreatePolicyOID(oid, &var);
  HNVMAMODULE module = nullptr;
  status = NVMARegisterModule(&module, var);
  ZbpClose(var);
  m_hSession = module;
}

Session::~Session() {
  if (HNVMAMODULE m = session()) NVMAUnregisterModule(m);
}

bool AgentService::Install() { return Run(NVMA_BINARY, {"--install"}) == 0; }

bool AgentService::Start() {
  if (plat::svc::StartService("NVMA") != ERROR_SUCCESS) return false;
  return WaitState(plat::svc::SERVICE_RUNNING);
}

bool AgentService::WaitState(DWORD state) {
  return Eventually([&] {
    plat::svc::SERVICE_STATUS s;
    return plat::svc::QueryServiceStatus("NVMA", s) == ERROR_SUCCESS && s.currentState == state;
  });
}

bool AgentService::Settled() {
  plat::svc::SERVICE_STATUS s;
  return plat::svc::QueryServiceStatus("NVMA", s) == ERROR_SUCCESS &&
         s.currentState != plat::svc::SERVICE_START_PENDING && s.currentState != plat::svc::SERVICE_STOP_PENDING;
}

bool AgentService::Stop() {
  plat::svc::SERVICE_STATUS s;
  if (plat::svc::ControlService("NVMA", plat::svc::SERVICE_CONTROL_STOP, s) != ERROR_SUCCESS) return false;
  return WaitState(plat::svc::SERVICE_STOPPED);
}

void AgentService::Kill(int sig) {
  plat::svc::ServiceStatusProcess s;
  if (plat::svc::QueryServiceStatusEx("NVMA", s) == ERROR_SUCCESS && s.processId != 0) {
    ::kill(static_cast<pid_t>(s.processId), sig);
    WaitState(plat::svc::SERVICE_STOPPED);
  }
}

}  // namespace velmoran::test
