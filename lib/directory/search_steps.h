#pragma once
// The steps every directory search of this folder takes: bind rootDSE and
// read the configuration naming context, bind the search base with the
// subtree preference, execute, read the rows and their columns. Each step
// traces its failure in the words of the operation that runs it (`Flavour`)
// and returns its HRESULT.
//
// A row loop ends at S_ADS_NOMORE_ROWS and also at the first failing
// GetNextRow (traced "GetNextRow() Failed : 0x%08X"), whose result the
// operation then returns, so no loop spins on a failed search.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/crash/crash_handler.h"
#include "foundation/trace/trace.h"
#include "platform/types.h"
#include "standins/exchange/directory/adsi.h"

namespace velmoran::directory::detail {

namespace adsi = exchange::adsi;

// The organisation's part of the configuration partition.
constexpr const char kExchangeServicesPath[] = "LDAP://CN=Microsoft Exchange,CN=Services,";

// Bind flags of every directory bind.
constexpr DWORD kBindFlags = adsi::ADS_SECURE_AUTHENTICATION | adsi::ADS_READONLY_SERVER;

// Whose traces a step writes.
enum class Flavour {
  Plain,      // GetExchangeTransportAuthDomains, GetHubExchangeServers, EnumMDBMailUsers
  Partition,  // EnumADMailUsers
  Container,  // EnumMailUsersInContainer
};

HRESULT ReadConfigurationNamingContext(Flavour flavour, std::string& nc);
// Binds `path` for searching and sets the subtree scope.
HRESULT OpenSearch(Flavour flavour, const std::string& path, std::shared_ptr<adsi::IDirectorySearch>& search);
// Reads the configuration naming context, then opens the search of
// `pathPrefix` followed by it.
HRESULT OpenConfigurationSearch(Flavour flavour, const char* pathPrefix,
                                std::shared_ptr<adsi::IDirectorySearch>& search);
HRESULT Execute(Flavour flavour, adsi::IDirectorySearch& search, const std::string& filter,
                const std::vector<std::string>& attributes, adsi::ADS_SEARCH_HANDLE& handle);
// S_OK with a row, S_ADS_NOMORE_ROWS at the end, or the traced failure.
HRESULT NextRow(adsi::IDirectorySearch& search, adsi::ADS_SEARCH_HANDLE handle);

// The first value of a column; false when the column cannot be read or its
// first value is of another type.
bool ColumnString(adsi::IDirectorySearch& search, adsi::ADS_SEARCH_HANDLE handle, const char* name, std::string& out);
bool ColumnInteger(adsi::IDirectorySearch& search, adsi::ADS_SEARCH_HANDLE handle, const char* name, int32_t& out);
bool ColumnBytes(adsi::IDirectorySearch& search, adsi::ADS_SEARCH_HANDLE handle, const char* name,
                 std::vector<uint8_t>& out);

// A GUID's 16 bytes as "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (the first
// three groups little-endian); empty for another length.
std::string FormatGuid(const std::vector<uint8_t>& bytes);

// A row of a search for stores (msExchMDB objects) over kMdbAttributes.
struct MdbRow {
  std::string dn;
  std::string owningServer;
  std::string guid;  // braced
  bool local = false;
};
extern const std::vector<std::string> kMdbAttributes;
// Reads the current row's columns, traced as "<label> 'distinguishedName'
// : ...", and whether the store is this server's (IsItHomeMDB, traced
// "bHomeServer : %d"). False, for a row to skip, when a column cannot be
// read or the DN has 3 characters or fewer.
bool ReadMdbRow(adsi::IDirectorySearch& search, adsi::ADS_SEARCH_HANDLE handle, const char* label, bool privateStore,
                MdbRow& row);

// Runs an operation inside the crash scope: a structured exception goes to
// the process's reporter, any other is traced "***EXCEPTION!!!"; both give
// E_FAIL.
template <class F>
HRESULT GuardedOperation(F&& body) {
  return NvGuardedCall([&]() -> HRESULT {
    try {
      return body();
    } catch (const SE_Exception&) {
      throw;
    } catch (...) {
      NVTRACE("", TRACE_ERROR, 0, "***EXCEPTION!!!\n");
      return E_FAIL;
    }
  });
}

}  // namespace velmoran::directory::detail
