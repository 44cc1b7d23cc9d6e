#include "quarantine-client/mark/release_mark.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using namespace velmoran::mark;

constexpr char kIdText[] = "<FROMVLT4711Z1d9a2b3c4d5e6f7a1f402a3b@corp.example.test";

class ReleaseMark : public ::testing::Test {
 protected:
  void SetUp() override { test::ForgetKey(); }
  void TearDown() override { test::ForgetKey(); }

  static std::string Marked(const std::string& sender = "Postmaster@Corp.Example.Test",
                            const std::string& cluster = "{cluster-1}") {
    std::string mark;
    EXPECT_TRUE(MakeReleaseMark(sender, cluster, kIdText, mark));
    return std::string(kIdText) + "." + mark + ">";
  }

  velmoran::test::TempRoot m_root;
};

TEST_F(ReleaseMark, AcceptsWhatItMadeAndNothingChanged) {
  std::string id = Marked();
  EXPECT_EQ(id.size(), sizeof(kIdText) - 1 + 1 + kMarkHexChars + 1);
  uint64_t qid = 0;
  EXPECT_TRUE(VerifyReleasedMessageId(id, "POSTMASTER@corp.example.test", "{cluster-1}", &qid));
  EXPECT_EQ(qid, 4711u);

  std::string flipped = id;
  flipped[flipped.size() - 2] = flipped[flipped.size() - 2] == '0' ? '1' : '0';
  std::string otherId = id;
  otherId.replace(8, 4, "4712");
  std::string upperMark = id.substr(0, id.rfind('.') + 1);
  for (char c : id.substr(id.rfind('.') + 1)) upperMark.push_back(static_cast<char>(toupper(c)));
  struct Case {
    std::string id;
    std::string sender;
    std::string cluster;
  } forged[] = {
      {flipped, "postmaster@corp.example.test", "{cluster-1}"},
      {otherId, "postmaster@corp.example.test", "{cluster-1}"},
      {id, "attacker@corp.example.test", "{cluster-1}"},
      {id, "postmaster@corp.example.test", "{cluster-2}"},
      {id.substr(0, id.size() - 2) + ">", "postmaster@corp.example.test", "{cluster-1}"},
      {id.substr(1), "postmaster@corp.example.test", "{cluster-1}"},
      {upperMark, "postmaster@corp.example.test", "{cluster-1}"},
      {"<FROMVLT99999999999999999999Z1@x." + id.substr(id.rfind('.') + 1), "postmaster@corp.example.test",
       "{cluster-1}"},
  };
  for (const auto& f : forged) EXPECT_FALSE(VerifyReleasedMessageId(f.id, f.sender, f.cluster, nullptr)) << f.id;

  // only the first 510 bytes of the sender count
  std::string longSender(510, 'a');
  EXPECT_EQ(Marked(longSender + "x"), Marked(longSender + "y"));
}

// A label and the data hashed as they stand give the HMAC of the two
// joined; another split of the same bytes too, another label not.
TEST_F(ReleaseMark, InstallationHmacOfALabelAndDataIsThatOfBothJoined) {
  uint8_t joined[kInstallationHmacBytes], split[kInstallationHmacBytes], moved[kInstallationHmacBytes],
      other[kInstallationHmacBytes];
  const std::string data(100000, 'x');
  ASSERT_TRUE(InstallationHmac("label\n" + data, joined));
  ASSERT_TRUE(InstallationHmac("label\n", data, split));
  ASSERT_TRUE(InstallationHmac("label\nx", std::string_view(data).substr(1), moved));
  ASSERT_TRUE(InstallationHmac("other\n", data, other));
  EXPECT_EQ(std::string(joined, joined + sizeof joined), std::string(split, split + sizeof split));
  EXPECT_EQ(std::string(joined, joined + sizeof joined), std::string(moved, moved + sizeof moved));
  EXPECT_NE(std::string(joined, joined + sizeof joined), std::string(other, other + sizeof other));
}

TEST_F(ReleaseMark, SecretIsMadeOnceRootOnlyAndKeptPerInstallation) {
  std::string id = Marked();
  fs::path key = m_root.path() / kMarkKeyFile;
  struct stat st{};
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_size, static_cast<off_t>(kMarkKeyBytes));
  test::ForgetKey();
  EXPECT_EQ(Marked(), id);  // read back, not made again

  velmoran::test::TempRoot other;
  EXPECT_FALSE(VerifyReleasedMessageId(id, "postmaster@corp.example.test", "{cluster-1}", nullptr));
}

TEST_F(ReleaseMark, SecretOpenToOthersIsRefused) {
  std::string id = Marked();
  fs::path key = m_root.path() / kMarkKeyFile;
  std::string mark;
  for (mode_t mode : {0640, 0604}) {
    ASSERT_EQ(chmod(key.c_str(), mode), 0);
    test::ForgetKey();
    EXPECT_FALSE(MakeReleaseMark("s", "c", kIdText, mark)) << mode;
    EXPECT_FALSE(VerifyReleasedMessageId(id, "postmaster@corp.example.test", "{cluster-1}", nullptr));
  }
  ASSERT_EQ(chmod(key.c_str(), 0600), 0);
  ASSERT_EQ(chmod(key.parent_path().c_str(), 0733), 0);  // others may plant files in the folder
  test::ForgetKey();
  EXPECT_FALSE(MakeReleaseMark("s", "c", kIdText, mark));
  ASSERT_EQ(chmod(key.parent_path().c_str(), 0700), 0);
  fs::rename(key, key.string() + ".real");
  fs::create_symlink(key.string() + ".real", key);
  test::ForgetKey();
  EXPECT_FALSE(MakeReleaseMark("s", "c", kIdText, mark));
}

TEST_F(ReleaseMark, ProcessesStartingTogetherShareOneSecret) {
  constexpr int kChildren = 6;
  int fds[kChildren][2];
  for (auto& fd : fds) {
    ASSERT_EQ(pipe(fd), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string mark;
      bool ok = MakeReleaseMark("s", "c", kIdText, mark);
      ssize_t n = write(fd[1], mark.data(), mark.size());
      _exit(ok && n == static_cast<ssize_t>(mark.size()) ? 0 : 1);
    }
    close(fd[1]);
  }
  std::string first;
  for (auto& fd : fds) {
    char buf[kMarkHexChars + 1] = {};
    ssize_t n = read(fd[0], buf, kMarkHexChars);
    close(fd[0]);
    int status = 0;
    wait(&status);
    EXPECT_EQ(n, static_cast<ssize_t>(kMarkHexChars));
    if (first.empty()) first = buf;
    EXPECT_EQ(first, buf);
  }
  std::string mine;
  ASSERT_TRUE(MakeReleaseMark("s", "c", kIdText, mine));
  EXPECT_EQ(mine, first);
}

}  // namespace
