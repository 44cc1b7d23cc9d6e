// The public-folder listing request answered by the stand-in responder over
// the simulated store, and the listing file's reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/sync/sync.h"
#include "foundation/text/strings.h"
#include "lib/service/common/service_state.h"
#include "lib/service/storage/storage_filling.h"
#include "lib/directory/tests/directory_test_env.h"
#include "standins/exchange/store/mail_store.h"
#include "tests/support/public_folder_responder.h"

namespace velmoran::storage {
namespace {

namespace store = exchange::store;

struct Listed {
  std::vector<std::string> names, urls;
};

HRESULT Collect(const char* name, const char* url, exchange::ado::Connection*, void* context) {
  auto* l = static_cast<Listed*>(context);
  l->names.push_back(name);
  l->urls.push_back(url);
  return S_OK;
}

std::string Utf16(const std::string& text) {
  std::string bytes = "\xFF\xFE";
  for (char16_t c : NvAnsiToWideAlloc(text)) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_hServStopEvent = NvCreateEvent(true, false);
    dir = (m.root.path() / "service").string() + "/";
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink(velmoran::test::PublicFolderResponderBinary(), dir + "nvstrods");
    m.AddPrivateStore("EXCH", "00112233-4455-6677-8899-AABBCCDDEEFF");
    std::unique_ptr<store::MailStore> pub;
    ASSERT_EQ(store::MailStore::Create("Public", store::StoreKind::Public, pub), S_OK);
    store::StoreUrl root;
    ASSERT_TRUE(store::ParseStoreUrl(directory::kPublicFoldersRoot, root));
    ASSERT_EQ(pub->CreateFolder(root, "Sales"), S_OK);
    ASSERT_EQ(pub->CreateFolder(root.Child("Sales"), "2026/Q4"), S_OK);
    ASSERT_EQ(pub->CreateFolder(root, "Notes \"old\""), S_OK);
  }
  void TearDown() override {
    unsetenv("VELMORAN_LISTING_MODE");
    NvCloseHandle(g_hServStopEvent.exchange(nullptr));
  }
  std::string Request() {
    std::ifstream in(dir + "listing.request");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  directory::test::Machine m;
  std::string dir;
};

TEST_F(ListingTest, ListsTheStoreWithCredentialsOnStandardInput) {
  // A listing left by an earlier run is not read again.
  std::ofstream(dir + kPublicFolderListFile) << Utf16("/Stale\n");
  Listed got;
  EXPECT_EQ(ListPublicFolders(dir, "admin:secret pass", Collect, &got), S_OK);
  EXPECT_EQ(got.names, (std::vector<std::string>{"Sales", "2026/Q4", "Notes \"old\""}));
  EXPECT_EQ(got.urls, (std::vector<std::string>{"file://./backofficestorage/localhost/Public Folders/Sales",
                                                "file://./backofficestorage/localhost/Public Folders/Sales/2026%2FQ4",
                                                "file://./backofficestorage/localhost/Public Folders/Notes %22old%22"}));
  EXPECT_EQ(Request(), "argv: -ID:INTERNAL_REQUEST_ENUM_PUBLIC_FOLDERS_\nstdin: admin:secret pass\n");
  EXPECT_EQ(m.trace.Count("secret"), 0u);

  // No credentials: no request, and the old listing is gone.
  std::filesystem::remove(dir + "listing.request");
  got = {};
  EXPECT_EQ(ListPublicFolders(dir, "", Collect, &got), S_OK);
  EXPECT_TRUE(got.names.empty());
  EXPECT_FALSE(std::filesystem::exists(dir + "listing.request"));
}

TEST_F(ListingTest, FailedListingsGiveNoFolders) {
  struct Case {
    const char* mode;
    HRESULT hr;
  } cases[] = {{"fail", E_FAIL}, {"link", E_FAIL}};
  for (const Case& c : cases) {
    setenv("VELMORAN_LISTING_MODE", c.mode, 1);
    Listed got;
    EXPECT_EQ(ListPublicFolders(dir, "admin:x", Collect, &got), c.hr) << c.mode;
    EXPECT_TRUE(got.names.empty()) << c.mode;
  }
  EXPECT_EQ(m.trace.Count("'nvstrods' failed with exit code 3\n"), 1u);
  EXPECT_EQ(ListPublicFolders(dir, "admin:x", nullptr, nullptr), E_INVALIDARG);
}

TEST_F(ListingTest, StopEndsAHangingListing) {
  setenv("VELMORAN_LISTING_MODE", "hang", 1);
  NvSetEvent(g_hServStopEvent.load());
  Listed got;
  EXPECT_EQ(ListPublicFolders(dir, "admin:x", Collect, &got), directory::kWalkStop);
  EXPECT_EQ(m.trace.Count("'nvstrods' isn't finished in time.\n"), 1u);
}

TEST_F(ListingTest, GenerationChoosesTheWay) {
  // Generation 3: the store's own folder walk, no request.
  directory::test::Machine::Key("SOFTWARE\\Microsoft\\Exchange\\Setup").SetDword("MsiProductMajor", 8);
  Listed got;
  EXPECT_EQ(EnumPublicFoldersViaODS(Collect, 0, &got), exchange::ado::ADO_E_NO_CURRENT_RECORD);
  EXPECT_EQ(got.names, (std::vector<std::string>{"Sales", "2026/Q4", "Notes \"old\""}));
  EXPECT_FALSE(std::filesystem::exists(dir + "listing.request"));
  // Generation 4 without the service's directory and settings: a failed listing.
  directory::test::Machine::Key("SOFTWARE\\Microsoft\\Exchange\\Setup").SetDword("MsiProductMajor", 14);
  EXPECT_EQ(EnumPublicFoldersViaODS(Collect, 0, &got), E_FAIL);
}

TEST(PublicFolderListReader, Lines) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
  } cases[] = {
      {"/A\r\n/A/B\n\n  /C  \n/\n\\\nnoslash\n", {"A", "B", "C"}},
      {"/a%2Fb/c\n", {"c"}},
      {"/x/../y\n/x/./y\n/%00\n", {}},
      {"/" + std::string(kMaxPublicFolderLine, 'n') + "\n/after\n", {"after"}},
      {"/last-without-break", {"last-without-break"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    for (const std::string& bytes : {Utf16(c.text), Utf16(c.text).substr(2)}) {
      names.clear();
      ReadPublicFolderList(bytes, [&](const std::string& name, const std::string&) {
        names.push_back(name);
        return true;
      });
      EXPECT_EQ(names, c.names) << c.text.substr(0, 40);
    }
  }
  std::vector<std::string> names;
  EXPECT_FALSE(ReadPublicFolderList(Utf16("/A\n/B\n"), [&](const std::string& name, const std::string&) {
    names.push_back(name);
    return false;
  }));
  EXPECT_EQ(names, std::vector<std::string>{"A"});
}

}  // namespace
}  // namespace velmoran::storage
