#include "lib/directory/recipients.h"

#include <gtest/gtest.h>

#include <set>

#include "lib/directory/recip_storage.h"
#include "lib/directory/tests/directory_test_env.h"

namespace velmoran::directory {
namespace {

TEST(Recipients, SmtpAddressesOfAList) {
  struct Case {
    const char* list;
    const char* out;
  } cases[] = {
      {"SMTP:a@corp.test; smtp:b@corp.test;X400:c=US/a=Org;Bob Smith <bob@corp.test>",
       "a@corp.test;b@corp.test;bob@corp.test;"},
      {":x@corp.test", "x@corp.test;"},
      {"plain-entry;  ;;", "plain-entry;"},
      {"Broken <bob@corp.test", ""},
      {"SMTP:   ", ""},
      {"SMTP:Name <>", ""},
      {"", ""},
  };
  std::string out;
  for (const Case& c : cases) EXPECT_EQ(ExtractSmtpAddresses(c.list, out), c.out) << c.list;
  EXPECT_EQ(ExtractSmtpAddresses(nullptr, out), "");
  std::string longEntry = "SMTP:" + std::string(507, 'a') + "@x";  // 514 characters: not parsed
  EXPECT_EQ(ExtractSmtpAddresses((longEntry + ";ok@x").c_str(), out), "ok@x;");
}

TEST(Recipients, OneAddress) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"SMTP:alice@corp.test", "alice@corp.test"},
      {"EX:/o=Org/ou=Site/cn=Recipients/cn=alice", ""},
      {"\"Doe <x>\" <doe@corp.test>", "doe@corp.test"},
      {"Doe <doe@corp.test", ""},
      {"  bob@corp.test  ", "bob@corp.test"},
      {"no address", ""},
  };
  std::string out;
  for (const Case& c : cases) EXPECT_EQ(ExtractEmailAddress(c.in, out), c.out) << c.in;
  EXPECT_EQ(ExtractEmailAddress(nullptr, out), "");
  EXPECT_EQ(ExtractEmailAddress((std::string(511, 'a') + "@").c_str(), out), "");
}

TEST(Recipients, Tokens) {
  const char* list = " \"Doe, John\" <jd@corp.test>, bob@corp.test;;  ; last ";
  std::vector<std::string> tokens;
  std::string out;
  while (NextAddressToken(&list, out) != nullptr) tokens.push_back(out);
  EXPECT_EQ(tokens, (std::vector<std::string>{"\"Doe, John\" <jd@corp.test>", "bob@corp.test", "last"}));
  const char* none = nullptr;
  EXPECT_EQ(NextAddressToken(&none, out), nullptr);
  EXPECT_EQ(NextAddressToken(nullptr, out), nullptr);

  const char* domains = " *.corp.test,, partner.test other ";
  std::vector<std::string> parts;
  while (NextDomainToken(&domains, out)) parts.push_back(out);
  EXPECT_EQ(parts, (std::vector<std::string>{"*.corp.test", "partner.test", "other"}));
  EXPECT_FALSE(NextDomainToken(&none, out));
}

// A recipient storage that knows one mailbox user and one public folder.
class FakeStorage : public INVRecipStorage {
 public:
  HRESULT FindRecipient(const std::string& address, std::string& url, _eRecipType& type) override {
    if (address == "known@elsewhere.test") type = smtp_addrtype_user;
    else if (address == "folder@elsewhere.test") type = smtp_addrtype_pubfolder;
    else return MakeHr(0x80070103u);
    url = "file://./backofficestorage/corp.test/MBX/known";
    return S_OK;
  }
  HRESULT GetEmailByLegacyExchangeDN(const std::string&, std::string&) override { return E_FAIL; }
};

HRESULT MakeFake(std::unique_ptr<INVRecipStorage>& out) {
  out = std::make_unique<FakeStorage>();
  return S_OK;
}

TEST(Recipients, LocalByStorageHostOrDomain) {
  test::Machine m;
  m.SetHost("EXCH", "corp.test");
  struct Case {
    const char* list;
    const char* internal;
    bool storage;
    bool local;
  } cases[] = {
      {"a@CORP.TEST", nullptr, false, true},
      {"a@exch", nullptr, false, true},
      {"a@exch.corp.test", nullptr, false, true},
      {"a@other.test", nullptr, false, false},
      {"a@corp.test, b@other.test", nullptr, false, false},
      {"a@corp.test; \"B, C\" <b@exch>", nullptr, false, true},
      {"a@sub.corp.test", "*.corp.test partner.test", false, true},
      {"a@partner.test", "*.corp.test,partner.test", false, true},
      {"a@partner.test", "*.corp.test", false, false},
      {"known@elsewhere.test", nullptr, true, true},
      {"known@elsewhere.test", nullptr, false, false},
      {"folder@elsewhere.test", nullptr, true, false},
      {"", nullptr, false, false},
      {" ;, ;", nullptr, false, false},
      {"not-an-address", nullptr, false, false},
  };
  SetRecipStorageFactory(MakeFake);
  for (const Case& c : cases)
    EXPECT_EQ(IsItLocalUser(c.list, c.internal, c.storage), c.local) << c.list << " / " << (c.internal ? c.internal : "");
  EXPECT_FALSE(IsItLocalUser(nullptr, nullptr, false));
  SetRecipStorageFactory(nullptr);
  EXPECT_FALSE(IsItLocalUser("known@elsewhere.test", nullptr, true));
  EXPECT_EQ(m.trace.Count("CoCreateInstance(INVRecipStorage) : hr=0x80040154\n"), 1u);

  // A host whose DNS domain starts with its own name: the rest of the domain
  // is local too.
  test::ResetEnvironmentCaches();
  m.SetHost("mail", "mail.corp.test");
  EXPECT_TRUE(IsItLocalUser("x@corp.test", nullptr, false));
  // Without a DNS domain an address with an empty domain is not local.
  test::ResetEnvironmentCaches();
  m.SetHost("EXCH", "");
  EXPECT_FALSE(IsItLocalUser("x@", nullptr, false));
}

TEST(Recipients, InboundWhenEverySmtpRecipientIsLocal) {
  test::Machine m;
  m.SetHost("EXCH", "corp.test");
  SetRecipStorageFactory(MakeFake);
  EXPECT_TRUE(IsItInboundMessage("SMTP:a@corp.test;Known <known@elsewhere.test>"));
  EXPECT_FALSE(IsItInboundMessage("SMTP:a@corp.test;SMTP:b@other.test"));
  EXPECT_TRUE(IsItInboundMessage("X400:c=US;SMTP:a@corp.test"));
  EXPECT_FALSE(IsItInboundMessage("X400:c=US;a=b"));
  EXPECT_FALSE(IsItInboundMessage(nullptr));
  EXPECT_FALSE(IsItInboundMessage(""));
  SetRecipStorageFactory(nullptr);
  EXPECT_EQ(m.trace.Count("User 'a@corp.test' -> 1\n"), 3u);
}

}  // namespace
}  // namespace velmoran::directory
