// Mails inside stored items through the Information Store host (exchis
// with libnvavsapi.so, a real nvavsd), real-time archive scanning on and no
// file list defined (every attachment scanned): an attached mail is a mail
// whatever its name or first line, and inside any archive; no sample of
// clamav-testfiles that clamd finds is served intact, nor on the real-time
// defaults (archive scanning off, only the unsafe files scanned), where the
// whole-message scan under the walk finds what the walk does not open.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "store-scanner/vsapi/tests/store_host_fixture.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/clamav_reference.h"

namespace velmoran::storescan {
namespace {

using namespace itest;
namespace fx = velmoran::containers::test;

std::string Unfolded(std::string text) {
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  return text;
}

class StoreAttachedMail : public StoreHost {
 protected:
  void SetUp() override {
    StoreHost::SetUp();
    if (!std::filesystem::exists(std::string(test::kClamavTestfiles) + "/clam.mail"))
      GTEST_SKIP() << "clamav-testfiles is not installed";
    if (OnDefaults()) {
      StartScanServer();
    } else {
      StartScanServer({}, false);
      ASSERT_TRUE(test::Set(std::string(oid::kRealtimeStoreScan) + oid::store_scan::kVirusScanInsideArchive, "1"));
    }
    StartHost();
  }
  virtual bool OnDefaults() const { return false; }
  // Every sample clamd finds, attached.
  void NoSampleServedIntact() {
    std::vector<std::pair<std::string, std::string>> attachments;
    for (auto& s : test::ClamdDefaultDetections()) attachments.emplace_back(s.name, std::move(s.bytes));
    ASSERT_GE(attachments.size(), 40u);
    ExpectNoneServedIntact(attachments);
  }
  // Each attachment in an item of its own: none is served intact.
  void ExpectNoneServedIntact(const std::vector<std::pair<std::string, std::string>>& attachments) {
    int n = 0;
    for (const auto& [name, bytes] : attachments)
      Deliver("item" + std::to_string(n++), fx::MailWithAttachment(name, bytes));
    n = 0;
    for (const auto& [name, bytes] : attachments) {
      SCOPED_TRACE(name);
      std::string out;
      Read("item" + std::to_string(n++), out);
      EXPECT_EQ(Unfolded(out).find(Unfolded(fx::Base64(bytes))), std::string::npos) << out.substr(0, 400);
    }
  }
};

TEST_F(StoreAttachedMail, AnAttachedMailIsAMailWhateverItsNameFirstLineOrArchive) {
  std::vector<std::pair<std::string, std::string>> attachments;
  for (auto& shape : fx::AttachedMailShapes()) attachments.emplace_back(shape.name, std::move(shape.bytes));
  ExpectNoneServedIntact(attachments);
}

TEST_F(StoreAttachedMail, NoSampleClamdFindsIsServedIntact) { NoSampleServedIntact(); }

class StoreAttachedMailOnDefaults : public StoreAttachedMail {
 protected:
  bool OnDefaults() const override { return true; }
};

TEST_F(StoreAttachedMailOnDefaults, NoSampleClamdFindsIsServedIntact) { NoSampleServedIntact(); }

}  // namespace
}  // namespace velmoran::storescan
