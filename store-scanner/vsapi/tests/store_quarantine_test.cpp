// The quarantine decision of a scan request (which verdicts and settings
// commit, with which reason) and the address lists handed to the
// quarantine.
#include "store-scanner/vsapi/store_quarantine.h"

#include <gtest/gtest.h>

#include <array>

#include "store-scanner/vsapi/scan_request.h"
#include "store-scanner/vsapi/tests/fake_item.h"

namespace velmoran::storescan {
namespace {

CMatchlistEntry List(const char* filter) {
  CMatchlistEntry e;
  e.m_active = true;
  e.m_name = "Listed";
  e.m_type = 1;
  e.m_filter = filter;
  return e;
}

TEST(StoreQuarantine, DecisionTable) {
  struct Case {
    const char* what;
    int32_t type;
    const char* text;
    std::function<void(RequestSettings&, CSettings::StorageGraywareScanningSettings&)> set;
    int reason;  // 0: no commit
  } cases[] = {
      {"scan failure", -1, "x", nullptr, 1},
      {"infected", 1, "Eicar", nullptr, 2},
      {"infected, quarantine off", 1, "Eicar", [](auto& s, auto&) { s.virusScanQuarantineInfected = 0; }, 0},
      {"infected, on the mass-mailer list", 1, "W32.Mydoom.A",
       [](auto& s, auto&) { s.quarantineExcluded = List("W32.Mydoom*"); }, 0},
      {"cured", 2, "Eicar", nullptr, 0},
      {"replaced", 3, "Eicar", nullptr, 0},
      {"password archive, archives off", 4, "password PROTECTED archive",
       [](auto& s, auto&) { s.quarantineDroppedArchives = 0; }, 0},
      {"nesting, archives on", 4, "Exceeded maximum nesting level", nullptr, 3},
      {"other suspicious, archives off", 4, "Heuristic", [](auto& s, auto&) { s.quarantineDroppedArchives = 0; }, 3},
      {"unsafe", 5, "x", nullptr, 6},
      {"grayware reported only", 6, "Adware.Foo", [](auto&, auto& g) { g.m_Action = 1; }, 0},
      {"grayware dropped", 6, "Adware.Foo more", nullptr, 8},
      {"grayware excluded whole", 6, "Adware.Foo more",
       [](auto&, auto& g) { g.m_GraywareExclusionList = List("Adware.Foo more"); }, 0},
      {"grayware not quarantined by its cut name", 6, "Adware.Foo more",
       [](auto&, auto& g) { g.m_DoNotQuarantineList = List("Adware.Foo"); }, 0},
      {"grayware quarantine off", 6, "Adware.Foo", [](auto&, auto& g) { g.m_Quarantine = false; }, 0},
      {"unknown type", 9, "x", nullptr, 2},
  };
  test::FakeItem store;
  std::array<SPropValue, kItemPropCount> values{};
  EVSI2_ItemInfo info;
  info.item = &store;
  info.values = values.data();
  for (const Case& c : cases) {
    RequestSettings settings;
    CSettings::GrayHolder gray = new CSettings::StorageGraywareScanningSettings();
    gray->m_Enabled = true;
    gray->m_Action = 2;
    gray->m_Quarantine = true;
    if (c.set) c.set(settings, *gray);
    settings.gray = gray;
    int reason = 0, commits = 0;
    EVSI2_ScanReq::SetQuarantineCommit([&](EVSI2_ScanReq&, int index) {
      reason = index;
      ++commits;
    });
    EVSI2_ScanReq request;
    request.Assign(&info, &settings);
    request.Quarantine(c.type, c.text, "srv");
    EVSI2_ScanReq::SetQuarantineCommit(nullptr);
    EXPECT_EQ(reason, c.reason) << c.what;
    EXPECT_EQ(commits, c.reason == 0 ? 0 : 1) << c.what;
  }
}

// Resolves "/o=Org/cn=<name>" to "<name>@example.com".
class Directory final : public directory::INVRecipStorage {
 public:
  HRESULT FindRecipient(const std::string&, std::string&, directory::_eRecipType&) override { return E_NOTIMPL; }
  HRESULT GetEmailByLegacyExchangeDN(const std::string& dn, std::string& email) override {
    if (dn.rfind("/o=Org/cn=", 0) != 0) return E_FAIL;
    email = dn.substr(10) + "@example.com";
    return S_OK;
  }
};

int g_made = 0;
HRESULT MakeDirectory(std::unique_ptr<directory::INVRecipStorage>& out) {
  ++g_made;
  out = std::make_unique<Directory>();
  return S_OK;
}

TEST(StoreQuarantine, AddressListsToTheQuarantine) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"[SMTP:ann@example.com]", "<SMTP:ann@example.com>"},
      {"[smtp:a@x.test][SMTP:b@y.test]", "<smtp:a@x.test> <SMTP:b@y.test>"},
      {"[SMTP:a@x.test]; [SMTP:b@y.test]", "<SMTP:a@x.test> <SMTP:b@y.test>"},
      {"[EX:/o=Org/cn=bob]", "<smtp:bob@example.com>"},
      {"[ex:/o=Elsewhere/cn=bob]", ""},
      {"[X400:c=us;a=;p=Org]", ""},
      {"[SMTP:]", ""},
      {"[no colon][SMTP:c@z.test]", "<SMTP:c@z.test>"},
      {"[SMTP:a@x.test", ""},
      {"", ""},
      // Entries that would break the lists the quarantine releases from.
      {"[SMTP:<a@x.test>][SMTP:b@y.test]", "<SMTP:b@y.test>"},
      {"[SMTP:a@x.test\r\nBcc: c@z.test][SMTP:b@y.test]", "<SMTP:b@y.test>"},
      {"[S>MTP:a@x.test]", ""},
  };
  directory::SetRecipStorageFactory(&MakeDirectory);
  g_made = 0;
  std::unique_ptr<directory::INVRecipStorage> storage;
  bool tried = false;
  for (const auto& c : cases) {
    std::string list = c.in;
    EXPECT_EQ(EVSI25AddressListToVLT(list, storage, tried), c.out) << c.in;
    EXPECT_EQ(list, c.out);
  }
  // One storage for all the lists of one quarantine.
  EXPECT_EQ(g_made, 1);
  directory::SetRecipStorageFactory(nullptr);
  std::unique_ptr<directory::INVRecipStorage> none;
  bool triedNone = false;
  std::string sender = "[EX:/o=Org/cn=bob]";
  EXPECT_EQ(EVSI25AddressListToVLT(sender, none, triedNone), "");
}

}  // namespace
}  // namespace velmoran::storescan
