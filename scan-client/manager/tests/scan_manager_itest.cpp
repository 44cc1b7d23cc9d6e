// The scan manager over the channel library against scripted scan servers on
// loopback: verdicts and returned content, the error texts and their
// actions, spam-only checks, option texts, version downgrades, broken
// servers, server-list changes and local mode's spool files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <set>
#include <thread>

#include "platform/kobj/kobj.h"
#include "platform/paths.h"
#include "platform/services/services.h"
#include "platform/timers/clock.h"
#include "scan-client/channel/nvcipc.h"
#include "scan-client/manager/memory_request.h"
#include "scan-client/manager/scan_manager.h"
#include "tests/support/scan_server_process.h"
#include "tests/support/scip_script_server.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace velmoran::scanclient {
namespace {

using velmoran::test::ScipScriptServer;
using velmoran::test::ScriptedReply;
using velmoran::test::ScriptedRequest;
namespace fs = std::filesystem;
namespace scip = nvavsd::scip;

// Counts what the client asks of the object besides the memory request's
// own record.
class Request : public MemoryScanRequest {
 public:
  using MemoryScanRequest::MemoryScanRequest;
  HRESULT NewStream() override {
    ++m_newStreams;
    return MemoryScanRequest::NewStream();
  }
  int m_newStreams = 0;
};

ScipScriptServer::Script Always(ScriptedReply reply) {
  return [reply](const ScriptedRequest&) { return reply; };
}

ScriptedReply Verdict(uint16_t result, std::string text) {
  ScriptedReply r;
  r.result = result;
  r.text = std::move(text);
  return r;
}

// Infected when the content holds "virus", else clean.
ScriptedReply VerdictByContent(const ScriptedRequest& r) {
  return r.content.find("virus") != std::string::npos ? Verdict(1, "Test.Virus") : Verdict(0, "Clean");
}

class ScanManagerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    zbsm_Destroy();
    SetSrcErrorActionTable(kInitialSrcErrorActions);
    nvcipc::test::SetHighestVersion(0);
  }

  HRESULT Init(const std::string& servers, bool direct = false, uint64_t sharedMemory = 0) {
    ZBSM_INIT_PARAMS p;
    p.clientType = 2;
    p.servers = servers.c_str();
    p.defaultService = kDefaultService;
    p.connectionTimeoutSec = 10;
    p.reconnectIntervalSec = 1;
    p.directMode = direct;
    p.sharedMemoryDataSize = sharedMemory;
    return zbsm_Init(&p);
  }

  HRESULT Scan(SM_CONTEXT_IF& request, int32_t& result, std::string& text, HANDLE stop = nullptr) {
    return zbsm_ScanContent(&request, stop, &result, &text);
  }

  // Waits until every server of the list is connected.
  static bool AllConnected(uint32_t servers) {
    return velmoran::test::Eventually([&] { return zbsm_ActiveClnts(nullptr) == servers; });
  }

  velmoran::test::TempRoot m_root;
};

TEST_F(ScanManagerTest, VerdictsReachTheObject) {
  struct Case {
    const char* what;
    uint32_t flags;
    ScriptedReply reply;
    int32_t result;
    int quarantined;
    int newStreams;
    std::string returned;
    size_t textSize;
  } cases[] = {
      {"clean", SM_FLAG_VIRUS, Verdict(0, "Clean"), 0, 0, 0, "", 5},
      {"infected", SM_FLAG_VIRUS, Verdict(1, "Test.Virus"), 1, 1, 0, "", 10},
      // Replaced content without disinfection asked: infected, nothing read.
      {"replaced, no disinfection", SM_FLAG_VIRUS, [] {
         ScriptedReply r = Verdict(3, "Test.Virus");
         r.returns = true;
         r.returned = "replacement";
         return r;
       }(), 1, 1, 0, "", 10},
      {"cured", SM_FLAG_VIRUS | SM_SCAN_TYPE_DISINFECT, [] {
         ScriptedReply r = Verdict(2, "Test.Virus");
         r.returns = true;
         r.returned = "cured content";
         return r;
       }(), 2, 1, 1, "cured content", 10},
      // The result's 16-bit length field carries at most 65534 characters
      // and their NUL; the client takes them all.
      {"long text", SM_FLAG_VIRUS, Verdict(1, std::string(70000, 'x')), 1, 1, 0, "", 65534},
  };
  for (const Case& c : cases) {
    ScipScriptServer server(Always(c.reply));
    ASSERT_EQ(Init(server.address()), S_OK) << c.what;
    Request request("object.bin", "some content", c.flags);
    int32_t result = -5;
    std::string text;
    EXPECT_EQ(Scan(request, result, text), S_OK) << c.what;
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(text.size(), c.textSize) << c.what;
    EXPECT_EQ(request.m_quarantineCalls, c.quarantined) << c.what;
    EXPECT_EQ(request.m_newStreams, c.newStreams) << c.what;
    EXPECT_EQ(request.m_returned, c.returned) << c.what;
    EXPECT_EQ(request.m_server, server.address()) << c.what;
    ASSERT_EQ(server.seen().size(), 1u) << c.what;
    EXPECT_EQ(server.seen()[0].content, "some content") << c.what;
    zbsm_Destroy();
  }
}

TEST_F(ScanManagerTest, ErrorTextsAndTheirActions) {
  const std::array<int32_t, 6> repeat = {1, 1, 1, 1, 1, 1};
  const std::array<int32_t, 6> pass = {0, 0, 0, 0, 0, 0};
  struct Case {
    const char* text;
    bool setTable;
    std::array<int32_t, 6> actions;
    HRESULT status;
    int32_t result;
    int requests;
  } cases[] = {
      {"One of scan engines malfunctions", true, repeat, NVCIP_S_NOT_CONNECTED, -1, 1},
      {"Disassembling failed. Email message format or encoding is invalid", true, {1, 1, 1, 1, 2, 1},
       NVCIP_S_SCAN_FAILED, -1, 1},
      {"Scan timeout", true, pass, S_FALSE, result::kPassedUnscanned, 3},
      {"SCAN FAILED", true, pass, S_FALSE, result::kPassedUnscanned, 3},
      {"something else", true, repeat, NVCIP_S_NOT_CONNECTED, -1, 3},
      // Before the administrator's table, and with an action nobody knows, a
      // failed scan is never let through.
      {"Scan failed", false, {}, NVCIP_S_SCAN_FAILED, -1, 3},
      {"Scan timeout", false, {}, NVCIP_S_SCAN_FAILED, -1, 3},
      {"Scan failed", true, {9, 9, 9, 9, 9, 9}, NVCIP_S_SCAN_FAILED, -1, 3},
  };
  for (const Case& c : cases) {
    SetSrcErrorActionTable(c.setTable ? c.actions : kInitialSrcErrorActions);
    ScipScriptServer server(Always(Verdict(scip::SRC_ERROR, c.text)));
    ASSERT_EQ(Init(server.address()), S_OK) << c.text;
    Request request("object.bin", "content");
    int32_t result = 0;
    std::string text;
    EXPECT_EQ(Scan(request, result, text), c.status) << c.text;
    EXPECT_EQ(result, c.result) << c.text;
    EXPECT_EQ(server.requests(), c.requests) << c.text;
    EXPECT_EQ(request.m_quarantineCalls, 0) << c.text;
    if (c.result == result::kPassedUnscanned) {
      EXPECT_EQ(text, c.text) << "the reason stays with the object";
    }
    zbsm_Destroy();
  }
}

TEST_F(ScanManagerTest, SpamOnlyChecksNeedAServerThatOffersThem) {
  ScipScriptServer without(Always(Verdict(0, "spam-check=3")), "Server: Test\nSupport: virus-check\n");
  ASSERT_EQ(Init(without.address()), S_OK);
  Request request("mail.eml", "Subject: hi\r\n\r\nbody", SM_FLAG_SPAM);
  int32_t result = -5;
  std::string text;
  EXPECT_EQ(Scan(request, result, text), S_OK);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(without.contents(), 0) << "nothing is sent";
  zbsm_Destroy();

  ScipScriptServer with(Always(Verdict(0, "virus-check=Clean spam-check=3")),
                        "Server: Test\nSupport: virus-check spam-check\nSpam-Rulebase-Version: 42 \n");
  ASSERT_EQ(Init(with.address()), S_OK);
  EXPECT_EQ(Scan(request, result, text), S_OK);
  EXPECT_EQ(text, "virus-check=Clean database-version=[42] spam-check=3");
  ASSERT_EQ(with.seen().size(), 1u);
  EXPECT_EQ(with.seen()[0].content, "Subject: hi\r\n\r\nbody");
}

TEST_F(ScanManagerTest, OptionTextFollowsTheFlagsAndTheObjectsOptions) {
  struct Case {
    uint32_t flags;
    std::string own;
    std::string expected;
  } cases[] = {
      {SM_FLAG_VIRUS, "", ""},
      {0, "-scan-archive=0", "-virus-check=1 -suspect-malformed-mails=0 -suspect-partial-mails=0 -scan-archive=0"},
      {SM_FLAG_VIRUS | SM_FLAG_SPAM | SM_FLAG_REPORT_SPAM_TESTS, "",
       "-virus-check=1 -spam-check=1 -report-spam-tests=1 -suspect-malformed-mails=0 -suspect-partial-mails=0"},
      {SM_FLAG_SPAM | SM_FLAG_VOD, "-vod=1",
       "-virus-check=0 -spam-check=1 -suspect-malformed-mails=0 -suspect-partial-mails=0 -vod=1"},
  };
  ScipScriptServer server(Always(Verdict(0, "Clean")));
  ASSERT_EQ(Init(server.address()), S_OK);
  for (const Case& c : cases) {
    Request request("object.bin", "content", c.flags);
    request.m_options = c.own;
    int32_t result = 0;
    std::string text;
    EXPECT_EQ(Scan(request, result, text), S_OK);
    EXPECT_EQ(server.seen().back().request.options, c.expected) << c.flags;
  }
  EXPECT_EQ(server.seen().back().request.version, 0x106);
}

TEST_F(ScanManagerTest, OlderLibrariesDowngradeOrRefuse) {
  ScipScriptServer server(Always(Verdict(0, "Clean")));
  nvcipc::test::SetHighestVersion(0x105);
  ASSERT_EQ(Init(server.address()), S_OK);
  EXPECT_EQ(AppliedVersion(), 0x105);
  Request request("mail.eml", "content", SM_FLAG_VIRUS | SM_FLAG_SPAM | SM_FLAG_VOD);
  request.m_options = "-scan-archive=1";
  int32_t result = 0;
  std::string text;
  EXPECT_EQ(Scan(request, result, text), S_OK);
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].request.version, 0x105);
  EXPECT_EQ(server.interactionVersion(), 0x105);
  EXPECT_EQ(server.seen()[0].request.options,
            "-virus-check=1 -suspect-malformed-mails=0 -suspect-partial-mails=0 -scan-archive=1");
  zbsm_Destroy();

  nvcipc::test::SetHighestVersion(0x102);
  EXPECT_EQ(Init(server.address()), NvcipStatus(nvcipc::NVCIP_E_VERSION));
}

TEST_F(ScanManagerTest, BrokenServerAnswersGoToTheNextServer) {
  for (auto trick : {ScriptedReply::Trick::Garbage, ScriptedReply::Trick::CutResult}) {
    ScriptedReply bad = Verdict(0, "Clean");  // were it used, the object would pass as clean
    bad.trick = trick;
    ScipScriptServer broken(Always(bad));
    ScipScriptServer good(Always(Verdict(1, "Test.Virus")));
    ASSERT_EQ(Init(broken.address() + ", " + good.address()), S_OK);
    ASSERT_TRUE(AllConnected(2));
    Request request("object.bin", "content");
    int32_t result = 0;
    std::string text;
    EXPECT_EQ(Scan(request, result, text), S_OK);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(text, "Test.Virus");
    EXPECT_EQ(request.m_server, good.address());
    EXPECT_EQ(broken.requests(), 1);
    zbsm_Destroy();
  }
}

TEST_F(ScanManagerTest, SameServerListCreatesNoNewInteraction) {
  ScipScriptServer server(Always(Verdict(0, "Clean")));
  ASSERT_EQ(Init("127.0.0.1:" + std::to_string(server.port())), S_OK);
  int32_t before = scanclient::test::Generation();
  EXPECT_EQ(zbsm_Servers(("  127.0.0.1:" + std::to_string(server.port()) + " ").c_str(), " 18971", false), S_OK);
  EXPECT_EQ(zbsm_Servers(("LOCALHOST:" + std::to_string(server.port())).c_str(), "18971", false), S_OK);
  EXPECT_EQ(scanclient::test::Generation(), before + 1) << "another list makes a new interaction";
  EXPECT_EQ(zbsm_Servers(("localhost:" + std::to_string(server.port())).c_str(), "18971", false), S_OK);
  EXPECT_EQ(scanclient::test::Generation(), before + 1) << "case and blanks do not count";
  EXPECT_EQ(zbsm_Servers(("localhost:" + std::to_string(server.port())).c_str(), "18971", true), S_OK);
  EXPECT_EQ(scanclient::test::Generation(), before + 2) << "a mandatory reset does";
  Request request("object.bin", "content");
  int32_t result = 0;
  std::string text;
  EXPECT_EQ(Scan(request, result, text), S_OK);
}

TEST_F(ScanManagerTest, EmptyObjectsAndUncheckedFlagsNeedNoServer) {
  ScipScriptServer server(Always(Verdict(1, "Test.Virus")));
  ASSERT_EQ(Init(server.address()), S_OK);
  Request empty("empty.txt", "");
  int32_t result = -5;
  std::string text;
  EXPECT_EQ(Scan(empty, result, text), S_OK);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(ScanManagerTest, NoServerReachableIsNeverClean) {
  uint16_t dead = velmoran::test::FreeLoopbackPort();
  ASSERT_EQ(Init("127.0.0.1:" + std::to_string(dead)), S_OK);
  Request request("object.bin", "content");
  int32_t result = 0;
  std::string text;
  EXPECT_EQ(Scan(request, result, text), NVCIP_S_NOT_CONNECTED);
  EXPECT_EQ(zbsm_ActiveClnts(nullptr), 0u);
}

TEST_F(ScanManagerTest, NoConnectionWhileTheMachineStartsAndTheServerIsStopped) {
  plat::svc::ServiceConfig config;
  config.binaryPathName = "/bin/false";
  ASSERT_EQ(plat::svc::CreateService(kScanServerService, config), ERROR_SUCCESS);
  ScipScriptServer server(Always(Verdict(0, "Clean")));
  {
    plat::TestClock clock(60000);  // the machine has been up for a minute
    ASSERT_EQ(Init(server.address()), S_OK);
    ASSERT_TRUE(clock.WaitForWaiters(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(server.interactionVersion(), 0) << "no connection is tried";
    clock.Advance(kSystemStartedMs);
    // Waits for the connection's first interaction.
    velmoran::test::Eventually([&] { return server.interactionVersion() != 0; });
    EXPECT_EQ(server.interactionVersion(), 0x106) << "ten minutes after the start it connects";
  }
}

// Another account could listen on the server's port while the server is
// down: objects go only to a server of root's account or the client's own.
TEST_F(ScanManagerTest, LocalServersOfOtherAccountsAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server under another account";
  for (uid_t account : {uid_t{65534}, ::geteuid()}) {
    int ports[2];
    ASSERT_EQ(::pipe(ports), 0);
    pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(account) != 0 || ::setuid(account) != 0) ::_exit(1);
      ScipScriptServer server(Always(Verdict(0, "Clean")));
      uint16_t port = server.port();
      if (::write(ports[1], &port, sizeof(port)) != sizeof(port)) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    ::close(ports[1]);
    uint16_t port = 0;
    ASSERT_EQ(::read(ports[0], &port, sizeof(port)), static_cast<ssize_t>(sizeof(port)));
    ::close(ports[0]);
    ASSERT_EQ(Init("127.0.0.1:" + std::to_string(port)), S_OK);
    Request request("object.bin", "content");
    int32_t result = 0;
    std::string text;
    EXPECT_EQ(Scan(request, result, text), account == 0 ? S_OK : NVCIP_S_NOT_CONNECTED) << account;
    zbsm_Destroy();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
}

TEST_F(ScanManagerTest, ResultTimeLimitPausesUntilTheStopEvent) {
  ScriptedReply silent = Verdict(0, "Clean");
  silent.trick = ScriptedReply::Trick::Silent;
  ScipScriptServer server(Always(silent));
  ASSERT_EQ(Init(server.address()), S_OK);
  ASSERT_EQ(zbsm_Params(1, 1, false, 0, 0, nullptr), S_OK);  // a one-second limit
  HANDLE stop = plat::CreateEvent(true, false);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    plat::SetEvent(stop);
  });
  Request request("object.bin", "content");
  int32_t result = 0;
  std::string text;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Scan(request, result, text, stop), NVCIP_S_SHUTTING_DOWN);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << "the pause ends with the stop";
  EXPECT_EQ(result, -1);
  EXPECT_EQ(request.m_quarantineCalls, 0);
  EXPECT_EQ(server.drops(), 1) << "the late transaction is dropped";
  setter.join();
  plat::CloseHandle(stop);
}

// Local mode: objects up to the in-memory size go in shared memory, larger
// ones into an owner-only file in the server's spool folder, which is gone
// after the scan whatever its outcome.
TEST_F(ScanManagerTest, LocalModeUsesSectionsAndOwnerOnlySpoolFiles) {
  fs::path spool = plat::RootDir(scip::kServerSpoolFolder);
  std::string big(100000, 'b');
  struct Case {
    const char* what;
    std::string content;
    ScriptedReply reply;
    uint16_t kind;
    HRESULT status;
  } cases[] = {
      {"small", "small object", Verdict(0, "Clean"), scip::kLocalKindSharedMemory, S_OK},
      {"large", big, Verdict(1, "Test.Virus"), scip::kLocalKindFile, S_OK},
      // Each attempt connects again at once (no other server serves) and is
      // cut again: the last one's code.
      {"large, server gone mid-result", big, [] {
         ScriptedReply r = Verdict(0, "Clean");
         r.trick = ScriptedReply::Trick::CutResult;
         return r;
       }(), scip::kLocalKindFile, NvcipStatus(nvcipc::NVCIP_E_ABORTED)},
  };
  for (const Case& c : cases) {
    ScipScriptServer server(Always(c.reply), "Server: Test\nSupport: virus-check\n", scip::kLocalSharedMemory);
    ASSERT_EQ(Init(server.address(), true, 65536), S_OK) << c.what;
    Request request("object.bin", c.content);
    int32_t result = 0;
    std::string text;
    EXPECT_EQ(Scan(request, result, text), c.status) << c.what;
    std::vector<ScriptedRequest> seen = server.seen();
    ASSERT_GE(seen.size(), 1u) << c.what;
    const ScriptedRequest& got = seen[0];
    EXPECT_TRUE(got.local) << c.what;
    EXPECT_EQ(got.localKind, c.kind) << c.what;
    EXPECT_EQ(got.content, c.content) << c.what;
    if (c.kind == scip::kLocalKindFile) {
      EXPECT_EQ(got.fileMode, 0600u) << c.what;
      // Named for the server's sweep of the files of clients that are gone.
      EXPECT_EQ(scip::SpoolFileClientPid(fs::path(got.localName).filename().string()),
                static_cast<uint32_t>(::getpid()))
          << got.localName;
    }
    EXPECT_TRUE(fs::is_empty(spool)) << c.what;
    zbsm_Destroy();
  }
}

// Sections are reused from one object to the next: each object is handed
// over with its own size and gets its own verdict, whatever a larger one
// before it left in the section; an object over the in-memory size still
// goes into a spool file, and a section whose transaction the server never
// answered is not used again.
TEST_F(ScanManagerTest, LocalModeReusesSectionsObjectByObject) {
  const fs::path spool = plat::RootDir(scip::kServerSpoolFolder);
  ScipScriptServer server(
      [](const ScriptedRequest& r) {
        ScriptedReply reply = VerdictByContent(r);
        if (r.content.find("cut") != std::string::npos) reply.trick = ScriptedReply::Trick::CutResult;
        return reply;
      },
      "Server: Test\nSupport: virus-check\n", scip::kLocalSharedMemory);
  ASSERT_EQ(Init(server.address(), true, 65536), S_OK);
  struct Step {
    const char* what;
    std::string content;
    uint16_t kind;
    bool sameSection;  // as the one the step before used last
    HRESULT status;
    int32_t result;
  } steps[] = {
      {"large infected", std::string(60000, 'a') + "virus", scip::kLocalKindSharedMemory, false, S_OK, 1},
      {"small clean after it", "hello", scip::kLocalKindSharedMemory, true, S_OK, 0},
      {"small infected", "a virus", scip::kLocalKindSharedMemory, true, S_OK, 1},
      {"over the in-memory size", std::string(70000, 'b'), scip::kLocalKindFile, false, S_OK, 0},
      {"in the section again", "hello again", scip::kLocalKindSharedMemory, true, S_OK, 0},
      {"result cut short", "cut", scip::kLocalKindSharedMemory, true, NvcipStatus(nvcipc::NVCIP_E_ABORTED), -1},
      {"after the cut one", "hello", scip::kLocalKindSharedMemory, false, S_OK, 0},
  };
  std::string previousSection;
  std::set<std::string> unanswered;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const size_t before = server.seen().size();
    Request request("object.bin", step.content);
    int32_t result = -1;
    std::string text;
    EXPECT_EQ(Scan(request, result, text), step.status);
    EXPECT_EQ(result, step.result);
    std::vector<ScriptedRequest> seen = server.seen();
    ASSERT_GT(seen.size(), before);
    const ScriptedRequest& first = seen[before];
    EXPECT_EQ(first.localKind, step.kind);
    EXPECT_TRUE(first.content == step.content) << first.content.size() << " bytes";
    if (step.kind != scip::kLocalKindSharedMemory) continue;
    EXPECT_EQ(first.localName == previousSection, step.sameSection) << first.localName;
    EXPECT_FALSE(unanswered.contains(first.localName));
    for (size_t i = before; i < seen.size(); ++i) {
      if (step.status != S_OK) unanswered.insert(seen[i].localName);
    }
    previousSection = seen.back().localName;
  }
  EXPECT_TRUE(fs::is_empty(spool));
}

// In local mode the content follows the request without waiting for the
// response: a refusal that comes after it still fails the object with the
// refusal's code, each attempt's content is left unread, and the objects
// around it get their own verdicts.
TEST_F(ScanManagerTest, LocalModeRefusalStillFailsTheObject) {
  const fs::path spool = plat::RootDir(scip::kServerSpoolFolder);
  ScipScriptServer server(
      [](const ScriptedRequest& r) {
        ScriptedReply reply = VerdictByContent(r);
        if (r.request.objectName == "refused.bin") reply.trick = ScriptedReply::Trick::Refuse;
        return reply;
      },
      "Server: Test\nSupport: virus-check\n", scip::kLocalSharedMemory);
  ASSERT_EQ(Init(server.address(), true, 65536), S_OK);
  struct Step {
    const char* name;
    std::string content;
    HRESULT status;
    int32_t result;
  } steps[] = {
      {"before.bin", "a virus", S_OK, 1},
      {"refused.bin", "refused content", NvcipStatus(nvcipc::NVCIP_E_NOT_ACCEPTED), -1},
      {"refused.bin", std::string(70000, 'r'), NvcipStatus(nvcipc::NVCIP_E_NOT_ACCEPTED), -1},
      {"after.bin", "hello", S_OK, 0},
      {"after.bin", "another virus", S_OK, 1},
  };
  std::vector<std::string> sections;  // of the objects scanned, in order
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.name) + ", " + std::to_string(step.content.size()) + " bytes");
    const int requestsBefore = server.requests();
    const size_t seenBefore = server.seen().size();
    Request request(step.name, step.content);
    int32_t result = 99;
    std::string text;
    EXPECT_EQ(Scan(request, result, text), step.status);
    EXPECT_EQ(result, step.result);
    EXPECT_GT(server.requests(), requestsBefore);
    const std::vector<ScriptedRequest> seen = server.seen();
    if (step.status != S_OK) {
      EXPECT_EQ(seen.size(), seenBefore);  // no content was taken
    } else {
      ASSERT_EQ(seen.size(), seenBefore + 1);
      EXPECT_EQ(seen.back().content, step.content);
      sections.push_back(seen.back().localName);
    }
    EXPECT_TRUE(fs::is_empty(spool));
  }
  // The objects after the refusal share a section of the pool again.
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[1], sections[2]);
}

// In local mode the request goes out with the content's end: an object
// whose content cannot be read to its end never reaches the server (no
// request, no drop), and the next object is scanned as usual.
TEST_F(ScanManagerTest, LocalModeObjectUnreadMidwayNeverReachesTheServer) {
  ScipScriptServer server(Always(Verdict(0, "Clean")), "Server: Test\nSupport: virus-check\n",
                          scip::kLocalSharedMemory);
  ASSERT_EQ(Init(server.address(), true, 1 << 20), S_OK);
  class Unreadable : public Request {
   public:
    using Request::Request;
    HRESULT ReadStream(uint32_t offset, void* buffer, uint32_t size, uint32_t* read) override {
      if (offset > 0) return E_FAIL;
      return Request::ReadStream(offset, buffer, size, read);
    }
  } unreadable("cut.bin", std::string(300000, 'c'));  // more than one block
  int32_t result = 99;
  std::string text;
  EXPECT_NE(Scan(unreadable, result, text), S_OK);
  EXPECT_EQ(server.requests(), 0);
  EXPECT_EQ(server.drops(), 0);
  Request after("after.bin", "hello");
  EXPECT_EQ(Scan(after, result, text), S_OK);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(server.requests(), 1);
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen().back().content, "hello");
}

TEST_F(ScanManagerTest, LocalModeReturnsCleanedContent) {
  fs::path spool = plat::RootDir(scip::kServerSpoolFolder);
  for (std::string content : {std::string("dirty"), std::string(100000, 'd')}) {
    ScriptedReply cured = Verdict(2, "Test.Virus");
    cured.returns = true;
    cured.returned = "clean";
    ScipScriptServer server(Always(cured), "Server: Test\nSupport: virus-check\n", scip::kLocalSharedMemory);
    ASSERT_EQ(Init(server.address(), true, 65536), S_OK);
    Request request("object.bin", content, SM_FLAG_VIRUS | SM_SCAN_TYPE_DISINFECT);
    int32_t result = 0;
    std::string text;
    EXPECT_EQ(Scan(request, result, text), S_OK);
    EXPECT_EQ(result, 2);
    EXPECT_EQ(request.m_returned, "clean");
    EXPECT_TRUE(request.m_returnedComplete);
    EXPECT_TRUE(fs::is_empty(spool));
    zbsm_Destroy();
  }
}

}  // namespace
}  // namespace velmoran::scanclient
