// The sample submission library against a local HTTP receiver (on loopback
// TCP, and behind the Unix socket of this machine's sample server): what it
// posts, what it logs, and how each failure is reported.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/local_socket.h"
#include "standins/submit/nvsubmit.h"
#include "tests/support/foreign_account.h"
#include "tests/support/http_receiver.h"
#include "tests/support/loopback_port.h"
#include "tests/support/quarantine_sample.h"
#include "tests/support/temp_root.h"

namespace {

using velmoran::test::HttpReceiver;
using velmoran::test::ReadFileBytes;
using velmoran::test::WriteFileBytes;

uint32_t ReadFile(void* ref, void* buffer, uint32_t size) {
  return std::fread(buffer, 1, size, static_cast<FILE*>(ref)) == size ? size : 0;
}
int SeekFile(void* ref, int64_t offset, int origin) {
  return std::fseek(static_cast<FILE*>(ref), offset, origin == 0 ? SEEK_SET : SEEK_END);
}
int64_t TellFile(void* ref) { return std::ftell(static_cast<FILE*>(ref)); }
const SubmitStreamFunctions kStreams{ReadFile, SeekFile, TellFile};

int g_lastPercent = -1;
void Progress(void*, int percent) { g_lastPercent = percent; }
int NeverAbort() { return 0; }
int AlwaysAbort() { return 1; }

using velmoran::test::Sha256Hex;

class SubmitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_sample = (m_root / "sample.bin").string();
    m_log = (m_root / "SsLog.log").string();
    m_content = std::string("MZ\0\x01 sample body ", 18) + std::string(300000, 'x');
    WriteFileBytes(m_sample, m_content);
  }

  // One submission with the options given (the log and the URL besides).
  int Submit(const std::string& url, std::initializer_list<std::pair<int, const char*>> options = {},
             SubmitAbortFunction abort = NeverAbort) {
    CSubmitApi* api = NVS_GetSubmitObj();
    EXPECT_EQ(api->SetOption(NVS_GROUP_GENERAL, NVS_OPTION_LOG_FILE, m_log.c_str()), NVS_OK);
    EXPECT_EQ(api->SetOption(NVS_GROUP_CONNECTION, NVS_OPTION_URL, url.c_str()), NVS_OK);
    for (const auto& [option, text] : options) api->SetOption(NVS_GROUP_CONNECTION, option, text);
    FILE* f = std::fopen(m_sample.c_str(), "rb");
    const int rc = api->SubmitSample("Norvane Velmoran", "1.20", "Debian", 2, 3, "Database version not defined",
                                     "Eicar=Test", "report.doc", &kStreams, abort, Progress, f);
    std::fclose(f);
    NVS_ReleaseSubmitObj(api);
    return rc;
  }

  velmoran::test::TempRoot m_root;
  std::string m_sample, m_log, m_content;
};

TEST_F(SubmitTest, PostsTheSampleWithItsFieldsAndLogsItsHash) {
  HttpReceiver receiver;
  g_lastPercent = -1;
  ASSERT_EQ(Submit(receiver.Url(), {{NVS_OPTION_CONNECT_TIMEOUT, "5"}, {NVS_OPTION_TEST_MODE, "1"}}), NVS_OK);
  const auto requests = receiver.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/submit");
  auto parts = HttpReceiver::FormParts(requests[0]);
  EXPECT_EQ(parts["sample"], m_content);
  EXPECT_EQ(parts["sha256"], Sha256Hex(m_content));
  EXPECT_EQ(parts["kind"], "2");
  EXPECT_EQ(parts["type"], "3");
  EXPECT_EQ(parts["name"], "report.doc");
  EXPECT_EQ(parts["detection"], "Eicar=Test");
  EXPECT_EQ(parts["product"], "Norvane Velmoran");
  EXPECT_EQ(parts["test"], "1");
  EXPECT_EQ(g_lastPercent, 100);
  const std::string log = ReadFileBytes(m_log);
  EXPECT_NE(log.find("\nHash=" + Sha256Hex(m_content) + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Result=0 HTTP=200"), std::string::npos) << log;
  EXPECT_EQ(std::filesystem::status(m_log).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(SubmitTest, EachFailureHasItsCode) {
  HttpReceiver receiver;
  receiver.SetStatus(500);
  EXPECT_EQ(Submit(receiver.Url()), NVS_E_REFUSED);
  const uint16_t closed = velmoran::test::FreeLoopbackPort();
  EXPECT_EQ(Submit("http://127.0.0.1:" + std::to_string(closed) + "/"), NVS_E_TRANSFER);
  receiver.SetStatus(0);  // takes the sample, never answers
  EXPECT_EQ(Submit(receiver.Url(), {{NVS_OPTION_SEND_TIMEOUT, "1"}}), NVS_E_TRANSFER);
  receiver.SetStatus(200);
  EXPECT_EQ(Submit(receiver.Url(), {}, AlwaysAbort), NVS_E_ABORTED);
  EXPECT_EQ(Submit("ftp://127.0.0.1/"), NVS_E_ADDRESS);
  EXPECT_EQ(Submit("file:///etc/passwd"), NVS_E_ADDRESS);
  EXPECT_EQ(Submit(""), NVS_E_ARGUMENT);
  // Every submission that read its sample logged its hash before sending.
  const std::string log = ReadFileBytes(m_log);
  size_t hashes = 0;
  for (size_t p = log.find("Hash="); p != std::string::npos; p = log.find("Hash=", p + 1)) ++hashes;
  EXPECT_EQ(hashes, 4u) << log;
}

TEST_F(SubmitTest, ALongLogMovesAsideAndALinkIsNotFollowed) {
  HttpReceiver receiver;
  WriteFileBytes(m_log, std::string(kSubmitLogRotateBytes + 1, 'o'));
  ASSERT_EQ(Submit(receiver.Url()), NVS_OK);
  EXPECT_EQ(std::filesystem::file_size(m_log + ".1"), kSubmitLogRotateBytes + 1);
  EXPECT_NE(ReadFileBytes(m_log).find("Hash="), std::string::npos);

  const std::string victim = (m_root / "victim").string();
  WriteFileBytes(victim, "keep");
  std::filesystem::remove(m_log);
  std::filesystem::create_symlink(victim, m_log);
  ASSERT_EQ(Submit(receiver.Url()), NVS_OK);  // the log is the caller's aid only
  EXPECT_EQ(ReadFileBytes(victim), "keep");
}

// A stand-in for the sample server of this machine: listens on its Unix
// socket as this account and passes one connection on to `port`.
class LocalRelay {
 public:
  LocalRelay(const std::filesystem::path& socket, uint16_t port) {
    std::string error;
    m_listen = plat::ListenLocal(socket, error);
    EXPECT_GE(m_listen, 0) << error;
    if (m_listen >= 0) m_thread = std::thread([this, port] { Pump(port); });
  }
  ~LocalRelay() {
    if (m_thread.joinable()) m_thread.join();
    if (m_listen >= 0) close(m_listen);
  }

 private:
  void Pump(uint16_t port) {
    pollfd wait{m_listen, POLLIN, 0};
    if (poll(&wait, 1, 20000) <= 0) return;
    const int sides[2] = {accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC), velmoran::test::ConnectLoopback(port)};
    pollfd p[2] = {{sides[0], POLLIN, 0}, {sides[1], POLLIN, 0}};
    for (bool open = sides[0] >= 0 && sides[1] >= 0; open && poll(p, 2, 20000) > 0;) {
      for (int i = 0; i < 2 && open; ++i) {
        if (p[i].revents == 0) continue;
        char buf[65536];
        ssize_t n = read(sides[i], buf, sizeof buf);
        open = n > 0 && send(sides[1 - i], buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
      }
    }
    for (int fd : sides)
      if (fd >= 0) close(fd);
  }
  int m_listen = -1;
  std::thread m_thread;
};

// The sample server of this machine ("http://(local)/..."): reached on its
// Unix socket while a server of this account listens there; when another
// account listens there instead, not a byte is sent.
TEST_F(SubmitTest, LocalServerIsReachedOnlyWhenItsAccountIsTrusted) {
  chmod(m_root.path().c_str(), 0755);
  const std::filesystem::path socket = m_root / kSubmitLocalSocket;
  HttpReceiver receiver;
  {
    LocalRelay server(socket, receiver.port());
    ASSERT_EQ(Submit("http://(local)/submit"), NVS_OK);
  }
  const auto requests = receiver.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/submit");
  EXPECT_EQ(HttpReceiver::FormParts(requests[0])["sha256"], Sha256Hex(m_content));
  if (!velmoran::test::CanSwitchAccounts()) GTEST_SKIP() << "switching to another account needs root";
  velmoran::test::ForeignListener impostor(socket);
  ASSERT_TRUE(impostor.ok());
  EXPECT_EQ(Submit("http://(local)/submit", {{NVS_OPTION_SEND_TIMEOUT, "5"}}), NVS_E_TRANSFER);
  const auto seen = impostor.Stop();
  EXPECT_GE(seen.connections, 1);
  EXPECT_EQ(seen.bytes, 0);
}

TEST_F(SubmitTest, CertificateFileIsBounded) {
  CSubmitApi* api = NVS_GetSubmitObj();
  const std::string pem = (m_root / "nvsubmit.pub").string();
  WriteFileBytes(pem, "# no certificate\n");
  FILE* f = std::fopen(pem.c_str(), "rb");
  EXPECT_EQ(api->LoadCertificate(f, &kStreams), NVS_OK);
  std::fclose(f);
  WriteFileBytes(pem, std::string(kSubmitMaxCertificateBytes + 1, '-'));
  f = std::fopen(pem.c_str(), "rb");
  EXPECT_EQ(api->LoadCertificate(f, &kStreams), NVS_E_TOO_LARGE);
  std::fclose(f);
  NVS_ReleaseSubmitObj(api);
}

}  // namespace
