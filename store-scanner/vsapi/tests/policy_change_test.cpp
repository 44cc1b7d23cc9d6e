#include "store-scanner/vsapi/policy_change.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "tests/support/running_program.h"

namespace velmoran::storescan {
namespace {

class RecordingSteps : public PolicyChangeSteps {
 public:
  std::vector<std::string> calls;
  bool readOk = true;
  bool HaveSettings() override { return true; }
  bool ReadSettings() override { return calls.push_back("read"), readOk; }
  void DumpSettings() override { calls.push_back("dump"); }
  void UpdateErrorActions() override { calls.push_back("errors"); }
  void UpdateParams() override { calls.push_back("params"); }
  void UpdateServers(bool reset) override { calls.push_back(reset ? "servers+reset" : "servers"); }
  void ResetStatistics() override { calls.push_back("reset"); }
};

// The changed OIDs of a notification as the frame hands them to the
// settings part: the steps each asks for, once each, in their order.
TEST(PolicyChange, StepsInOrder) {
  const struct {
    std::vector<std::string> changed;
    std::vector<std::string> calls;
    bool readOk = true;
  } cases[] = {
      {{oid::kSCIPConnectionTimeout}, {"read", "dump", "params", "servers+reset"}},
      {{oid::kTalmirePort}, {"read", "dump", "servers"}},
      {{oid::kScipErrorTable}, {"read", "dump", "errors"}},
      {{oid::kQuarantineStoragePath}, {"read", "dump"}},
      {{"1.3.6.1.4.1.6047.20.1.300.10.20.10"}, {"read", "dump"}},
      {{oid::kStoreResetStartEx}, {"reset"}},
      {{oid::kStoreResetStart, oid::kTalmireAddress, oid::kSCIPMaxSizeInMemoryData},
       {"read", "dump", "params", "servers+reset", "reset"}},
      // Not the store's: the product's own reset, statistics, the settings root.
      {{oid::kResetStart, "1.3.6.1.4.1.6047.20.2.31.1", oid::kProductSettings}, {}},
      {{oid::kTalmireAddress}, {"read", "servers"}, false},
  };
  for (const auto& c : cases) {
    RecordingSteps steps;
    steps.readOk = c.readOk;
    velmoran::test::PolicyPart part(
        program::DeclaredOids(kPolicyTable),
        [&steps](const std::vector<std::string>& oids) { ReactToPolicyChange(oids, steps); });
    program::PartList parts({&part});
    parts.policyChanged(c.changed);
    EXPECT_EQ(steps.calls, c.calls) << c.changed.front();
  }
}

class Storage : public storage::INVRecipStorage {
 public:
  HRESULT answer = S_OK;
  std::string mailbox;
  int* calls = nullptr;
  HRESULT IsReady(int32_t*) override { return S_OK; }
  HRESULT FindRecipient(const std::string&, std::string*, storage::_eRecipType*) override { return E_NOTIMPL; }
  HRESULT GetEmailByLegacyExchangeDN(const std::string&, std::string*) override { return E_NOTIMPL; }
  HRESULT GetMailboxByLegacyExchangeDN(const std::string&, std::string* out) override {
    ++*calls;
    if (SUCCEEDED(answer)) *out = mailbox;
    return answer;
  }
};

TEST(SenderLookup, RetriesOnlyRpcFailuresWithNewObjects) {
  struct Case {
    HRESULT answer;
    int calls;
    int made;
    const char* mailbox;
  } cases[] = {{MakeHr(0x800706BAu), 3, 3, "before"},
               {MakeHr(0x80010108u), 3, 3, "before"},
               {E_FAIL, 1, 1, "before"},
               {S_OK, 1, 1, "Ann Archer"}};
  for (const Case& c : cases) {
    CachedModeCleanup();
    int calls = 0, made = 0;
    SetRecipStorageFactory([&](RecipStorage& out) {
      ++made;
      auto s = std::make_shared<Storage>();
      s->answer = c.answer;
      s->mailbox = "Ann Archer";
      s->calls = &calls;
      out = s;
      return S_OK;
    });
    std::string mailbox = "before";
    GetSenderMailbox("ex", "/o=Org/cn=Ann", mailbox);
    EXPECT_EQ(calls, c.calls) << std::hex << c.answer;
    EXPECT_EQ(made, c.made) << std::hex << c.answer;
    EXPECT_EQ(mailbox, c.mailbox);
  }
  CachedModeCleanup();
  // The cache survives a successful lookup; SMTP senders are not looked up.
  int made = 0, calls = 0;
  SetRecipStorageFactory([&](RecipStorage& out) {
    ++made;
    auto s = std::make_shared<Storage>();
    s->calls = &calls;
    out = s;
    return S_OK;
  });
  std::string mailbox;
  GetSenderMailbox("EX", "/o=Org/cn=Bob", mailbox);
  GetSenderMailbox("EX", "/o=Org/cn=Bob", mailbox);
  GetSenderMailbox("SMTP", "bob@example.com", mailbox);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(calls, 2);
  CachedModeCleanup();
  SetRecipStorageFactory(nullptr);
}

}  // namespace
}  // namespace velmoran::storescan
