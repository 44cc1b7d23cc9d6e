// nvcipscan: scans objects through the scan client the way a scanner does.
// It checks in with the management agent, reads the scan-client settings
// from policy, starts the client, and for each NAME=PATH argument (PATH
// "@testfile" is the standard anti-virus test file, assembled in memory)
// prints whether the attachment filter's program list matches the object's
// real type, and the verdict of the scan servers. An argument
// "--options=TEXT" gives the objects after it TEXT as their own option string
// (as a scanner's GetScanOptions does), e.g. -max-nested-mime=1 to have the
// server open a whole mail: a client of the scanners' type gets mail nesting
// 0, so a mail without it is given whole to the engines.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/agent/nvma_connection.h"
#include "foundation/alerts/alerts.h"
#include "foundation/policy/policy_client.h"
#include "foundation/policy/product_oids.h"
#include "foundation/settings/settings.h"
#include "scan-client/filetype/ftr.h"
#include "scan-client/manager/memory_request.h"
#include "scan-client/manager/nvcip_startup.h"
#include "scan-client/manager/scan_manager.h"
#include "standins/scanfw/signatures.h"

namespace {

namespace sc = velmoran::scanclient;

constexpr const char* kSourceName = "NVSMTPHK";
// The extension list of the demo's attachment filter.
constexpr const char* kProgramList = "exe com scr pif bat";

bool ReadObject(const std::string& path, std::string& out) {
  if (path == "@testfile") {
    out = scanfw::StandardTestFile();
    return true;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

const char* Status(HRESULT hr) {
  switch (hr) {
    case S_OK: return "scanned";
    case S_FALSE: return "passed unscanned";
    case sc::NVCIP_S_NOT_CONNECTED: return "no scan server";
    case sc::NVCIP_S_SCAN_FAILED: return "scan failed";
    default: return "failed";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: nvcipscan [--options=TEXT] NAME=PATH|NAME=@testfile ...\n");
    return 2;
  }
  // Checks in with the agent as a module of the mail-server product.
  NvmaConnection agent;
  HNVMAMODULE module = nullptr;
  ZbPolicyVar oid = nullptr;
  if (NVMAInitialize(NVMA_API_VERSION, 0) > 0x3FFFFFFFu || PolicyClientInit() != ZBP_OK ||
      ZbpCreatePolicyOID(velmoran::oid::kProductArea, &oid) != ZBP_OK ||
      NVMARegisterModule(&module, oid) > 0x3FFFFFFFu) {
    std::fprintf(stderr, "nvcipscan: the management agent cannot be reached\n");
    return 1;
  }
  ZbpClose(oid);
  agent.m_hSession = module;
  CSettings settings(&agent);
  settings.read(true);
  report_init(module, kSourceName, velmoran::oid::kProductArea);
  sc::ScanClientSettings s;
  sc::ReadScanClientSettings(settings, module, s);
  std::printf("scan servers '%s', direct mode %s, in-memory size %u KB, reconnect %u s, time-out %u s\n",
              s.servers.c_str(), s.directMode ? "on" : "off", s.sharedMemoryKB, s.reconnectIntervalSec,
              s.connectionTimeoutSec);
  bool typesLoaded = sc::ftr_initialize() && sc::ftr_updateMagicDatabase(sc::FtrDatabasePath().c_str());
  if (!typesLoaded) std::printf("file types: the type database could not be loaded\n");
  if (!sc::nvcip_startup(s)) {
    std::fprintf(stderr, "nvcipscan: the scan client did not start\n");
    return 1;
  }
  int failures = 0;
  std::string options;
  constexpr std::string_view kOptionsArg = "--options=";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with(kOptionsArg)) {
      options = arg.substr(kOptionsArg.size());
      continue;
    }
    size_t eq = arg.find('=');
    std::string name = eq == std::string::npos ? arg : arg.substr(0, eq);
    std::string path = eq == std::string::npos ? arg : arg.substr(eq + 1);
    std::string content;
    if (!ReadObject(path, content)) {
      std::printf("%-16s cannot be read from %s\n", name.c_str(), path.c_str());
      ++failures;
      continue;
    }
    bool program = sc::ftr_doesMatchExtListMem(name.c_str(), content.data(), content.size(), kProgramList, false);
    sc::MemoryScanRequest request(name, content);
    request.m_options = options;
    int32_t result = 0;
    std::string text;
    HRESULT hr = sc::zbsm_ScanContent(&request, nullptr, &result, &text);
    std::printf("%-16s %7zu bytes  program list: %-3s  %s: result %d \"%s\"%s%s\n", name.c_str(), content.size(),
                program ? "yes" : "no", Status(hr), result, text.c_str(), request.m_server.empty() ? "" : " from ",
                request.m_server.c_str());
    if (FAILED(hr)) ++failures;
  }
  sc::nvcip_shutdown();
  sc::ftr_terminate();
  report_close();
  NVMAUnregisterModule(module);
  return failures ? 1 : 0;
}
