#include "store-scanner/vsapi/policy_change.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/policy/product_oids.h"

namespace velmoran::storescan {
namespace {

TEST(PolicyChange, ChangedOidReactions) {
  struct Case {
    const char* oid;
    PolicyChangeFlags flags;
  } cases[] = {
      {oid::kTalmireAddress, {true, {.reconnect = true}}},
      {oid::kTalmirePort, {true, {.reconnect = true}}},
      {oid::kSCIPConnectionTimeout, {true, {.options = true}}},
      {oid::kSCIPMaxSizeInMemoryData, {true, {.options = true}}},
      {oid::kScipErrorTable, {true, {.errorActions = true}}},
      {oid::kQuarantineStoragePath, {true, {}}},
      {"1.3.6.1.4.1.6047.20.1.300.10.20.10", {true, {}}},
      {oid::kStoreResetStartEx, {false, {}, true}},
      {oid::kStoreResetStart, {false, {}, true}},
      {"1.3.6.1.4.1.6047.20.2.31.1", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyOid(c.oid), c.flags) << c.oid;
}

TEST(PolicyChange, EveryOidWithAReactionIsDeclared) {
  class Probe : public program::Part {
   public:
    Probe() : Part("probe") {}
    std::vector<program::PolicyOid> policyOids() const override { return PolicyChangeOids(); }
    void policyChanged(const std::vector<std::string>& oids) override { taken = oids; }
    std::vector<std::string> taken;
  } probe;
  program::PartList parts({&probe});
  for (const char* o : {oid::kTalmirePort, oid::kScipErrorTable, oid::kQuarantineStoragePath,
                        "1.3.6.1.4.1.6047.20.1.300.10.20.10", oid::kStoreResetStart, oid::kStoreResetStartEx,
                        oid::kResetStart, "1.3.6.1.4.1.6047.20.10", "1.3.6.1.4.1.6047.20.2.31.1"}) {
    probe.taken.clear();
    parts.policyChanged({o});
    EXPECT_EQ(!probe.taken.empty(), !(ClassifyOid(o) == PolicyChangeFlags{})) << o;
  }
}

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

TEST(PolicyChange, StepsInOrder) {
  RecordingSteps steps;
  ApplyPolicyChange(ClassifyOid(oid::kSCIPConnectionTimeout), steps);
  EXPECT_EQ(steps.calls, (std::vector<std::string>{"read", "dump", "params", "servers+reset"}));
  RecordingSteps reset;
  ApplyPolicyChange(ClassifyOid(oid::kStoreResetStartEx), reset);
  EXPECT_EQ(reset.calls, std::vector<std::string>{"reset"});
  RecordingSteps failed;
  failed.readOk = false;
  ApplyPolicyChange(ClassifyOid(oid::kTalmireAddress), failed);
  EXPECT_EQ(failed.calls, (std::vector<std::string>{"read", "servers"}));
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
