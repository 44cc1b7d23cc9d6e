// The work file of a store object's quarantine against a quarantine manager
// served from the test process: committed whole and then gone, or, when the
// copy fails, never left in the working directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include "lib/quarantine/interface/quarantine_manager_com.h"
#include "platform/registry/registry.h"
#include "quarantine-client/quarantine_client.h"
#include "store-scanner/vsapi/store_quarantine.h"
#include "store-scanner/vsapi/tests/fake_item.h"
#include "tests/support/quarantine_manager_double.h"
#include "tests/support/temp_root.h"

namespace velmoran::storescan {
namespace {

// An item whose reads fail from `failFrom` on.
class BreakingItem final : public test::FakeItem {
 public:
  uint32_t failFrom = std::numeric_limits<uint32_t>::max();
  HRESULT ReadStream(uint32_t offset, void* buffer, uint32_t size, uint32_t* read) override {
    if (offset >= failFrom) return E_FAIL;
    return FakeItem::ReadStream(offset, buffer, size, read);
  }
};

TEST(StoreWorkFile, CommittedWholeOrNeverLeftBehind) {
  velmoran::test::TempRoot root;
  plat::reg::ResetForTests();
  plat::reg::Key k;
  ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\NVAVMSED", k),
            ERROR_SUCCESS);
  ASSERT_EQ(k.SetString("ImagePath", (root / "svc/nvavmsed").string(), true), ERROR_SUCCESS);
  const std::filesystem::path work = root / "svc/temp";
  std::filesystem::create_directories(work);
  ::chmod(work.c_str(), 0700);
  auto manager = std::make_shared<velmoran::test::QuarantineManagerDouble>();
  std::unique_ptr<plat::com::ClassServer> server;
  ASSERT_EQ(RegisterFQuarantineManagerClassObject([manager] { return manager; }, server), S_OK);
  ASSERT_TRUE(CreateQuarantineManager(QuarantineClientOptions{false, false, nullptr}));

  struct Case {
    const char* what;
    size_t bytes;
    uint32_t failFrom;  // reads fail from this offset on
    bool committed;
  } cases[] = {
      {"several pieces", 3 * kQuarantineCopyPiece + 5, std::numeric_limits<uint32_t>::max(), true},
      {"one whole piece", kQuarantineCopyPiece, std::numeric_limits<uint32_t>::max(), true},
      {"empty", 0, std::numeric_limits<uint32_t>::max(), true},
      {"read fails after two pieces", 3 * kQuarantineCopyPiece, 2 * kQuarantineCopyPiece, false},
  };
  const AttachmentDescription description{"invoice.pdf", "<SMTP:a@example.com>", "<SMTP:b@example.com>", "report",
                                          "ann",         "/MBX/ann/Inbox"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BreakingItem item;
    item.content.assign(c.bytes, 'v');
    item.failFrom = c.failFrom;
    const size_t before = manager->Attachments().size();
    std::string id;
    uint32_t size = 0;
    const HRESULT hr = QuarantineEVSIAttachment(&item, &description, 2, "Eicar", id, size);
    EXPECT_EQ(SUCCEEDED(hr), c.committed);
    const auto attachments = manager->Attachments();
    ASSERT_EQ(attachments.size(), before + (c.committed ? 1 : 0));
    if (c.committed) {
      EXPECT_EQ(size, c.bytes);
      EXPECT_EQ(attachments.back().attachmentSize, static_cast<int32_t>(c.bytes));
      EXPECT_FALSE(id.empty());
    } else {
      EXPECT_TRUE(id.empty());
    }
    EXPECT_TRUE(std::filesystem::is_empty(work));
  }
  DestroyQuarantineManager();
  server.reset();
  plat::reg::ResetForTests();
}

}  // namespace
}  // namespace velmoran::storescan
