// The SDK against real services: the project's classification service
// (asapd) on a free loopback port, switched down and up, and on its Unix
// socket; a proxy written here; rspamd in a temporary folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process/process.h"
#include "standins/antispam/csdk.h"
#include "tests/support/foreign_account.h"
#include "tests/support/loopback_port.h"
#include "tests/support/peer_servers.h"
#include "tests/support/temp_root.h"

namespace {

const char* const kSampleSpam = "/usr/share/doc/spamassassin/examples/sample-spam.txt";
const char* const kSampleHam = "/usr/share/doc/spamassassin/examples/sample-nonspam.txt";

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Content {
  std::string data;
  size_t pos = 0;
};

int Read(intptr_t ctx, void* buffer, uint32_t size, uint32_t* read) {
  auto* c = reinterpret_cast<Content*>(ctx);
  size_t n = std::min<size_t>(size, c->data.size() - c->pos);
  std::memcpy(buffer, c->data.data() + c->pos, n);
  c->pos += n;
  *read = static_cast<uint32_t>(n);
  return 1;
}
int Seek(intptr_t ctx, int64_t position) {
  auto* c = reinterpret_cast<Content*>(ctx);
  if (position < 0 || static_cast<size_t>(position) > c->data.size()) return 0;
  c->pos = static_cast<size_t>(position);
  return 1;
}
int64_t Size(intptr_t ctx) { return static_cast<int64_t>(reinterpret_cast<Content*>(ctx)->data.size()); }

std::string Take(int stringHandle) {
  std::string s = csdkstring_getstring(stringHandle);
  csdkstring_close(stringHandle);
  return s;
}

struct Outcome {
  int cls = -1;
  int vtl = -1;
  std::string refId;
  int errorType = 0;
  std::string error;
};

// One classification as the scan server makes it.
Outcome Classify(int main, const std::string& message, const char* ip = "192.0.2.7",
                 const char* from = "sender@example.net", const char* rcpt = "rcpt@example.org") {
  Outcome o;
  Content content{message};
  CSDKThread_Attach();
  int msg = CSDKMain_CreateMessage(main);
  int env = CSDKMessage_GetEnvelope(msg);
  CSDKEnvelope_SetSenderIP(env, ip);
  CSDKEnvelope_SetMailfrom(env, from);
  int list = CSDKEnvelope_GetRecipients(env);
  CSDKRecipients_Add(list, rcpt);
  int stream = CSDKStream_Create();
  CSDKStream_SetContext(stream, reinterpret_cast<intptr_t>(&content));
  CSDKStream_SetSeekCallback(stream, Seek);
  CSDKStream_SetGetSizeCallback(stream, Size);
  CSDKStream_SetReadCallback(stream, Read);
  CSDKMessage_SetStream(msg, stream);
  int result = CSDKMain_ClassifyMessage(main, msg, 1);
  if (result) {
    o.cls = CSDKClass_GetClass(result);
    o.vtl = CSDKClass_GetVirusThreatLevel(result);
    o.refId = Take(CSDKClass_GetRefId(result));
    CSDKClass_Close(result);
  } else {
    o.errorType = CSDKException_GetType();
    o.error = Take(CSDKException_GetErrorDescription());
  }
  CSDKStream_Close(stream);
  CSDKRecipients_Close(list);
  CSDKEnvelope_Close(env);
  CSDKMessage_Close(msg);
  CSDKThread_Detach();
  return o;
}

class SdkWithService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(m_service.Start(ASAPD_BINARY, why)) << why;
  }
  int Open(const std::string& extra = {}) {
    std::string cs = "ServerAddress=127.0.0.1; Port=" + std::to_string(m_service.port()) +
                     "; URI=/SpamResolverNG/SpamResolverNG.dll?DoNewRequest; MaxZipRecursiveDepth=5" + extra;
    int main = CSDKMain_Create(cs.c_str());
    EXPECT_NE(main, 0) << Take(CSDKException_GetErrorDescription());
    return main;
  }
  velmoran::test::TempRoot m_root;
  velmoran::test::AsapdProcess m_service;
};

TEST_F(SdkWithService, SampleSpamAndNonSpam) {
  int main = Open();
  EXPECT_EQ(CSDKMain_GetLastCommStatus(main), CSDK_COMM_UNKNOWN);
  EXPECT_EQ(CSDKMain_GetServices(main), -1);
  ASSERT_EQ(CSDKMain_GetCommStatus(main), CSDK_COMM_CONNECTED);
  EXPECT_EQ(CSDKMain_GetServices(main), CSDK_SERVICE_ANTISPAM | CSDK_SERVICE_VOD);
  EXPECT_EQ(CSDKMain_Authenticate(main), 0);
  EXPECT_NE(Take(CSDKMain_GetVersion(main)), "");

  Outcome spam = Classify(main, ReadFile(kSampleSpam));
  EXPECT_EQ(spam.cls, CSDK_CLASS_CONFIRMED) << spam.error;
  EXPECT_EQ(spam.vtl, 0);
  EXPECT_EQ(spam.refId.size(), 32u);
  Outcome ham = Classify(main, ReadFile(kSampleHam));
  EXPECT_EQ(ham.cls, CSDK_CLASS_NONE) << ham.error;
  // Envelope and content rules of the built-in table.
  EXPECT_EQ(Classify(main, "Subject: x\r\n\r\nhi", "192.0.2.7", "a@spam.test").cls, CSDK_CLASS_CONFIRMED);
  EXPECT_EQ(Classify(main, "Subject: x\r\n\r\nhi", "192.0.2.66").cls, CSDK_CLASS_SUSPECT);
  EXPECT_EQ(Classify(main, "Subject: x\r\nPrecedence: bulk\r\n\r\nhi").cls, CSDK_CLASS_BULK);
  Outcome outbreak = Classify(main, "Subject: x\r\n\r\nVELMORAN-TEST-OUTBREAK-3");
  EXPECT_EQ(outbreak.cls, CSDK_CLASS_NONE);
  EXPECT_EQ(outbreak.vtl, 3);
  EXPECT_EQ(CSDKMain_Close(main), 1);
  EXPECT_EQ(CSDKMain_Close(main), 0);
}

TEST_F(SdkWithService, ServiceDownIsTheFailurePath) {
  int main = Open("; ClassCacheMaxEntries=0; VODCacheMaxEntries=0");
  ASSERT_EQ(CSDKMain_GetCommStatus(main), CSDK_COMM_CONNECTED);
  ASSERT_TRUE(m_service.Down());
  EXPECT_EQ(CSDKMain_GetLastCommStatus(main), CSDK_COMM_CONNECTED);  // not asked yet
  EXPECT_EQ(CSDKMain_GetCommStatus(main), CSDK_COMM_REFUSED);
  int status = 0;
  std::string desc = Take(CSDKMain_GetLastCommStatusWithDesc(main, &status));
  EXPECT_EQ(status, CSDK_COMM_REFUSED);
  EXPECT_NE(desc.find("503"), std::string::npos) << desc;
  EXPECT_EQ(CSDKMain_GetServices(main), -1);
  EXPECT_NE(CSDKMain_Authenticate(main), 0);

  Outcome o = Classify(main, ReadFile(kSampleSpam));
  EXPECT_EQ(o.cls, -1);
  EXPECT_EQ(o.errorType, CSDK_ERROR_SERVICE);
  EXPECT_EQ(CSDKException_GetErrorCode(), 503);  // the HTTP status, for this thread

  ASSERT_TRUE(m_service.Up());
  EXPECT_EQ(CSDKMain_GetCommStatus(main), CSDK_COMM_CONNECTED);
  EXPECT_EQ(Classify(main, ReadFile(kSampleSpam)).cls, CSDK_CLASS_CONFIRMED);

  m_service.Stop();
  EXPECT_EQ(CSDKMain_GetCommStatus(main), CSDK_COMM_UNREACHABLE);
  o = Classify(main, ReadFile(kSampleSpam));
  EXPECT_EQ(o.errorType, CSDK_ERROR_COMM);
  EXPECT_EQ(CSDKMain_GetLastCommStatus(main), CSDK_COMM_UNREACHABLE);
  CSDKMain_Close(main);
}

TEST_F(SdkWithService, CachesAnswerWithoutTheService) {
  int main = Open("; VODCacheMaxEntries=0");
  const std::string spam = ReadFile(kSampleSpam);
  ASSERT_EQ(Classify(main, spam).cls, CSDK_CLASS_CONFIRMED);
  ASSERT_TRUE(m_service.Down());
  EXPECT_EQ(Classify(main, spam).cls, CSDK_CLASS_CONFIRMED);  // same message, same envelope
  EXPECT_EQ(Classify(main, spam, "192.0.2.8").cls, -1);      // another sender: asked again
  CSDKMain_Close(main);
  // Outbreak detection alone uses the outbreak cache.
  ASSERT_TRUE(m_service.Up());
  int vod = Open("; AntiSpamEnabled=0; ClassCacheMaxEntries=0");
  Outcome o = Classify(vod, "Subject: x\r\n\r\nVELMORAN-TEST-OUTBREAK-2 XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X");
  EXPECT_EQ(o.cls, CSDK_CLASS_NONE);
  EXPECT_EQ(o.vtl, 2);
  ASSERT_TRUE(m_service.Down());
  o = Classify(vod, "Subject: x\r\n\r\nVELMORAN-TEST-OUTBREAK-2 XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X", "192.0.2.9");
  EXPECT_EQ(o.vtl, 2);
  CSDKMain_Close(vod);
}

TEST_F(SdkWithService, RefusedArgumentsAndState) {
  int main = Open();
  int msg = CSDKMain_CreateMessage(main);
  int env = CSDKMessage_GetEnvelope(msg);
  const std::string longAddress(300, 'a');
  EXPECT_EQ(CSDKEnvelope_SetMailfrom(env, longAddress.c_str()), 0);
  EXPECT_EQ(CSDKException_GetType(), CSDK_ERROR_ARGUMENT);
  EXPECT_EQ(CSDKEnvelope_SetMailfrom(env, "a@b\r\nX-Injected: 1"), 0);
  EXPECT_EQ(CSDKEnvelope_SetMailfrom(env, ""), 0);
  EXPECT_EQ(CSDKEnvelope_SetSenderIP(env, "6.0.3790.3959"), 0);
  EXPECT_EQ(CSDKEnvelope_SetSenderIP(env, "192.0.2.1"), 1);
  int list = CSDKEnvelope_GetRecipients(env);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(CSDKRecipients_Add(list, "r@example.org"), 1);
  EXPECT_EQ(CSDKRecipients_Add(list, "r@example.org"), 0);
  EXPECT_EQ(CSDKException_GetType(), CSDK_ERROR_STATE);
  // A thread that is not attached cannot classify; wrong handle kinds fail.
  EXPECT_EQ(CSDKMain_ClassifyMessage(main, msg, 1), 0);
  EXPECT_EQ(CSDKException_GetType(), CSDK_ERROR_STATE);
  EXPECT_EQ(CSDKMessage_Close(env), 0);
  EXPECT_EQ(CSDKClass_GetClass(msg), -1);
  EXPECT_EQ(CSDKThread_Detach(), 0);
  EXPECT_EQ(CSDKMain_Create("Port=0"), 0);
  EXPECT_EQ(CSDKException_GetType(), CSDK_ERROR_SETTINGS);
  EXPECT_STREQ(csdkstring_getstring(12345678), "");
  CSDKRecipients_Close(list);
  CSDKEnvelope_Close(env);
  CSDKMessage_Close(msg);
  CSDKMain_Close(main);
}

TEST_F(SdkWithService, ConcurrentClassifications) {
  int main = Open("; ClassCacheMaxEntries=0");
  const std::string spam = ReadFile(kSampleSpam);
  const std::string ham = ReadFile(kSampleHam);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        bool isSpam = (t + i) % 2 == 0;
        if (Classify(main, isSpam ? spam : ham).cls != (isSpam ? CSDK_CLASS_CONFIRMED : CSDK_CLASS_NONE)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  CSDKMain_Close(main);
}

// A forwarding HTTP proxy for one request at a time: records the request
// head it receives and passes the request on to the origin server.
class RecordingProxy {
 public:
  RecordingProxy() {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    listen(m_fd, 8);
    m_thread = std::thread([this] { Loop(); });
  }
  ~RecordingProxy() {
    m_stop = true;
    shutdown(m_fd, SHUT_RDWR);
    m_thread.join();
    close(m_fd);
  }
  uint16_t port() const { return m_port; }
  std::string heads() {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_heads;
  }
  std::atomic<bool> requireAuth{false};

 private:
  void Loop() {
    while (!m_stop) {
      int c = accept(m_fd, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[65536];
      size_t headEnd = std::string::npos;
      while (headEnd == std::string::npos) {
        ssize_t n = recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        headEnd = in.find("\r\n\r\n");
      }
      if (headEnd == std::string::npos) {
        close(c);
        continue;
      }
      std::string head = in.substr(0, headEnd);
      {
        std::lock_guard<std::mutex> l(m_mutex);
        m_heads += head + "\n--\n";
      }
      if (requireAuth && head.find("Proxy-Authorization:") == std::string::npos) {
        std::string a = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
                        "Content-Length: 0\r\n\r\n";
        send(c, a.data(), a.size(), MSG_NOSIGNAL);
        // The client may go on on this connection with credentials.
        close(c);
        continue;
      }
      // "POST http://127.0.0.1:PORT/path HTTP/1.1": forward to that port.
      size_t host = head.find("http://127.0.0.1:");
      uint16_t port = static_cast<uint16_t>(std::atoi(head.c_str() + host + 17));
      size_t length = 0;
      if (size_t cl = head.find("Content-Length: "); cl != std::string::npos) length = std::stoul(head.substr(cl + 16));
      while (in.size() < headEnd + 4 + length) {
        ssize_t n = recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      // Origin form for the server: "POST /path HTTP/1.1".
      size_t pathStart = in.find('/', host + 17);
      in = in.substr(0, host) + in.substr(pathStart);
      int o = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(o, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
        send(o, in.data(), in.size(), MSG_NOSIGNAL);
        ssize_t n;
        while ((n = recv(o, buf, sizeof(buf), 0)) > 0) send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
      close(o);
      close(c);
    }
  }
  int m_fd = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  std::mutex m_mutex;
  std::string m_heads;
};

TEST_F(SdkWithService, ProxyWithAndWithoutCredentials) {
  RecordingProxy proxy;
  const std::string where = "; ProxyAccess=1; ProxyServerAddress=127.0.0.1; ProxyPort=" + std::to_string(proxy.port());
  int anonymous = Open(where + "; ProxyAuth=NoAuth");
  ASSERT_EQ(CSDKMain_GetCommStatus(anonymous), CSDK_COMM_CONNECTED);
  EXPECT_EQ(Classify(anonymous, ReadFile(kSampleSpam)).cls, CSDK_CLASS_CONFIRMED);
  EXPECT_NE(proxy.heads().find("POST http://127.0.0.1:" + std::to_string(m_service.port()) +
                               "/SpamResolverNG/SpamResolverNG.dll?DoNewRequest HTTP/1.1"),
            std::string::npos)
      << proxy.heads();
  EXPECT_EQ(proxy.heads().find("Proxy-Authorization"), std::string::npos);
  CSDKMain_Close(anonymous);

  proxy.requireAuth = true;
  int basic = Open(where + "; ProxyAuth=Basic; ProxyUserName=u; ProxyUserDomain=d; ProxyPassword=s3cret");
  ASSERT_EQ(CSDKMain_GetCommStatus(basic), CSDK_COMM_CONNECTED) << proxy.heads();
  // base64("d\u:s3cret")
  EXPECT_NE(proxy.heads().find("Proxy-Authorization: Basic ZFx1OnMzY3JldA=="), std::string::npos) << proxy.heads();
  int status = 0;
  std::string desc = Take(CSDKMain_GetLastCommStatusWithDesc(basic, &status));
  EXPECT_EQ(desc.find("s3cret"), std::string::npos);
  CSDKMain_Close(basic);

  int wrong = Open(where + "; ProxyAuth=NoAuth");
  EXPECT_EQ(CSDKMain_GetCommStatus(wrong), CSDK_COMM_REFUSED);
  desc = Take(CSDKMain_GetLastCommStatusWithDesc(wrong, &status));
  EXPECT_NE(desc.find("407"), std::string::npos) << desc;
  CSDKMain_Close(wrong);
}

// The service of this machine on its Unix socket ("(local)"): reached while
// it runs; refused, with nothing sent, when its folder may be written by
// others or when another account listens where it listened.
TEST(SdkWithLocalService, OnlyATrustedServiceOnTheSocketIsAsked) {
  velmoran::test::TempRoot root;
  chmod(root.path().c_str(), 0755);
  const std::filesystem::path socket = root / "run/asapd/asapd.sock";
  plat::proc::SpawnOptions spawn;
  spawn.argv = {ASAPD_BINARY};
  spawn.stdoutPath = "/dev/null";
  plat::proc::Process asapd;
  ASSERT_EQ(plat::proc::Process::Spawn(spawn, asapd), ERROR_SUCCESS);
  struct StopOnExit {
    plat::proc::Process& p;
    ~StopOnExit() {
      if (p.Kill(SIGTERM)) p.Wait(10000);
    }
  } stop{asapd};
  int main = CSDKMain_Create(
      "ServerAddress=(local); URI=/SpamResolverNG/SpamResolverNG.dll?DoNewRequest; "
      "ClassCacheMaxEntries=0; VODCacheMaxEntries=0");
  ASSERT_NE(main, 0) << Take(CSDKException_GetErrorDescription());
  for (int i = 0; i < 1000 && CSDKMain_GetCommStatus(main) != CSDK_COMM_CONNECTED; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(CSDKMain_GetLastCommStatus(main), CSDK_COMM_CONNECTED);
  const std::string spam = ReadFile(kSampleSpam);
  EXPECT_EQ(Classify(main, spam).cls, CSDK_CLASS_CONFIRMED);

  ASSERT_EQ(chmod(socket.parent_path().c_str(), 0777), 0);
  EXPECT_EQ(CSDKMain_GetCommStatus(main), CSDK_COMM_UNREACHABLE);
  ASSERT_EQ(chmod(socket.parent_path().c_str(), 0755), 0);
  EXPECT_EQ(CSDKMain_GetCommStatus(main), CSDK_COMM_CONNECTED);

  asapd.Kill(SIGTERM);
  ASSERT_EQ(asapd.Wait(10000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_FALSE(std::filesystem::exists(socket));
  if (!velmoran::test::CanSwitchAccounts()) {
    CSDKMain_Close(main);
    GTEST_SKIP() << "switching to another account needs root";
  }
  velmoran::test::ForeignListener impostor(socket);
  ASSERT_TRUE(impostor.ok());
  EXPECT_EQ(CSDKMain_GetCommStatus(main), CSDK_COMM_UNREACHABLE);
  Outcome o = Classify(main, spam);
  EXPECT_EQ(o.cls, -1);
  EXPECT_EQ(o.errorType, CSDK_ERROR_COMM) << o.error;
  const auto seen = impostor.Stop();
  EXPECT_GE(seen.connections, 2);
  EXPECT_EQ(seen.bytes, 0);
  CSDKMain_Close(main);
}

TEST(SdkWithRspamd, ActionsMapToClasses) {
  if (!velmoran::test::RspamdServer::Installed()) GTEST_SKIP() << "rspamd is not installed (package rspamd)";
  velmoran::test::RspamdServer rspamd;
  std::string why;
  // Thresholds far above what an offline check of the sample non-spam can
  // reach; the spam test string makes rspamd reject at once.
  ASSERT_TRUE(rspamd.Start(why, "reject = 150;\nadd_header = 100;\nrewrite_subject = 120;\ngreylist = 90;")) << why;
  std::string cs = "ServerAddress=127.0.0.1; Port=" + std::to_string(rspamd.port()) + "; URI=/checkv2";
  int main = CSDKMain_Create(cs.c_str());
  ASSERT_NE(main, 0);
  ASSERT_EQ(CSDKMain_GetCommStatus(main), CSDK_COMM_CONNECTED);
  EXPECT_EQ(CSDKMain_GetServices(main), CSDK_SERVICE_ANTISPAM);
  Outcome spam = Classify(main, ReadFile(kSampleSpam));
  EXPECT_EQ(spam.cls, CSDK_CLASS_CONFIRMED) << spam.error;
  EXPECT_EQ(spam.refId, "GTUBE1.1010101@example.net");
  Outcome ham = Classify(main, ReadFile(kSampleHam));
  EXPECT_EQ(ham.cls, CSDK_CLASS_NONE) << ham.error;
  CSDKMain_Close(main);
}

}  // namespace
