// The hub-share fallback of the pickup directory against the organisation's
// directory in a slapd of the test's own (hub servers HUB1, HUB2, HUB3).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/timers/clock.h"
#include "lib/pickup/pickup.h"
#include "tests/support/slapd/slapd.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;

class PickupHubs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!velmoran::test::SlapdAvailable()) GTEST_SKIP() << "slapd is not installed";
    velmoran::pickup::test::ResetCaches();
    std::string error;
    m_slapd = velmoran::test::StartOrganisationSlapd("", &error);
    ASSERT_TRUE(m_slapd) << error;
    velmoran::test::UseDirectoryServer(m_slapd->Uri());
  }
  void TearDown() override { velmoran::pickup::test::ResetCaches(); }

  fs::path Share(const std::string& server) { return m_root.path() / "unc" / server / "Pickup"; }

  velmoran::test::TempRoot m_root;
  std::unique_ptr<velmoran::test::Slapd> m_slapd;
};

TEST_F(PickupHubs, SharesProbedAtMostEveryFiveMinutesAndKeptOnceFound) {
  plat::TestClock clock;
  std::string path;
  EXPECT_FALSE(GetPickupDirectory(path, true));  // no share can be reached
  fs::create_directories(Share("HUB2"));
  clock.Advance(kHubProbeIntervalMs - 1);
  EXPECT_FALSE(GetPickupDirectory(path, true));  // within five minutes: no probe
  clock.Advance(1);
  ASSERT_TRUE(GetPickupDirectory(path, true));
  EXPECT_EQ(path, "\\\\HUB2\\Pickup");
  EXPECT_TRUE(fs::is_empty(Share("HUB2")));  // the probe file is gone
  EXPECT_FALSE(GetPickupDirectory(path, false));  // never for whole mails

  // an earlier server that comes up later does not replace the share found
  fs::create_directories(Share("HUB1"));
  fs::remove_all(Share("HUB2"));
  EXPECT_TRUE(GetPickupDirectory(path, true));
  EXPECT_EQ(path, "\\\\HUB2\\Pickup");
}

TEST_F(PickupHubs, ProbeDoesNotFollowALinkPlantedInTheShare) {
  fs::create_directories(Share("HUB1"));
  fs::path victim = m_root.path() / "victim";
  std::FILE* f = std::fopen(victim.c_str(), "w");
  std::fputs("keep", f);
  std::fclose(f);
  fs::create_symlink(victim, Share("HUB1") / kHubProbeFileName);
  std::string path;
  EXPECT_TRUE(GetPickupDirectory(path, true));
  EXPECT_EQ(path, "\\\\HUB1\\Pickup");
  EXPECT_EQ(fs::file_size(victim), 4u);
}

}  // namespace
