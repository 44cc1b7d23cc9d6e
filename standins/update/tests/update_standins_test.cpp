// The update stand-ins: the manifest reader, the verifier library loaded as
// the update handler loads it, and the launcher's unpacking.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/registry/registry.h"
#include "standins/update/installer.h"
#include "standins/update/manifest.h"
#include "standins/update/mfverify.h"
#include "standins/update/signing.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using velmoran::test::ReadFileBytes;
using velmoran::test::WriteFileBytes;

const std::string kDigest(64, 'a');
const mfverify::PackageRelease kRelease{"pxs_720_bin", 720164};

TEST(ManifestReader, FormatCases) {
  const std::string release = "PXS-Manifest: 1\nChannel: pxs_720_bin\nVersion: 720164\n";
  const std::string head = release + "File: " + kDigest + " a.jar\n";
  const std::string tail = "Certificate: AAAA\nSignature: AAAA\n";
  const std::string file = "File: " + kDigest + " a.jar\n";
  auto released = [](const std::string& channel, const std::string& version) {
    return "PXS-Manifest: 1\nChannel: " + channel + "\nVersion: " + version + "\n";
  };
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {head + tail, true},
      {"PXS-Manifest: 1\r\nChannel: pxs_720_bin\r\nVersion: 720164\r\nFile: " + kDigest +
           " a.jar\r\nCertificate: AAAA\r\nSignature: AAAA",
       true},
      {"PXS-Manifest: 2\n" + head.substr(16) + tail, false},
      {release + tail, false},  // no file
      {release + "File: " + kDigest.substr(1) + "g a.jar\n" + tail, false},
      {release + "File: " + kDigest + " ../a.jar\n" + tail, false},
      {release + "File: " + kDigest + " ..\n" + tail, false},
      {release + "File: " + kDigest + " a\\b.jar\n" + tail, false},
      {release + "File: " + kDigest + " a\tb\n" + tail, false},
      {head + "File: " + kDigest + " a.jar\n" + tail, false},  // listed twice
      {head + tail + "File: x\n", false},                      // after the signature
      {head + "Certificate: AAA=\nSignature: AA=A\n", false},  // bad base64
      {head + "Signature: AAAA\n", false},                     // no certificate
      {head + "Certificate: AAAA\n", false},                   // no signature
      {"", false},
      // Channel and version are signed: both there, in their order.
      {"PXS-Manifest: 1\n" + file + tail, false},
      {"PXS-Manifest: 1\nVersion: 1\nChannel: c\n" + file + tail, false},
      {"PXS-Manifest: 1\nChannel: c\n" + file + tail, false},
      {released("", "1") + file + tail, false},
      {released("a b", "1") + file + tail, false},
      {released(std::string(65, 'c'), "1") + file + tail, false},
      {released(std::string(64, 'c'), "1") + file + tail, true},
      {released("c", "0") + file + tail, false},
      {released("c", "01") + file + tail, false},
      {released("c", "-1") + file + tail, false},
      {released("c", "+1") + file + tail, false},
      {released("c", "2147483647") + file + tail, true},
      {released("c", "2147483648") + file + tail, false},
      {released("c", "99999999999") + file + tail, false},
  };
  for (const Case& c : cases) {
    mfverify::Manifest m;
    std::string error;
    EXPECT_EQ(mfverify::ReadManifest(c.text, m, error), c.ok) << c.text << error;
  }
  mfverify::Manifest m;
  std::string error;
  ASSERT_TRUE(mfverify::ReadManifest(head + tail, m, error));
  EXPECT_EQ(m.signedLength, head.size() + 18);
  EXPECT_EQ(m.channel, "pxs_720_bin");
  EXPECT_EQ(m.version, 720164);
  ASSERT_NE(mfverify::FindManifestFile(m, "a.jar"), nullptr);
  EXPECT_EQ(mfverify::DigestHex(m.files[0].sha256), kDigest);
}

class VerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_library = dlopen(MFVERIFY_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(m_library, nullptr) << dlerror();
    m_create = reinterpret_cast<CreateManifestContextFn>(dlsym(m_library, "CreateManifestContext"));
    m_verify = reinterpret_cast<VerifyManifestFn>(dlsym(m_library, "VerifyManifest"));
    m_delete = reinterpret_cast<DeleteManifestContextFn>(dlsym(m_library, "DeleteManifestContext"));
    ASSERT_TRUE(m_create && m_verify && m_delete && dlsym(m_library, "MfverifyDoNothing"));
    fs::create_directories(m_folder);
  }
  void TearDown() override {
    if (m_library != nullptr) dlclose(m_library);
  }
  int32_t Check(const std::string& publisher) {
    void* context = nullptr;
    const int32_t created = m_create(&context, m_folder.c_str(), (m_folder / "m.mf").c_str(), publisher.c_str());
    if (created != 0) return created;
    const int32_t verified = m_verify(context, 0, 0, 0, 0);
    m_delete(context);
    return verified;
  }

  velmoran::test::TempRoot m_root;
  fs::path m_folder = m_root / "pkg";
  void* m_library = nullptr;
  CreateManifestContextFn m_create = nullptr;
  VerifyManifestFn m_verify = nullptr;
  DeleteManifestContextFn m_delete = nullptr;
};

TEST_F(VerifierTest, SignatureNameTrustAndDigests) {
  mfverify::Publisher publisher("Publisher A");
  ASSERT_TRUE(publisher.Trust());
  ASSERT_TRUE(mfverify::WriteSignedPackage(m_folder.string(), "p.jar", {{"x", "1"}}, publisher, "m.mf", kRelease));
  EXPECT_EQ(Check("Publisher A"), mfverify::kOk);
  EXPECT_EQ(Check("Publisher B"), mfverify::kPublisherMismatch);
  EXPECT_EQ(Check("Publisher"), mfverify::kPublisherMismatch);

  // The signed part changed: one more file line, another version.
  std::string text = ReadFileBytes(m_folder / "m.mf");
  WriteFileBytes(m_folder / "m.mf", std::string(text).insert(text.find("File: "), "File: " + kDigest + " q.jar\n"));
  EXPECT_EQ(Check("Publisher A"), mfverify::kBadSignature);
  const size_t version = text.find("720164");
  ASSERT_NE(version, std::string::npos);
  WriteFileBytes(m_folder / "m.mf", std::string(text).replace(version, 6, "720165"));
  EXPECT_EQ(Check("Publisher A"), mfverify::kBadSignature);
  ASSERT_TRUE(mfverify::WriteSignedPackage(m_folder.string(), "p.jar", {{"x", "1"}}, publisher, "m.mf", kRelease));

  ASSERT_TRUE(mfverify::WriteZip((m_folder / "p.jar").string(), {{"x", "2"}}));
  EXPECT_EQ(Check("Publisher A"), mfverify::kDigestMismatch);
  fs::remove(m_folder / "p.jar");
  EXPECT_EQ(Check("Publisher A"), mfverify::kFileMissing);
  fs::create_symlink(m_root / "elsewhere.jar", m_folder / "p.jar");
  EXPECT_EQ(Check("Publisher A"), mfverify::kFileMissing);
  fs::remove(m_folder / "p.jar");

  // Signed by a key the machine does not trust, under the same name.
  mfverify::Publisher stranger("Publisher A");
  ASSERT_TRUE(mfverify::WriteSignedPackage(m_folder.string(), "p.jar", {{"x", "1"}}, stranger, "m.mf", kRelease));
  EXPECT_EQ(Check("Publisher A"), mfverify::kCertificateUntrusted);
  // A trust file others may write is no trust file.
  ASSERT_TRUE(stranger.AddTrust());
  EXPECT_EQ(Check("Publisher A"), mfverify::kOk);
  chmod((m_root / mfverify::kTrustedPublishersFile).c_str(), 0622);
  EXPECT_EQ(Check("Publisher A"), mfverify::kTrustUnreadable);

  WriteFileBytes(m_folder / "m.mf", "PXS-Manifest: 1\n");
  EXPECT_EQ(Check("Publisher A"), mfverify::kManifestMalformed);
  fs::remove(m_folder / "m.mf");
  EXPECT_EQ(Check("Publisher A"), mfverify::kManifestUnreadable);
}

class SetupRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::reg::ResetForTests();
    plat::reg::Key k;
    ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, pxsinstall::kScanServerKey, k), ERROR_SUCCESS);
    ASSERT_EQ(k.SetString("InstallationDirectory", (m_root / "talmire").string()), ERROR_SUCCESS);
  }
  void TearDown() override { plat::reg::ResetForTests(); }
  int Run(const std::vector<std::pair<std::string, std::string>>& members) {
    const std::string package = (m_root / "pkg-3.jar").string();
    EXPECT_TRUE(mfverify::WriteZip(package, members));
    return pxsinstall::SetupRunMain({"/J:" + package, std::string("/R:") + kResults, "/C"});
  }
  static DWORD Result() {
    plat::reg::Key k;
    DWORD v = 0xFFFFFFFF;
    if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kHandler, k) == ERROR_SUCCESS) k.GetDword("iupxsresult", v);
    return v;
  }
  static constexpr char kHandler[] = "SOFTWARE\\Test\\Handler";
  static constexpr char kResults[] = "SOFTWARE\\Test\\Handler\\Results";
  velmoran::test::TempRoot m_root;
};

TEST_F(SetupRunTest, UnpacksIntoTheScanServerFolderAndReports) {
  EXPECT_EQ(Run({{"marker.txt", "m"}, {"engines/db.dat", "d"}}), 0);
  EXPECT_EQ(ReadFileBytes(m_root / "talmire/marker.txt"), "m");
  EXPECT_EQ(ReadFileBytes(m_root / "talmire/engines/db.dat"), "d");
  EXPECT_EQ(Result(), 0u);
  plat::reg::Key k;
  std::string id;
  ASSERT_EQ(plat::reg::Key::Open(plat::reg::Hive::LocalMachine, "SOFTWARE\\Test\\Handler\\InstallationPackage", k),
            ERROR_SUCCESS);
  ASSERT_EQ(k.GetString("PackageID", id), ERROR_SUCCESS);
  EXPECT_EQ(id, "pkg-3");

  EXPECT_EQ(Run({{"marker.txt", "m"}, {pxsinstall::kResultMember, "7"}}), 0);
  EXPECT_EQ(Result(), 7u);
  EXPECT_FALSE(fs::exists(m_root / "talmire" / pxsinstall::kResultMember));

  for (const char* bad : {"../escape.txt", "/abs.txt", "a/../../b.txt"}) {
    EXPECT_EQ(Run({{bad, "x"}}), 1) << bad;
    EXPECT_EQ(Result(), 1u) << bad;
  }
  EXPECT_FALSE(fs::exists(m_root / "escape.txt"));
  EXPECT_EQ(pxsinstall::SetupRunMain({"/J:x", "/C"}), 2);
  EXPECT_EQ(pxsinstall::RecordedRuns(pxsinstall::kSetupRunRecord).size(), 6u);
}

}  // namespace
