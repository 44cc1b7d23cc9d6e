// Fuzzes the recipient-list reader, resolving and not: every address it
// keeps is non-empty, bounded, and an SMTP address or a marked legacy name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "foundation/text/strings.h"
#include "lib/pickup/pickup.h"

namespace {

class EchoStorage : public velmoran::directory::INVRecipStorage {
 public:
  HRESULT FindRecipient(const std::string&, std::string&, velmoran::directory::_eRecipType&) override {
    return E_NOTIMPL;
  }
  HRESULT GetEmailByLegacyExchangeDN(const std::string& dn, std::string& email) override {
    if (dn.size() % 3 == 0) return E_FAIL;
    email = "user" + std::to_string(dn.size()) + "@example.test";
    return S_OK;
  }
};

HRESULT MakeEcho(std::unique_ptr<velmoran::directory::INVRecipStorage>& out) {
  out = std::make_unique<EchoStorage>();
  return S_OK;
}

bool Plausible(const std::string& a, bool resolve) {
  if (a.empty() || NvCharCount(a) > kMaxRecipientChars || a.find('>') != std::string::npos) return false;
  if (a.rfind("x500:", 0) == 0) return true;
  if (!resolve && (a.rfind("ex:", 0) == 0 || a.rfind("EX:", 0) == 0 || a.rfind("eX:", 0) == 0 ||
                   a.rfind("Ex:", 0) == 0)) return true;
  return a.find('@') != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  velmoran::directory::SetRecipStorageFactory(MakeEcho);
  for (bool resolve : {false, true}) {
    std::vector<std::string> list;
    bool ok = CreateRecipientsList(text.c_str(), list, resolve);
    if (ok && list.empty()) std::abort();
    for (const auto& a : list)
      if (!Plausible(a, resolve)) std::abort();
  }
  return 0;
}
