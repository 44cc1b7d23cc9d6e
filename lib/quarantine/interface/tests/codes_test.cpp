// Texts of the manager's results and processing statuses.
#include <gtest/gtest.h>

#include "lib/quarantine/interface/quarantine_manager.h"

namespace {

TEST(QuarantineCodes, ErrorTexts) {
  const std::pair<HRESULT, const char*> cases[] = {
      {MakeHr(0x80040200u), "Wrong parameters."},
      {MakeHr(0x80040201u), "Database server is unavailable."},
      {MakeHr(0x80040202u), "Wrong database server credentials."},
      {MakeHr(0x80040203u), "Failed to store information in quarantine database."},
      {MakeHr(0x80040204u), "Failed to store information in quarantine storage."},
      {MakeHr(0x80020009u), "Failed to process message. Error '-2147352567' ocured."},
      {E_FAIL, "Failed to process message. Error '-2147467259' ocured."},
  };
  for (const auto& [hr, text] : cases) EXPECT_EQ(VltQuarantineErrorText(hr), text) << std::hex << hr;
}

TEST(QuarantineCodes, StatusTextsAndDetectionReasons) {
  struct Case {
    uint32_t status;
    const char* text;
    int32_t reason;  // 0: not a detection
  };
  const Case cases[] = {
      {0, "", 0},
      {0x80040330u, "Item cannot be scanned.", 100},
      {0x80040331u, "Item cannot be delivered.", 0},
      {0x80040332u, "Item is still to be quarantined.", 0},
      {0x80040333u, "Source file is not found in the storage.", 0},
      {0x80040334u, "Meta info is broken or invalid.", 0},
      {0x80040335u, "Internal error occured on processing.", 0},
      {0x80040336u, "Item is infected.", 200},
      {0x80040337u, "Item is suspicious.", 300},
      {0x80040338u, "Item has dissalowed content.", 400},
      {0x80040339u, "Item is spam.", 500},
      {0x80040340u, "Item is unsafe.", 600},
      {0x80040341u, "Item has banned content.", 410},
      {0x80040342u, "Item is grayware.", 700},
      {0x8004033Fu, "Failed to process due to error '-2147220673'.", 0},
      {5, "Failed to process due to error '5'.", 0},
  };
  for (const auto& c : cases) {
    const int32_t status = static_cast<int32_t>(c.status);
    EXPECT_EQ(VltProcessStatusText(status), c.text) << std::hex << c.status;
    int32_t reason = 0;
    EXPECT_EQ(ReasonOfDetectionStatus(status, reason), c.reason != 0) << std::hex << c.status;
    if (c.reason != 0) {
      EXPECT_EQ(reason, c.reason);
    }
  }
}

}  // namespace
