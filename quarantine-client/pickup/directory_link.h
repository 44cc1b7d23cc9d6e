#pragma once
// Stand-in for the directory calls until the directory topic is in the tree.
#include <memory>
#include <string>

#include "platform/types.h"

namespace velmoran::directory {

constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHr(0x80040154u);

class INVRecipStorage {
 public:
  virtual ~INVRecipStorage() = default;
  virtual HRESULT GetEmailByLegacyExchangeDN(const std::string& legacyDn, std::string& email) = 0;
};

using RecipStorageFactory = HRESULT (*)(std::unique_ptr<INVRecipStorage>& out);
void SetRecipStorageFactory(RecipStorageFactory factory);
HRESULT CreateRecipStorage(std::unique_ptr<INVRecipStorage>& out);
const std::string& GetHubExchangeServers(std::string& out);

namespace test {
void SetHubExchangeServers(const std::string& servers);
}

}  // namespace velmoran::directory
