// The transactions' snapshot of the daemon's settings: kept while the store
// is unchanged, built again after any store.
#include "scan-server/nvavsd/transaction_host.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "scan-server/daemon/settings.h"
#include "scan-server/nvavsd/cleaners_part.h"
#include "tests/support/temp_root.h"

namespace nvavsd {
namespace {

TEST(TransactionHost, SettingsSnapshotIsBuiltAgainAfterAStore) {
  velmoran::test::TempRoot root;
  CSettings settings(nullptr);  // no policy: every read falls back to the defaults
  CSettings* const before = g_theSettings;
  g_theSettings = &settings;
  CleanersPart cleaners;
  FDaemonTransactionHost host(cleaners);
  const auto first = host.settings();
  EXPECT_EQ(host.settings(), first);
  EXPECT_EQ(first->spool.path, std::filesystem::canonical(root / "spool/nvavsd").string());
  EXPECT_TRUE(first->spool.canonical);
  settings.updateBasicSettings();
  const auto second = host.settings();
  EXPECT_NE(second, first);
  EXPECT_EQ(host.settings(), second);
  g_theSettings = before;
}

}  // namespace
}  // namespace nvavsd
