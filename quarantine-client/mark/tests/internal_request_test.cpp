#include "quarantine-client/mark/internal_request.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/settings/product_key.h"
#include "platform/registry/registry.h"
#include "quarantine-client/mark/release_mark.h"
#include "tests/support/temp_root.h"

namespace {

using namespace velmoran::mark;
namespace reg = plat::reg;

constexpr char kCluster[] = "{cluster-1}";
constexpr uint32_t kSent = 0xFFFFF000u;  // the tick counter wraps between sending and checking

class InternalRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ForgetKey();
    reg::ResetForTests();
  }
  void TearDown() override {
    test::ForgetKey();
    reg::ResetForTests();
  }
  static std::string Subject(uint32_t tick = kSent, uint32_t mask = kDefaultRequestMask) {
    std::string subject;
    EXPECT_TRUE(MakeRequestSubject(kCluster, tick, mask, subject));
    return subject;
  }
  velmoran::test::TempRoot m_root;
};

TEST_F(InternalRequest, AcceptsItsOwnFreshSubjectAndRefusesEveryChange) {
  const std::string subject = Subject();
  ASSERT_EQ(subject.rfind(kInternalRequestSubject, 0), 0u);
  const uint32_t fresh = kSent + 1800 * 1000 + 999;
  EXPECT_EQ(CheckRequestSubject(subject, kCluster, fresh, kDefaultRequestMask), RequestSubject::kAccepted);
  EXPECT_EQ(CheckRequestSubject("  \t" + subject, kCluster, fresh, kDefaultRequestMask), RequestSubject::kAccepted);

  std::string lower = subject;
  for (size_t i = 0; i < std::string(kInternalRequestSubject).size(); ++i) lower[i] = static_cast<char>(tolower(lower[i]));
  std::string flippedStamp = subject;
  flippedStamp.back() = flippedStamp.back() == '0' ? '1' : '0';
  std::string flippedTime = subject;
  flippedTime[std::string(kInternalRequestSubject).size() + 1] ^= 1;
  const std::string dot = std::string(kInternalRequestSubject) + ".";
  struct Case {
    std::string subject;
    std::string cluster;
    uint32_t now;
    uint32_t mask;
    RequestSubject expected;
  } cases[] = {
      // Letters differ only in case: the stamp covers the subject as sent.
      {lower, kCluster, fresh, kDefaultRequestMask, RequestSubject::kBadStamp},
      {flippedStamp, kCluster, fresh, kDefaultRequestMask, RequestSubject::kBadStamp},
      {flippedTime, kCluster, fresh, kDefaultRequestMask, RequestSubject::kBadStamp},
      {subject, "{cluster-2}", fresh, kDefaultRequestMask, RequestSubject::kBadStamp},
      {subject + "0", kCluster, fresh, kDefaultRequestMask, RequestSubject::kBadStamp},
      {subject, kCluster, kSent + 1801 * 1000, kDefaultRequestMask, RequestSubject::kTooOld},
      {subject, kCluster, fresh, kDefaultRequestMask ^ 0x00100000u, RequestSubject::kTooOld},
      {kInternalRequestSubject, kCluster, fresh, kDefaultRequestMask, RequestSubject::kNotARequest},
      {dot + "12345", kCluster, fresh, kDefaultRequestMask, RequestSubject::kNotARequest},
      {dot + "12x." + subject.substr(subject.rfind('.') + 1), kCluster, fresh, kDefaultRequestMask,
       RequestSubject::kNotARequest},
      {"Re: " + subject, kCluster, fresh, kDefaultRequestMask, RequestSubject::kNotARequest},
      {subject + std::string(kMaxRequestSubjectChars, ' '), kCluster, fresh, kDefaultRequestMask,
       RequestSubject::kNotARequest},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CheckRequestSubject(c.subject, c.cluster, c.now, c.mask), c.expected) << c.subject;
}

TEST_F(InternalRequest, MessageIdCarriesTheStampOfItsText) {
  std::string id;
  ASSERT_TRUE(MakeRequestMessageId(kCluster, "<1d9a0c3e5f2b1004d2ab01@example.org", id));
  ASSERT_EQ(id.rfind("<1d9a0c3e5f2b1004d2ab01@example.org.", 0), 0u);
  EXPECT_TRUE(CheckRequestMessageId(id, kCluster));
  std::string flippedText = id, flippedStamp = id;
  flippedText[3] ^= 1;
  flippedStamp[id.size() - 2] = flippedStamp[id.size() - 2] == '0' ? '1' : '0';
  for (const std::string& bad : {flippedText, flippedStamp, id.substr(0, id.size() - 1), id.substr(1), std::string()})
    EXPECT_FALSE(CheckRequestMessageId(bad, kCluster)) << bad;
  EXPECT_FALSE(CheckRequestMessageId(id, "{cluster-2}"));
}

TEST_F(InternalRequest, AnotherSecretDoesNotMatch) {
  const std::string subject = Subject();
  std::string id;
  ASSERT_TRUE(MakeRequestMessageId(kCluster, "<1@example.org", id));
  velmoran::test::TempRoot other;  // another installation's machine root and secret
  test::ForgetKey();
  EXPECT_EQ(CheckRequestSubject(subject, kCluster, kSent + 1000, kDefaultRequestMask), RequestSubject::kBadStamp);
  EXPECT_FALSE(CheckRequestMessageId(id, kCluster));
}

TEST_F(InternalRequest, TheMaskIsTheProductKeysValueOrTheDefault) {
  EXPECT_EQ(RequestMask(), kDefaultRequestMask);
  reg::Key key;
  ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, velmoran::settings::kProductKey, key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetDword(kRequestMaskValue, 0x12345678u), ERROR_SUCCESS);
  EXPECT_EQ(RequestMask(), 0x12345678u);
  const std::string subject = Subject(kSent, RequestMask());
  EXPECT_EQ(CheckRequestSubject(subject, kCluster, kSent + 5, RequestMask()), RequestSubject::kAccepted);
}

}  // namespace
