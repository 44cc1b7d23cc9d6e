#pragma once
// A machine for the directory tests: a fresh root whose registry names the
// computer, its DNS domain and the information store's keys, with the
// directory code's caches forgotten before and after.
#include <string>

#include "foundation/text/system.h"
#include "tests/support/trace/trace_capture.h"
#include "platform/host/host.h"
#include "platform/registry/registry.h"
#include "lib/directory/environment.h"
#include "tests/support/temp_root.h"

namespace velmoran::directory::test {

class Machine {
 public:
  Machine() {
    plat::reg::ResetForTests();
    ResetEnvironmentCaches();
  }
  ~Machine() {
    ResetEnvironmentCaches();
    plat::reg::ResetForTests();
  }

  static plat::reg::Key Key(const std::string& path) {
    plat::reg::Key k;
    plat::reg::Key::Create(plat::reg::Hive::LocalMachine, path, k);
    return k;
  }
  static void SetHost(const std::string& name, const std::string& domain) {
    Key(plat::host::kComputerNameKey).SetString(plat::host::kComputerNameValue, name);
    Key(plat::host::kTcpipParametersKey).SetString(plat::host::kDnsDomainValue, domain);
  }
  // The information store's key of a private store of `server`.
  static void AddPrivateStore(const std::string& server, const std::string& guidWithoutBraces) {
    Key(std::string(kExchangeStoreServiceKey) + "\\" + server + "\\Private-" + guidWithoutBraces);
  }

  velmoran::test::TempRoot root;
  velmoran::test::TraceCapture trace{root.path()};
};

}  // namespace velmoran::directory::test
