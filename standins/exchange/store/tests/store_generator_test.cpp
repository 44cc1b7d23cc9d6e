// The store generator: the same seed gives the same store; awkward names,
// hidden items, documents and infected items are there; the export matches.
#include "standins/exchange/store/store_generator.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "standins/exchange/store/ado.h"
#include "standins/exchange/store/mail_store.h"
#include "tests/support/temp_root.h"

namespace velmoran::exchange::store {
namespace {

// Every object below the two stores as "href|class|hidden|modified".
std::vector<std::string> Listing() {
  std::vector<std::string> out;
  for (const char* top :
       {"file://./backofficestorage/corp.test/MBX/user0", "file://./backofficestorage/corp.test/MBX/user1",
        "file://./backofficestorage/localhost/public folders"}) {
    ado::Connection c;
    c.put_Provider(ado::kExOleDbProvider);
    EXPECT_EQ(c.Open(top, "", "", -1), S_OK);
    ado::Recordset rows;
    EXPECT_EQ(
        rows.Open(std::string("select \"DAV:href\", \"DAV:contentclass\", \"DAV:ishidden\", \"DAV:getlastmodified\" "
                              "from scope('deep traversal of \"") +
                      top + "\"')",
                  &c, -1, -1, -1),
        S_OK);
    for (; !rows.IsEOF(); rows.MoveNext()) {
      ado::Fields f;
      EXPECT_EQ(rows.get_Fields(f), S_OK);
      std::string line;
      for (const ado::Field& field : f.Items()) {
        std::string text;
        field.value.ToText(text);
        line += text + "|";
      }
      out.push_back(line);
    }
  }
  return out;
}

TEST(StoreGenerator, TheSameSeedGivesTheSameStore) {
  GeneratorOptions o;
  o.mailboxes = 2;
  o.itemsPerMailbox = 20;
  o.minAttachmentBytes = 100;
  o.maxAttachmentBytes = 400;
  o.infectedPerMille = 200;
  o.hiddenPerMille = 100;
  o.newestMs = 1700000000000;
  std::vector<std::string> first;
  GeneratorResult a, b;
  {
    velmoran::test::TempRoot root;
    o.exportDir = (root.path() / "eml").string();
    ASSERT_EQ(GenerateStore(o, a), S_OK);
    first = Listing();
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(o.exportDir)) files += e.is_regular_file() ? 1 : 0;
    size_t hidden = 0;
    for (const std::string& line : first) hidden += line.find("|True|") != std::string::npos ? 1 : 0;
    EXPECT_EQ(files + hidden, a.items);
  }
  {
    velmoran::test::TempRoot root;
    o.exportDir.clear();
    ASSERT_EQ(GenerateStore(o, b), S_OK);
    EXPECT_EQ(Listing(), first);
  }
  EXPECT_EQ(a.items, 2u * 20u + 2u * 3u);
  EXPECT_EQ(a.infected, b.infected);
  EXPECT_FALSE(a.infected.empty());
  EXPECT_EQ(a.infectedFiles.size(), a.infected.size());
  std::string all;
  for (const std::string& line : first) all += line + "\n";
  for (const char* awkward : {"Q%22uote", "it's", "a%2520b", "Zürich", "100%25 sure", "urn:content-classes:document"})
    EXPECT_NE(all.find(awkward), std::string::npos) << awkward;
}

// With clamav-testfiles the infected items take the test file, clam.exe,
// clam.zip and clam.exe in an attached message in turn, in mailboxes named
// by the aliases given; a missing sample folder fails the run.
TEST(StoreGenerator, InfectedItemsCarryTheTestFilesSamples) {
  const std::filesystem::path samples = "/usr/share/clamav-testfiles";
  if (!std::filesystem::exists(samples / "clam.zip")) GTEST_SKIP() << "clamav-testfiles is not installed";
  velmoran::test::TempRoot root;
  GeneratorOptions o;
  o.aliases = {"hana", "remo"};
  o.itemsPerMailbox = 4;
  o.subfoldersPerMailbox = 0;
  o.publicFolders = 0;
  o.infectedPerMille = 1000;
  o.testFilesDir = (root.path() / "none").string();
  GeneratorResult r;
  EXPECT_EQ(GenerateStore(o, r), E_INVALIDARG);
  o.testFilesDir = samples.string();
  ASSERT_EQ(GenerateStore(o, r), S_OK);
  ASSERT_EQ(r.infected.size(), 8u);
  std::unique_ptr<MailStore> store;
  ASSERT_EQ(MailStore::Open(o.mailboxStore, store), S_OK);
  // Each form's mark: the attachment's name, and the attached message's type.
  const char* const forms[] = {"\"eicar.com\"", "\"clam.exe\"", "\"clam.zip\"", "message/rfc822"};
  for (size_t i = 0; i < r.infected.size(); ++i) {
    StoreUrl url;
    ASSERT_TRUE(ParseStoreUrl(r.infected[i], url));
    EXPECT_EQ(url.names.front(), i < 4 ? "hana" : "remo");
    StoreObject item;
    std::string content;
    ASSERT_EQ(store->Find(url, item), S_OK);
    ASSERT_EQ(store->ReadItem(item, content, 1 << 20), S_OK);
    EXPECT_NE(content.find(forms[i % 4]), std::string::npos) << r.infected[i];
  }
}

}  // namespace
}  // namespace velmoran::exchange::store
