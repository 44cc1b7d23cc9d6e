#include "standins/exchange/pickup/pickup_consumer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "standins/exchange/pickup/pickup_folder.h"
#include "tests/support/peer_servers.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using velmoran::test::ReadFileBytes;
using velmoran::test::WriteFileBytes;
using velmoran::pickup::ConsumerOptions;
using velmoran::pickup::PickupConsumer;

std::string Message(const std::string& to, const std::string& subject) {
  return "From: quarantine@example.test\r\nTo: " + to + "\r\nSubject: " + subject +
         "\r\nMIME-Version: 1.0\r\n\r\nReleased body line\r\n.\r\nafter a lone dot\r\n";
}

class PickupConsumerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = m_root.path() / "pickup";
    ASSERT_EQ(mkdir(m_folder.c_str(), 0700), 0);
  }

  // A sendmail test double: records its arguments and standard input, then
  // exits with `status` (after `sleepSeconds`), printing `say`.
  std::string Double(int status, const std::string& say = "", int sleepSeconds = 0) {
    fs::path script = m_root.path() / ("sendmail-" + std::to_string(++m_doubles));
    WriteFileBytes(script, "#!/bin/sh\n"
                     "echo \"$@\" >> " + (m_root.path() / "args").string() + "\n"
                     "cat >> " + (m_root.path() / "input").string() + "\n"
                     + (sleepSeconds > 0 ? "exec sleep " + std::to_string(sleepSeconds) + "\n" : "") +
                     "echo '" + say + "' >&2\n"
                     "exit " + std::to_string(status) + "\n");
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }

  ConsumerOptions Options(const std::string& sendmail) {
    ConsumerOptions o;
    o.folder = m_folder.string();
    o.sendmail = {sendmail, "-C", "/conf"};
    o.retryIntervalMs = 3600000;
    return o;
  }

  std::string LogText() { return ReadFileBytes(m_root.path() / velmoran::pickup::kPickupLogFile); }

  velmoran::test::TempRoot m_root;
  fs::path m_folder;
  int m_doubles = 0;
};

TEST_F(PickupConsumerTest, HandsFinishedMessagesOverAndSkipsTheRest) {
  PickupConsumer consumer(Options(Double(0)));
  std::string error;
  ASSERT_TRUE(consumer.Start(error)) << error;
  WriteFileBytes(m_folder / "NVAVMSE1.eml", Message("a@example.test", "one"));
  WriteFileBytes(m_folder / "NVAVMSE2.EML", Message("b@example.test", "two"));
  WriteFileBytes(m_folder / ".NVAVMSE3.eml.tmp", "half written");
  WriteFileBytes(m_folder / "notes.txt", "not a message");
  EXPECT_EQ(consumer.RunOnce(), 2u);
  EXPECT_FALSE(fs::exists(m_folder / "NVAVMSE1.eml"));
  EXPECT_FALSE(fs::exists(m_folder / "NVAVMSE2.EML"));
  EXPECT_TRUE(fs::exists(m_folder / ".NVAVMSE3.eml.tmp"));
  EXPECT_TRUE(fs::exists(m_folder / "notes.txt"));
  EXPECT_EQ(ReadFileBytes(m_root.path() / "args"), "-C /conf -t -i\n-C /conf -t -i\n");
  EXPECT_EQ(ReadFileBytes(m_root.path() / "input"), Message("a@example.test", "one") + Message("b@example.test", "two"));
}

TEST_F(PickupConsumerTest, FailedDeliveriesAreKeptWithALogLine) {
  struct Case {
    int status;
    int sleepSeconds;
    bool movedAside;
    const char* logged;
  } cases[] = {
      {64, 0, true, "exit status 64: sendmail: fatal: No recipient addresses found); kept as 'failed/NVAVMSE9.eml'"},
      {75, 0, false, "exit status 75: sendmail: fatal: No recipient addresses found); kept in the pickup folder"},
      {0, 5, false, "no answer from"},
  };
  for (const auto& c : cases) {
    fs::remove_all(m_folder / velmoran::pickup::kFailedFolder);
    ConsumerOptions o = Options(Double(c.status, "sendmail: fatal: No recipient addresses found", c.sleepSeconds));
    o.deliveryTimeoutMs = 1000;
    PickupConsumer consumer(o);
    std::string error;
    ASSERT_TRUE(consumer.Start(error)) << error;
    WriteFileBytes(m_folder / "NVAVMSE9.eml", Message("", "none"));
    EXPECT_EQ(consumer.RunOnce(), 0u);
    fs::path aside = m_folder / velmoran::pickup::kFailedFolder / "NVAVMSE9.eml";
    EXPECT_EQ(fs::exists(aside), c.movedAside) << c.logged;
    EXPECT_EQ(fs::exists(m_folder / "NVAVMSE9.eml"), !c.movedAside) << c.logged;
    EXPECT_NE(LogText().find(c.logged), std::string::npos) << LogText();
    if (!c.movedAside) {
      // kept for a later try, not tried again before the retry time
      size_t tries = ReadFileBytes(m_root.path() / "args").size();
      EXPECT_EQ(consumer.RunOnce(), 0u);
      EXPECT_EQ(ReadFileBytes(m_root.path() / "args").size(), tries);
      fs::remove(m_folder / "NVAVMSE9.eml");
    }
  }
  // After maxTries failures a message is moved aside as well.
  ConsumerOptions o = Options(Double(75));
  o.retryIntervalMs = 0;
  o.maxTries = 2;
  PickupConsumer consumer(o);
  std::string error;
  ASSERT_TRUE(consumer.Start(error)) << error;
  WriteFileBytes(m_folder / "NVAVMSE8.eml", Message("a@example.test", "again"));
  consumer.RunOnce();
  EXPECT_TRUE(fs::exists(m_folder / "NVAVMSE8.eml"));
  consumer.RunOnce();
  EXPECT_TRUE(fs::exists(m_folder / velmoran::pickup::kFailedFolder / "NVAVMSE8.eml"));
}

TEST_F(PickupConsumerTest, OnlyPlainFilesOfThisAccountWithinTheSizeLimit) {
  ConsumerOptions o = Options(Double(0));
  o.maxMessageBytes = 100;
  PickupConsumer consumer(o);
  std::string error;
  ASSERT_TRUE(consumer.Start(error)) << error;
  WriteFileBytes(m_root.path() / "secret", "root's file");
  fs::create_symlink(m_root.path() / "secret", m_folder / "link.eml");
  WriteFileBytes(m_folder / "big.eml", std::string(101, 'x'));
  WriteFileBytes(m_folder / "foreign.eml", Message("a@example.test", "x"));
  ASSERT_EQ(chown((m_folder / "foreign.eml").c_str(), 65534, 65534), 0);
  EXPECT_EQ(consumer.RunOnce(), 0u);
  EXPECT_FALSE(fs::exists(m_root.path() / "args"));
  for (const char* name : {"link.eml", "big.eml", "foreign.eml"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(m_folder / velmoran::pickup::kFailedFolder / name))) << name;
  }
  std::string log = LogText();
  EXPECT_NE(log.find("'link.eml' failed (cannot be opened"), std::string::npos) << log;
  EXPECT_NE(log.find("'big.eml' failed (larger than 100 bytes)"), std::string::npos) << log;
  EXPECT_NE(log.find("'foreign.eml' failed (not a regular file of this account)"), std::string::npos) << log;
}

// A file name and the mail system's answer quote text from mail: the log
// shows its control characters escaped, one line per event.
TEST_F(PickupConsumerTest, TextFromMailInTheLogIsEscaped) {
  PickupConsumer consumer(Options(Double(64, "bad address <x@y\x1b]0;owned\x07>")));
  std::string error;
  ASSERT_TRUE(consumer.Start(error)) << error;
  WriteFileBytes(m_folder / "evil\x1b[2J.eml", Message("x@y", "z"));
  EXPECT_EQ(consumer.RunOnce(), 0u);
  const std::string log = LogText();
  EXPECT_NE(log.find("delivery of 'evil\\x1B[2J.eml' failed ("), std::string::npos) << log;
  EXPECT_NE(log.find("exit status 64: bad address <x@y\\x1B]0;owned\\x07>); kept as"), std::string::npos) << log;
  for (char c : log) EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\n') << static_cast<int>(c);
}

TEST_F(PickupConsumerTest, FolderFromTheRegistryOrTheDefaultOneClosedToOthers) {
  ConsumerOptions o = Options(Double(0));
  o.folder.clear();
  {
    PickupConsumer consumer(o);
    std::string error;
    ASSERT_TRUE(consumer.Start(error)) << error;
    EXPECT_EQ(consumer.Folder(), (m_root.path() / kDefaultPickupFolder).string());
    plat::reg::Key key;
    std::string recorded;
    ASSERT_EQ(plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kExchangePickupKey, key), ERROR_SUCCESS);
    ASSERT_EQ(key.GetString(kPickupPathValue, recorded), ERROR_SUCCESS);
    EXPECT_EQ(recorded, consumer.Folder());
    struct stat st{};
    ASSERT_EQ(stat(consumer.Folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  plat::reg::Key key;
  ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kExchangePickupKey, key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString(kPickupPathValue, "C:\\Mailroot\\Pickup"), ERROR_SUCCESS);
  PickupConsumer mapped(o);
  std::string error;
  ASSERT_TRUE(mapped.Start(error)) << error;
  EXPECT_EQ(mapped.Folder(), (m_root.path() / "c" / "Mailroot" / "Pickup").string());

  ASSERT_EQ(chmod(m_folder.c_str(), 0777), 0);
  PickupConsumer open(Options(Double(0)));
  EXPECT_FALSE(open.Start(error));
  EXPECT_NE(error.find("may be written by other accounts"), std::string::npos) << error;
}

// pickupd against a real Postfix set up for local delivery.
TEST_F(PickupConsumerTest, PickupdDeliversThroughPostfix) {
  if (!velmoran::test::PostfixServer::Installed()) GTEST_SKIP() << "postfix is not installed";
  velmoran::test::PostfixServer postfix;
  std::string why;
  ASSERT_TRUE(postfix.Start(why, {"alice", "bob"})) << why;

  std::vector<std::string> argv = {PICKUPD_BINARY, "--folder", m_folder.string(), "--interval", "100"};
  std::vector<std::string> sendmail = postfix.SendmailCommand();
  argv.insert(argv.end(), {"--sendmail", sendmail[0]});
  for (size_t i = 1; i < sendmail.size(); ++i) argv.insert(argv.end(), {"--sendmail-arg", sendmail[i]});
  plat::proc::SpawnOptions spawn;
  spawn.argv = argv;
  spawn.stdoutPath = spawn.stderrPath = (m_root.path() / "pickupd.out").string();
  plat::proc::Process pickupd;
  ASSERT_EQ(plat::proc::Process::Spawn(spawn, pickupd), ERROR_SUCCESS);
  struct Stopper {
    plat::proc::Process& p;
    ~Stopper() {
      if (p.IsAlive()) p.Kill();
      p.Wait(10000);
    }
  } stopper{pickupd};

  WriteFileBytes(m_folder / ".NVAVMSE1.tmp", Message("Alice <alice@example.test>,\r\n\tbob@example.test", "Released"));
  fs::rename(m_folder / ".NVAVMSE1.tmp", m_folder / "NVAVMSE1.eml");
  WriteFileBytes(m_folder / "NVAVMSE2.eml", "From: q@example.test\r\nSubject: nobody\r\n\r\nno recipients\r\n");

  auto alice = postfix.WaitForMail("alice", 1, 30000);
  auto bob = postfix.WaitForMail("bob", 1, 30000);
  ASSERT_EQ(alice.size(), 1u) << postfix.Log();
  ASSERT_EQ(bob.size(), 1u) << postfix.Log();
  std::string delivered = ReadFileBytes(alice[0]);
  EXPECT_NE(delivered.find("Subject: Released"), std::string::npos) << delivered;
  EXPECT_NE(delivered.find("\n.\nafter a lone dot"), std::string::npos) << delivered;
  // Postfix refuses a message without recipients with "try later" (75):
  // it stays in the folder.
  for (int i = 0; i < 200 && LogText().find("delivery of 'NVAVMSE2.eml' failed") == std::string::npos; ++i) {
    usleep(50000);
  }
  EXPECT_FALSE(fs::exists(m_folder / "NVAVMSE1.eml"));
  EXPECT_TRUE(fs::exists(m_folder / "NVAVMSE2.eml"));
  EXPECT_NE(LogText().find("delivery of 'NVAVMSE2.eml' failed (/usr/sbin/sendmail exit status 75: sendmail: fatal: "
                           "root(0): No recipient addresses found in message header); kept in the pickup folder"),
            std::string::npos)
      << LogText();

  kill(pickupd.Pid(), SIGTERM);
  ASSERT_EQ(pickupd.Wait(10000), WAIT_OBJECT_0);
  EXPECT_EQ(pickupd.ExitCode(), 0u);
}

// The machine's own mail system, installed but not configured: the message
// stays with a log line.
TEST_F(PickupConsumerTest, UnconfiguredMailSystemKeepsTheMessage) {
  if (!velmoran::test::PostfixServer::Installed()) GTEST_SKIP() << "postfix is not installed";
  if (fs::exists("/etc/postfix/main.cf")) GTEST_SKIP() << "this machine's mail system is configured";
  ConsumerOptions o;
  o.folder = m_folder.string();
  PickupConsumer consumer(o);
  std::string error;
  ASSERT_TRUE(consumer.Start(error)) << error;
  WriteFileBytes(m_folder / "NVAVMSE5.eml", Message("a@example.test", "x"));
  EXPECT_EQ(consumer.RunOnce(), 0u);
  EXPECT_TRUE(fs::exists(m_folder / "NVAVMSE5.eml") ||
              fs::exists(m_folder / velmoran::pickup::kFailedFolder / "NVAVMSE5.eml"));
  EXPECT_NE(LogText().find("delivery of 'NVAVMSE5.eml' failed (/usr/sbin/sendmail exit status"), std::string::npos)
      << LogText();
}

}  // namespace
