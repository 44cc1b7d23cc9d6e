// Feeds arbitrary text (the address properties of a mail) to the conversion
// of "[type:address]" lists into the quarantine's "<type:address>" lists,
// with a recipient storage that resolves every EX address. The result must
// be a list the quarantine can split again: entries in angle brackets, one
// blank between them, no bracket or control character inside.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "store-scanner/vsapi/store_quarantine.h"
#include "tests/support/fuzz_target.h"

namespace {

class Echo final : public velmoran::directory::INVRecipStorage {
 public:
  HRESULT FindRecipient(const std::string&, std::string&, velmoran::directory::_eRecipType&) override {
    return E_NOTIMPL;
  }
  HRESULT GetEmailByLegacyExchangeDN(const std::string& dn, std::string& email) override {
    email = dn.substr(0, 64);
    return S_OK;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string list(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<velmoran::directory::INVRecipStorage> storage = std::make_unique<Echo>();
  bool tried = true;
  velmoran::storescan::EVSI25AddressListToVLT(list, storage, tried);
  bool inside = false;
  for (size_t i = 0; i < list.size(); ++i) {
    const auto c = static_cast<unsigned char>(list[i]);
    if (c < 0x20 || c == 0x7F) std::abort();
    if (c == '<') {
      if (inside || (i > 0 && list[i - 1] != ' ')) std::abort();
      inside = true;
    } else if (c == '>') {
      if (!inside) std::abort();
      inside = false;
    } else if (!inside && c != ' ') {
      std::abort();
    }
  }
  if (inside) std::abort();
  return 0;
}
