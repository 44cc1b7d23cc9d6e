// nvmactl: reads and sets policy and reads alerts through the agent of the
// machine root named by VELMORAN_ROOT.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/timers/clock.h"
#include "standins/agent/alert_wire.h"
#include "standins/agent/bytes.h"
#include "standins/agent/nvma.h"
#include "standins/agent/nvpmapi.h"
#include "standins/agent/policy_data.h"
#include "standins/agent/policy_text.h"
#include "standins/agent/policy_var.h"

// Under AddressSanitizer: no leak check at exit. The tests run nvmactl
// thousands of times to set and read policy, and the exit scan took about two
// thirds of each short run's time; the library code it runs is checked in
// the programs and tests that link it. A leak check asked for in
// ASAN_OPTIONS still runs.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

constexpr uint32_t kSendTimeoutMs = 10000;

const char* kUsage =
    "usage: nvmactl policy get OID\n"
    "       nvmactl policy set OID VALUE            (decimal integer)\n"
    "       nvmactl policy set OID TEXT --string\n"
    "       nvmactl policy set OID HEX --binary\n"
    "       nvmactl policy list [SUBTREE]\n"
    "       nvmactl policy table OID\n"
    "       nvmactl policy import FILE\n"
    "       nvmactl alerts [--follow]\n"
    "       nvmactl reports                        (what the report-transfer broker received)\n"
    "       nvmactl ping [OID]\n"
    "       nvmactl send MODULE-OID MESSAGE-ID [HEX-DATA]\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "nvmactl: %s\n", what.c_str());
  return 1;
}

std::string AgentError(NVMASTATUS st) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "0x%08X", st);
  return std::string("agent status ") + buf + " (" + NVMAStatusText(st) + ")";
}

class Session {
 public:
  ~Session() {
    if (m_module) NVMAUnregisterModule(m_module);
  }
  NVMASTATUS Open() {
    NVMAInitialize(NVMA_API_VERSION, 0);
    std::string oid = "1.3.6.1.4.1.6047.11.2." + std::to_string(getpid());
    ZbPolicyVar var = nullptr;
    ZbpCreatePolicyOID(oid.c_str(), &var);
    NVMASTATUS st = NVMARegisterModule(&m_module, var);
    ZbpClose(var);
    return st;
  }
  // One request; the agent status, the reply in `reply`.
  NVMASTATUS Request(const char* dest, uint32_t id, const std::vector<uint8_t>& data, std::vector<uint8_t>& reply,
                     uint32_t timeoutMs = NVMA_POLICY_TIMEOUT_MS) {
    ZbPolicyVar var = nullptr;
    if (ZbpCreatePolicyOID(dest, &var) != ZBP_OK) return NVMA_E_INVALID_PARAMETER;
    HNVMAMSG msg = nullptr;
    NVMACreateMessage(id, &msg);
    NVMASetMessageData(msg, data.data(), static_cast<uint32_t>(data.size()));
    NVMASTATUS st = NVMASendMessage(m_module, var, msg, timeoutMs);
    const void* p = nullptr;
    uint32_t n = 0;
    NVMAGetResponseDataBuffer(msg, &p, &n);
    reply.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    NVMADeleteMessage(msg);
    ZbpClose(var);
    return st;
  }
  // A policy handler request: its policy status, the rest of the reply.
  int32_t Policy(uint32_t id, const std::vector<uint8_t>& data, std::vector<uint8_t>& rest, std::string& error) {
    std::vector<uint8_t> reply;
    NVMASTATUS st = Request(NVMA_POLICY_HANDLER_OID, id, data, reply);
    if (st != NVMA_OK) {
      error = AgentError(st);
      return static_cast<int32_t>(st);
    }
    if (reply.size() < 4) {
      error = "short reply from the policy handler";
      return ZBP_E_COMM;
    }
    rest.assign(reply.begin() + 4, reply.end());
    int32_t rc = static_cast<int32_t>(plat::LoadU32le(reply.data()));
    if (rc != 0) error = "policy status " + std::to_string(rc);
    return rc;
  }

 private:
  HNVMAMODULE m_module = nullptr;
};

void PrintRows(const std::string& prefix, const nvpolicy::Table& t) {
  for (const auto& row : t.rows) {
    std::string line = prefix + "|";
    for (size_t c = 0; c < row.size(); ++c) {
      line += c ? ", " : " ";
      if (row[c].type == nvpolicy::ValueType::String)
        line += nvpolicy::QuoteText(row[c].s);
      else
        line += std::to_string(row[c].i);
    }
    std::puts(line.c_str());
  }
}

std::string ValueText(const nvpolicy::Value& v) {
  if (v.type == nvpolicy::ValueType::String) return nvpolicy::QuoteText(v.s);
  if (v.type == nvpolicy::ValueType::Table) return "table";
  return nvpolicy::DescribeValue(v);
}

bool GetValue(Session& s, const nvpolicy::Oid& oid, nvpolicy::Value& v, std::string& error) {
  std::vector<uint8_t> rest;
  if (s.Policy(CHM_GET_POLICY, nvpolicy::PackOid(oid), rest, error) != 0) return false;
  std::optional<uint64_t> changeNumber;
  if (!nvpolicy::DecodeGetReply(rest.data(), rest.size(), v, changeNumber)) {
    error = "malformed value";
    return false;
  }
  return true;
}

int PolicyGet(Session& s, const std::string& text, bool tableOnly) {
  nvpolicy::Oid oid;
  if (!nvpolicy::ParseOid(text, oid) || oid.wildcard) return Fail("bad OID: " + text);
  nvpolicy::Value v;
  std::string error;
  if (!GetValue(s, oid, v, error)) return Fail(text + ": " + error);
  if (tableOnly) {
    if (v.type != nvpolicy::ValueType::Table) return Fail(text + ": not a table");
    PrintRows("", v.table);
    return 0;
  }
  if (v.type == nvpolicy::ValueType::String)
    std::puts(v.s.c_str());
  else if (v.type == nvpolicy::ValueType::Table)
    PrintRows("", v.table);
  else
    std::puts(nvpolicy::DescribeValue(v).c_str());
  return 0;
}

int PolicySet(Session& s, const std::string& oidText, const std::string& value, const std::string& kind) {
  nvpolicy::SetEntry e;
  if (!nvpolicy::ParseOid(oidText, e.oid) || e.oid.wildcard) return Fail("bad OID: " + oidText);
  if (kind == "--string") {
    e.value.type = nvpolicy::ValueType::String;
    e.value.s = value;
  } else if (!nvpolicy::ParseScalarValue(kind == "--binary" ? "hex:" + value : value, e.value) ||
             e.value.type != (kind == "--binary" ? nvpolicy::ValueType::Binary : nvpolicy::ValueType::Int)) {
    return Fail("bad value: " + value);
  }
  std::vector<uint8_t> rest;
  std::string error;
  if (s.Policy(CHM_SET_POLICY, nvpolicy::EncodeSetPackage(e), rest, error) != 0) return Fail(oidText + ": " + error);
  return 0;
}

int PolicyList(Session& s, const std::string& subtree) {
  nvpolicy::Oid prefix;
  if (!subtree.empty()) {
    std::string t = subtree;
    if (t.size() > 2 && t.compare(t.size() - 2, 2, ".*") == 0) t.resize(t.size() - 2);
    if (!nvpolicy::ParseOid(t, prefix)) return Fail("bad OID: " + subtree);
  }
  nvpolicy::Oid at = prefix;
  // The subtree's own variable comes first when it exists.
  bool first = !prefix.parts.empty();
  for (;;) {
    nvpolicy::Oid oid;
    std::string error;
    if (first) {
      first = false;
      nvpolicy::Value v;
      if (GetValue(s, prefix, v, error)) {
        std::printf("%s = %s\n", nvpolicy::FormatOid(prefix).c_str(), ValueText(v).c_str());
        if (v.type == nvpolicy::ValueType::Table) PrintRows("", v.table);
      }
      continue;
    }
    std::vector<uint8_t> rest;
    int32_t rc = s.Policy(CHM_NEXT_OID, at.parts.empty() ? std::vector<uint8_t>{} : nvpolicy::PackOid(at), rest, error);
    if (rc == ZBP_E_NO_OID) return 0;
    if (rc != 0) return Fail(error);
    nvma_wire::Reader r(rest.data(), rest.size());
    if (!nvpolicy::UnpackOid(r, oid)) return Fail("malformed reply");
    if (oid.parts.size() < prefix.parts.size() ||
        !std::equal(prefix.parts.begin(), prefix.parts.end(), oid.parts.begin()))
      return 0;
    nvpolicy::Value v;
    if (GetValue(s, oid, v, error)) {
      std::printf("%s = %s\n", nvpolicy::FormatOid(oid).c_str(), ValueText(v).c_str());
      if (v.type == nvpolicy::ValueType::Table) PrintRows("", v.table);
    }
    at = oid;
  }
}

int PolicyImport(Session& s, const std::string& file) {
  std::error_code ec;
  std::string full = std::filesystem::absolute(file, ec).string();
  if (ec || full.size() > kMaxImportPathBytes) return Fail("bad file name: " + file);
  std::vector<uint8_t> data(full.begin(), full.end());
  data.push_back(0);
  std::vector<uint8_t> reply;
  NVMASTATUS st = s.Request(NVMA_POLICY_HANDLER_OID, CHM_IMPORT_FILE, data, reply);
  if (st != NVMA_OK) return Fail(AgentError(st));
  if (reply.size() != 4) return Fail("malformed reply");
  int32_t rc = static_cast<int32_t>(plat::LoadU32le(reply.data()));
  if (rc != 0) return Fail(file + ": import failed, policy status " + std::to_string(rc));
  return 0;
}

std::string Field(const std::optional<std::string>& t) {
  std::string s = t.value_or("");
  for (char& c : s)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return s;
}

int Alerts(Session& s, bool follow) {
  uint64_t last = 0;
  for (;;) {
    nvma_wire::Writer w;
    w.u32le(static_cast<uint32_t>(last));
    w.u32le(static_cast<uint32_t>(last >> 32));
    w.u32le(1000);
    std::vector<uint8_t> reply;
    NVMASTATUS st = s.Request(NVMA_ALERT_HANDLER_OID, AHM_READ_ALERTS, w.bytes(), reply);
    if (st != NVMA_OK) return Fail(AgentError(st));
    nvma_wire::Reader r(reply.data(), reply.size());
    uint32_t count = r.u32le();
    for (uint32_t i = 0; i < count && r.ok(); ++i) {
      uint64_t id = r.u32le();
      id |= static_cast<uint64_t>(r.u32le()) << 32;
      uint64_t t = r.u32le();
      t |= static_cast<uint64_t>(r.u32le()) << 32;
      std::vector<uint8_t> record;
      if (!r.blob(record, 1u << 24)) break;
      last = id;
      nvma_alert::WireAlert a;
      if (!nvma_alert::ParseWireAlert(record.data(), record.size(), a)) continue;
      time_t secs = static_cast<time_t>(t / 1000);
      tm tmv{};
      gmtime_r(&secs, &tmv);
      char when[40];
      std::strftime(when, sizeof(when), "%Y-%m-%dT%H:%M:%SZ", &tmv);
      std::string line = std::to_string(id) + "\t" + when + "\t" + Field(a.sourceOid) + "\t" + Field(a.sourceName) +
                         "\t" + std::to_string(a.alertId) + "\t" + std::to_string(a.severity);
      for (const auto& arg : a.args) line += "\t" + Field(arg);
      std::puts(line.c_str());
    }
    std::fflush(stdout);
    if (!follow) {
      if (count < 1000) return 0;
      continue;
    }
    if (count < 1000) plat::SleepMs(500);
  }
}

int Ping(Session& s, const std::string& oid) {
  std::vector<uint8_t> reply;
  NVMASTATUS st = s.Request(oid.c_str(), NVMAM_PING, {}, reply, 5000);
  if (st != NVMA_OK) return Fail(oid + ": " + AgentError(st));
  std::printf("%s answers\n", oid.c_str());
  return 0;
}

// The report-transfer broker's list: task id, last event, bytes, source
// path and received copy, one transfer a line.
int Reports(Session& s) {
  std::vector<uint8_t> reply;
  NVMASTATUS st = s.Request(NVMA_NRB_HANDLER_OID, NRBM_LIST_RECEIVED, {}, reply, kSendTimeoutMs);
  if (st != NVMA_OK) return Fail(AgentError(st));
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  return 0;
}

// One message to a module as another module would send it; prints the
// module's status and its reply data in hexadecimal.
int Send(Session& s, const std::string& oid, const std::string& idText, const std::string& hex) {
  char* end = nullptr;
  errno = 0;
  unsigned long id = std::strtoul(idText.c_str(), &end, 0);
  if (idText.empty() || *end != '\0' || errno != 0 || id > 0xFFFFFFFFul) return Fail("bad message id: " + idText);
  nvpolicy::Value data;
  if (!hex.empty() && (!nvpolicy::ParseScalarValue("hex:" + hex, data) || data.type != nvpolicy::ValueType::Binary))
    return Fail("bad hex data: " + hex);
  std::vector<uint8_t> reply;
  std::vector<uint8_t> bytes(data.s.begin(), data.s.end());
  NVMASTATUS st = s.Request(oid.c_str(), static_cast<uint32_t>(id), bytes, reply, kSendTimeoutMs);
  std::printf("status 0x%08X\n", st);
  std::string line;
  for (uint8_t b : reply) {
    char two[3];
    std::snprintf(two, sizeof(two), "%02X", b);
    line += two;
  }
  if (!line.empty()) std::puts(line.c_str());
  return st == NVMA_E_NOT_CONNECTED || st == NVMA_E_TRANSPORT ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return Usage();
  Session s;
  auto open = [&]() -> int {
    NVMASTATUS st = s.Open();
    if (st == NVMA_E_NOT_CONNECTED) return Fail("the agent is not running (" + AgentError(st) + ")");
    if (st != NVMA_OK) return Fail(AgentError(st));
    return 0;
  };
  if (a[0] == "ping" && a.size() <= 2) {
    if (int rc = open()) return rc;
    return Ping(s, a.size() == 2 ? a[1] : NVMA_POLICY_HANDLER_OID);
  }
  if (a[0] == "alerts" && (a.size() == 1 || (a.size() == 2 && a[1] == "--follow"))) {
    if (int rc = open()) return rc;
    return Alerts(s, a.size() == 2);
  }
  if (a[0] == "reports" && a.size() == 1) {
    if (int rc = open()) return rc;
    return Reports(s);
  }
  if (a[0] == "send" && (a.size() == 3 || a.size() == 4)) {
    if (int rc = open()) return rc;
    return Send(s, a[1], a[2], a.size() == 4 ? a[3] : "");
  }
  if (a[0] != "policy" || a.size() < 2) return Usage();
  const std::string& cmd = a[1];
  if (cmd == "get" && a.size() == 3) {
    if (int rc = open()) return rc;
    return PolicyGet(s, a[2], false);
  }
  if (cmd == "table" && a.size() == 3) {
    if (int rc = open()) return rc;
    return PolicyGet(s, a[2], true);
  }
  if (cmd == "set") {
    // The kind flag may stand anywhere after "set".
    std::string kind;
    std::vector<std::string> rest;
    for (size_t i = 2; i < a.size(); ++i) {
      if ((a[i] == "--string" || a[i] == "--binary") && kind.empty())
        kind = a[i];
      else
        rest.push_back(a[i]);
    }
    if (rest.size() != 2) return Usage();
    if (int rc = open()) return rc;
    return PolicySet(s, rest[0], rest[1], kind);
  }
  if (cmd == "list" && a.size() <= 3) {
    if (int rc = open()) return rc;
    return PolicyList(s, a.size() == 3 ? a[2] : "");
  }
  if (cmd == "import" && a.size() == 3) {
    if (int rc = open()) return rc;
    return PolicyImport(s, a[2]);
  }
  return Usage();
}
