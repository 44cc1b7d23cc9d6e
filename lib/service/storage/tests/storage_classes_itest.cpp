// The three storage classes called from this process, served by another
// (storage_test_server): walks across cycles, readiness, look-ups, who may
// call, and a server that dies mid-call.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "lib/service/storage_api/storage_interfaces.h"
#include "platform/com/access.h"
#include "platform/com/wire.h"
#include "platform/process/process.h"
#include "standins/console/nvstoragectl.h"
#include "tests/support/foreign_account.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace velmoran::storage {
namespace {

namespace fs = std::filesystem;
using velmoran::test::Eventually;

const char kAliceDn[] = "/o=Org/ou=Site/cn=Recipients/cn=alice";

class StorageClassesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = root.path() / "server";
    fs::create_directories(dir);
    WriteUsers({"Alice|alice@corp.test|" + std::string(kAliceDn) + "|SMTP:alice@corp.test,smtp:Alice.Smith@Partner.test",
                "Bob|bob@corp.test||", "Carol|carol@corp.test||"});
    std::ofstream(dir / "folders.txt") << "Sales|file://./backofficestorage/localhost/Public Folders/Sales\n";
  }
  void TearDown() override { StopServer(); }

  void WriteUsers(const std::vector<std::string>& lines) {
    std::ofstream out(dir / "users.txt", std::ios::trunc);
    for (const std::string& l : lines) out << l << "\n";
  }
  void StartServer() {
    plat::proc::SpawnOptions options;
    options.argv = {STORAGE_TEST_SERVER, dir.string()};
    ASSERT_EQ(plat::proc::Process::Spawn(options, server), ERROR_SUCCESS);
    ASSERT_TRUE(Eventually([&] {
      std::unique_ptr<INVRecipStorage> recip;
      int32_t ready = 0;
      return CoCreateRecipStorage(recip) == S_OK && recip->IsReady(&ready) == S_OK && ready == 1;
    }));
  }
  void StopServer() {
    if (!server.IsValid()) return;
    server.Kill(SIGTERM);
    server.Wait(20000);
    server = {};
  }
  std::unique_ptr<INVMailboxStorage> Mailboxes() {
    std::unique_ptr<INVMailboxStorage> m;
    EXPECT_EQ(CoCreateMailboxStorage(m), S_OK);
    return m;
  }
  static std::string Name(INVStorageList& list) {
    std::string name;
    return list.getName(&name) == S_OK ? name : "(" + std::to_string(list.getName(&name)) + ")";
  }

  velmoran::test::TempRoot root;
  fs::path dir;
  plat::proc::Process server;
};

TEST_F(StorageClassesTest, WalkGoesOnWhileACycleRemovesEntries) {
  StartServer();
  auto walker = Mailboxes();
  uint32_t cycles = 0;
  EXPECT_EQ(walker->getPollingIterations(&cycles), S_OK);
  EXPECT_EQ(cycles, 1u);
  ASSERT_EQ(walker->getFirst(), S_OK);
  EXPECT_EQ(Name(*walker), "Alice");
  ASSERT_EQ(walker->getNext(), S_OK);
  EXPECT_EQ(Name(*walker), "Bob");

  WriteUsers({"Alice|alice@corp.test||", "Carol|carol@corp.test||", "Dave|dave@corp.test||"});
  EXPECT_EQ(Mailboxes()->Refresh(0xFFFFFFFF), S_OK);
  EXPECT_EQ(Name(*walker), "Bob");  // removed, still readable through the walker's reference
  std::vector<std::string> rest;
  while (walker->getNext() == S_OK) rest.push_back(Name(*walker));
  EXPECT_EQ(rest, (std::vector<std::string>{"Carol", "Dave"}));
  EXPECT_EQ(walker->getNext(), S_OK);  // after the end it starts again
  EXPECT_EQ(Name(*walker), "Alice");

  std::unique_ptr<INVPubFolderStorage> folders;
  ASSERT_EQ(CoCreatePubFolderStorage(folders), S_OK);
  std::string name, url, email = "x";
  EXPECT_EQ(folders->getName(&name), E_POINTER);
  ASSERT_EQ(folders->getFirst(), S_OK);
  EXPECT_EQ(folders->getName(&name), S_OK);
  EXPECT_EQ(folders->getUrl(&url), S_OK);
  EXPECT_EQ(folders->getEmail(&email), S_OK);
  EXPECT_EQ(name + "|" + url + "|" + email, "Sales|file://./backofficestorage/localhost/Public Folders/Sales|");
  EXPECT_EQ(folders->getNext(), kNoMoreItems);
}

TEST_F(StorageClassesTest, NotReadyThenReadyAndRestarted) {
  std::ofstream(dir / "not-ready").put('1');
  StartServer();
  auto m = Mailboxes();
  EXPECT_EQ(m->getFirst(), kNoMoreItems);
  EXPECT_EQ(m->Refresh(0xFFFFFFFF), kNoMoreItems);
  EXPECT_EQ(m->getMailboxByUrl("file://./backofficestorage/corp.test/mbx/bob/Inbox/1.eml"), S_OK);
  EXPECT_EQ(Name(*m), "Bob");
  server.Kill(SIGUSR1);
  EXPECT_TRUE(Eventually([&] { return m->getFirst() == S_OK; }));

  server.Kill(SIGKILL);
  server.Wait(20000);
  EXPECT_EQ(m->getNext(), plat::com::RPC_S_CALL_FAILED);
  fs::remove(dir / "not-ready");
  StartServer();
  auto again = Mailboxes();
  EXPECT_EQ(again->getFirst(), S_OK);
}

TEST_F(StorageClassesTest, RecipientLookups) {
  StartServer();
  std::unique_ptr<INVRecipStorage> r;
  ASSERT_EQ(CoCreateRecipStorage(r), S_OK);
  struct Case {
    const char* email;
    HRESULT hr;
    const char* url;
  } cases[] = {
      {"alice@corp.test", S_OK, "file://./backofficestorage/corp.test/mbx/alice"},
      {"SMTP:ALICE@CORP.TEST", S_OK, "file://./backofficestorage/corp.test/mbx/alice"},
      {"Alice Smith <alice.smith@partner.test>", S_OK, "file://./backofficestorage/corp.test/mbx/alice"},
      {"smtp:\"Bob\" <BOB@corp.test> ", S_OK, "file://./backofficestorage/corp.test/mbx/bob"},
      {"alice", kNoMoreItems, "-"},
      {"Alice <alice@corp.test", kNoMoreItems, "-"},
      {"nobody@corp.test", kNoMoreItems, "-"},
      {"", E_INVALIDARG, "-"},
  };
  for (const Case& c : cases) {
    std::string url = "-";
    _eRecipType type = smtp_addrtype_unspecified;
    EXPECT_EQ(r->FindRecipient(c.email, &url, &type), c.hr) << c.email;
    EXPECT_EQ(url, c.url) << c.email;
    EXPECT_EQ(type, c.hr == S_OK ? smtp_addrtype_user : smtp_addrtype_unspecified) << c.email;
  }
  std::string text;
  EXPECT_EQ(r->GetEmailByLegacyExchangeDN(kAliceDn, &text), S_OK);
  EXPECT_EQ(text, "alice@corp.test");
  EXPECT_EQ(r->GetMailboxByLegacyExchangeDN(kAliceDn, &text), S_OK);
  EXPECT_EQ(text, "Alice");
  EXPECT_EQ(r->GetMailboxByLegacyExchangeDN("/o=Org/cn=nobody", &text), kNoMoreItems);
  EXPECT_EQ(r->GetEmailByLegacyExchangeDN("", &text), E_INVALIDARG);

  auto m = Mailboxes();
  EXPECT_EQ(m->getMailboxByUrl("file://./backofficestorage/corp.test/MBX/Carol\\Inbox\\msg.eml"), S_OK);
  EXPECT_EQ(Name(*m), "Carol");
  EXPECT_EQ(m->getMailboxByUrl("file://./backofficestorage/corp.test/mbx/nobody/Inbox"), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(m->getName(&text), E_POINTER);
  EXPECT_EQ(m->getInbox(&text), E_POINTER);
}

TEST_F(StorageClassesTest, Nvstoragectl) {
  WriteUsers({"Alice|alice@corp.test|" + std::string(kAliceDn) + "|", "Mallory\x1b[2J|mallory@corp.test||"});
  StartServer();
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string out;
  } cases[] = {
      {{"mailboxes"},
       0,
       "Alice\tfile://./backofficestorage/corp.test/mbx/alice\talice@corp.test\n"
       "Mallory\\x1B[2J\tfile://./backofficestorage/corp.test/mbx/mallory\tmallory@corp.test\n"},
      {{"folders"}, 0, "Sales\tfile://./backofficestorage/localhost/Public Folders/Sales\n"},
      {{"find", "Display <ALICE@corp.test>"}, 0, "1\tfile://./backofficestorage/corp.test/mbx/alice\n"},
      {{"find", "nobody@corp.test"}, 1, ""},
      {{"dn", kAliceDn}, 0, "alice@corp.test\tAlice\n"},
      {{"refresh", "60000"}, 0, "mailboxes\t0x00000000\npublic folders\t0x00000000\n"},
      {{"refresh", "x"}, 2, ""},
      {{}, 2, ""},
  };
  for (const Case& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(velmoran::console::NvstoragectlMain(c.args, out, err), c.rc) << err.str();
    EXPECT_EQ(out.str(), c.out);
  }
  StopServer();
  std::ostringstream out, err;
  EXPECT_EQ(velmoran::console::NvstoragectlMain({"mailboxes"}, out, err), 3);
}

TEST_F(StorageClassesTest, CallerOfAnotherAccountIsRefused) {
  if (!velmoran::test::CanSwitchAccounts()) GTEST_SKIP() << "needs root to play another account";
  chmod(root.path().c_str(), 0755);  // the other account reaches run/com
  StartServer();
  std::string greeting = velmoran::test::ForeignRequest(plat::com::ClassSocketPath(CLSID_FRecipStorage), "");
  ASSERT_GE(greeting.size(), 8u);
  EXPECT_EQ(greeting.substr(0, 8), std::string("\x04\x00\x00\x00\x05\x00\x07\x80", 8));  // E_ACCESSDENIED
}

TEST_F(StorageClassesTest, ServerKilledMidCall) {
  StartServer();
  auto m = Mailboxes();
  std::ofstream(dir / "gate").put('1');
  auto refresh = std::async(std::launch::async, [&] { return m->Refresh(0xFFFFFFFF); });
  ASSERT_TRUE(Eventually([&] { return fs::exists(dir / "at-gate"); }));
  server.Kill(SIGKILL);
  EXPECT_EQ(refresh.get(), plat::com::RPC_S_CALL_FAILED);
}

}  // namespace
}  // namespace velmoran::storage
