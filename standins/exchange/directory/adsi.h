#pragma once
// The directory service interfaces of the mail-server stand-in: objects and
// searches of the organisation's directory, served by an LDAP server
// (OpenLDAP's slapd in tests) through libldap.
//
// Binding. ADsOpenObject takes "LDAP://rootDSE" or "LDAP://" and a DN (see
// ParseAdsPath) and binds with the process's own identity (an anonymous
// bind; other credentials are refused). The server is the one named in the
// machine's registry (kDirectorySettingsKey: "Uri", default
// "ldap://127.0.0.1:389/"). One connection is shared by every object of the
// process while any object holds it; once the last object is released, the
// next bind reads the settings again and connects anew. Every network step
// and every wait for a result is bounded by "TimeoutSeconds" (default 30).
//
// What the layer adds to the server:
// - "distinguishedName" and "name" (the value of the first relative name)
//   of every object and search row;
// - "configurationNamingContext" of rootDSE: "CN=Configuration," followed by
//   the first naming context of the server under which that entry exists;
// - "defaultNamingContext" of rootDSE: the server's first naming context;
// - the back-link "homeMDBBL" of a mailbox store: the DNs of the objects
//   whose homeMDB names it, found by a search of every naming context, in the
//   order the server returns them;
// - ranged reads: GetInfoEx with "attr;range=low-high" (or "low-*") loads
//   that slice of the attribute's values into the object's cache, where Get
//   and GetEx read it; a slice that starts past the last value loads nothing
//   and Get then reports E_ADS_PROPERTY_NOT_FOUND. A read without a range
//   gives at most kMaxValueRange values of a multi-valued attribute, as the
//   directory this stands for does.
//
// Values. An attribute's type follows its syntax in the server's schema:
// Integer → VT_I4 (VT_I8 beyond 32 bits), Boolean → VT_BOOL, Octet String →
// bytes, DN and everything else → string. Get gives a single value as it is
// and several as an array; GetEx always gives an array. Search columns hold
// every value with its type.
//
// Ownership and threads. Objects are shared_ptr-owned; a search handle
// belongs to the search object that made it and dies with it. Objects may be
// used from several threads, one call at a time per object; the shared
// connection is libldap's thread-safe handle.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"
#include "standins/exchange/variant.h"

namespace velmoran::exchange::adsi {

// Where the machine names its directory server.
constexpr const char kDirectorySettingsKey[] = "SOFTWARE\\Velmoran\\Directory";
constexpr const char kDirectoryUriValue[] = "Uri";
constexpr const char kDirectoryTimeoutValue[] = "TimeoutSeconds";
constexpr const char kDefaultDirectoryUri[] = "ldap://127.0.0.1:389/";
constexpr DWORD kDefaultDirectoryTimeoutSeconds = 30;
// Values of a multi-valued attribute that a read without a range gives.
constexpr size_t kMaxValueRange = 1500;

// Bind flags.
constexpr DWORD ADS_SECURE_AUTHENTICATION = 0x1;
constexpr DWORD ADS_READONLY_SERVER = 0x4;

// Search preferences and scopes.
constexpr DWORD ADS_SEARCHPREF_SEARCH_SCOPE = 5;
constexpr int32_t ADS_SCOPE_BASE = 0;
constexpr int32_t ADS_SCOPE_ONELEVEL = 1;
constexpr int32_t ADS_SCOPE_SUBTREE = 2;

// Results.
constexpr HRESULT S_ADS_NOMORE_ROWS = 0x00005012;
constexpr HRESULT E_ADS_BAD_PATHNAME = MakeHr(0x80005000u);
constexpr HRESULT E_ADS_BAD_PARAMETER = MakeHr(0x80005008u);
constexpr HRESULT E_ADS_CANT_CONVERT_DATATYPE = MakeHr(0x8000500Cu);
constexpr HRESULT E_ADS_PROPERTY_NOT_FOUND = MakeHr(0x8000500Du);
constexpr HRESULT E_ADS_COLUMN_NOT_SET = MakeHr(0x80005010u);
// Failures the server reports.
constexpr HRESULT E_DS_NO_SUCH_OBJECT = MakeHr(0x80072030u);
constexpr HRESULT E_DS_INVALID_DN_SYNTAX = MakeHr(0x80072032u);
constexpr HRESULT E_DS_SERVER_DOWN = MakeHr(0x8007203Au);
constexpr HRESULT E_DS_FILTER_UNKNOWN = MakeHr(0x8007203Eu);
constexpr HRESULT E_DS_OPERATIONS_ERROR = MakeHr(0x80072020u);
constexpr HRESULT E_DS_TIMEOUT = MakeHr(0x800705B4u);

// The HRESULT of an LDAP result code (0 gives S_OK).
HRESULT HrFromLdapResult(int rc);

enum class AdsType { DN, String, Integer, Boolean, OctetString };

struct AdsValue {
  AdsType type = AdsType::String;
  std::string text;             // DN and String
  int64_t integer = 0;          // Integer
  bool boolean = false;         // Boolean
  std::vector<uint8_t> bytes;   // OctetString
};

struct SearchColumn {
  std::string name;
  AdsType type = AdsType::String;
  std::vector<AdsValue> values;
};

struct SearchPreference {
  DWORD preference = 0;
  int32_t value = 0;
  HRESULT status = S_OK;  // set by SetSearchPreference
};

class SearchHandle;
using ADS_SEARCH_HANDLE = SearchHandle*;

class IADs {
 public:
  virtual ~IADs() = default;
  virtual HRESULT Get(const std::string& name, Variant& value) = 0;
  virtual HRESULT GetEx(const std::string& name, Variant& value) = 0;
  // Loads the named attributes (plain or ranged) into the cache; `reserved`
  // must be 0.
  virtual HRESULT GetInfoEx(const std::vector<std::string>& names, LONG reserved) = 0;
};

class IDirectorySearch {
 public:
  virtual ~IDirectorySearch() = default;
  // Only the search scope is taken; other preferences are marked
  // E_ADS_BAD_PARAMETER and the call returns S_FALSE.
  virtual HRESULT SetSearchPreference(SearchPreference* preferences, DWORD count) = 0;
  // An empty attribute list asks for every attribute.
  virtual HRESULT ExecuteSearch(const std::string& filter, const std::vector<std::string>& attributes,
                                ADS_SEARCH_HANDLE* handle) = 0;
  // S_OK with the next row current, S_ADS_NOMORE_ROWS at the end (also when
  // the server's own size limit ended the search), or the failure of the
  // search, again on every further call.
  virtual HRESULT GetNextRow(ADS_SEARCH_HANDLE handle) = 0;
  virtual HRESULT GetColumn(ADS_SEARCH_HANDLE handle, const std::string& name, SearchColumn& column) = 0;
  virtual HRESULT CloseSearchHandle(ADS_SEARCH_HANDLE handle) = 0;
};

// Binds an object for reading. `user` and `password` must be null (the
// process's own identity); `flags` are accepted as given.
HRESULT ADsOpenObject(std::string_view path, const char* user, const char* password, DWORD flags,
                      std::shared_ptr<IADs>& out);
HRESULT ADsOpenObject(std::string_view path, const char* user, const char* password, DWORD flags,
                      std::shared_ptr<IDirectorySearch>& out);

// The short (NetBIOS) name of the domain whose DNS name is `dnsDomain`: the
// nETBIOSName of its cross-reference in the configuration partition.
// E_ADS_PROPERTY_NOT_FOUND when the directory has none.
HRESULT ADSystemInfoDomainShortName(std::string_view dnsDomain, std::string& name);

namespace test {
// From now on GetNextRow fails with `hr` once `rows` rows have been delivered
// (counted over all searches); a negative count switches it off.
void FailRowsAfter(long rows, HRESULT hr);
// GetNextRow calls since the last reset.
uint64_t NextRowCalls();
// Records the paths of the objects bound from now on (IADs and searches)
// until the next reset; off by default.
void RecordBinds();
std::vector<std::string> BoundPaths();
// Clears the counters, the recorded paths and the row failure, and stops
// recording.
void Reset();
}  // namespace test

}  // namespace velmoran::exchange::adsi
