#include "quarantine-client/pickup/directory_link.h"

namespace velmoran::directory {

namespace {
RecipStorageFactory g_factory = nullptr;
std::string g_hubs;
}  // namespace

void SetRecipStorageFactory(RecipStorageFactory factory) { g_factory = factory; }

HRESULT CreateRecipStorage(std::unique_ptr<INVRecipStorage>& out) {
  out.reset();
  return g_factory != nullptr ? g_factory(out) : REGDB_E_CLASSNOTREG;
}

const std::string& GetHubExchangeServers(std::string& out) {
  out = g_hubs;
  return out;
}

void test::SetHubExchangeServers(const std::string& servers) { g_hubs = servers; }

}  // namespace velmoran::directory
