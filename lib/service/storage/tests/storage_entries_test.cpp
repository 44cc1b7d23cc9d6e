// The lists' building blocks: key order, ids after removals, the DN index
// and present-flag cycles.
#include "lib/service/storage/storage_entries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmoran::storage {
namespace {

InfoRef<FPubFolderEntry> Folder(const char* url) {
  auto e = InfoRef<FPubFolderEntry>::Adopt(new FPubFolderEntry);
  e->Set(url, "name", "");
  return e;
}

InfoRef<FSmtpAddrEntry> Recipient(const char* address, const char* dn, int32_t type = 1) {
  auto e = InfoRef<FSmtpAddrEntry>::Adopt(new FSmtpAddrEntry);
  e->Set(type, "Name", "", address, dn);
  return e;
}

std::vector<uint32_t> Ids(FUrlsMap& map) {
  std::vector<uint32_t> ids;
  EXPECT_EQ(map.GetIds(&ids), S_OK);
  return ids;
}

TEST(StorageEntries, KeyOrderIsLengthFirstThenWithoutCase) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"Mailbox", "MAILBOX", 0}, {"Box", "Mailbox", -1}, {"zz", "aaa", -1},
      {"abc", "ABD", -1},        {"", "a", -1},
  };
  for (const Case& c : cases) {
    int got = WStringBase(c.a).compare(WStringBase(c.b));
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " / " << c.b;
  }
  WStringBase a("Text"), copy = a;
  EXPECT_EQ(copy.c_str(), a.c_str());  // copies share the buffer
  a.release();
  EXPECT_STREQ(a.c_str(), "");
  EXPECT_STREQ(copy.c_str(), "Text");
}

TEST(StorageEntries, IdsRunUpwardAndAreNotReused) {
  FUrlsMap map;
  for (const char* url : {"u1", "u2", "u3"}) ASSERT_TRUE(map.Insert(Folder(url).get()));
  EXPECT_FALSE(map.Insert(Folder("U2").get()));  // same key: refused, its id is used up
  EXPECT_EQ(Ids(map), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_TRUE(map.RemoveByKey(WStringBase("u2")));
  EXPECT_FALSE(map.RemoveByKey(WStringBase("u2")));

  for (uint32_t from : {1u, 2u}) {
    uint32_t id = from;
    InfoRef<FInfoBase> next = map.GetNext(&id);
    ASSERT_TRUE(next) << from;
    EXPECT_EQ(id, 3u);
    EXPECT_STREQ(next->getName(), "u3");
  }
  uint32_t id = 3;
  EXPECT_FALSE(map.GetNext(&id));
  EXPECT_EQ(id, 3u);
  EXPECT_FALSE(map.GetNext(nullptr));

  ASSERT_TRUE(map.Insert(Folder("u5").get()));
  EXPECT_EQ(Ids(map), (std::vector<uint32_t>{1, 3, 5}));
  id = 0;
  ASSERT_TRUE(map.GetFirst(&id));
  EXPECT_EQ(id, 1u);
  EXPECT_STREQ(map.GetById(5)->getName(), "u5");
  EXPECT_STREQ(map.FindByKey("U5")->getName(), "u5");
  EXPECT_FALSE(map.GetById(2));
  EXPECT_EQ(map.GetIds(nullptr), E_INVALIDARG);

  FUrlsMap empty;
  EXPECT_TRUE(Ids(empty).empty());
}

TEST(StorageEntries, ReadersKeepRemovedEntries) {
  FUrlsMap map;
  ASSERT_TRUE(map.Insert(Folder("kept").get()));
  InfoRef<FInfoBase> held = map.FindByKey("kept");
  map.ClearPresent();
  map.RemoveAbsent();
  EXPECT_EQ(map.Count(), 0u);
  EXPECT_STREQ(held->getName(), "kept");  // ASan: still alive through the reader's reference
}

TEST(StorageEntries, LegacyDnIndexFirstWinsAndIsRebuilt) {
  FSmtpAddrMap map;
  const char* dn = "/o=Org/cn=Recipients/cn=shared";
  ASSERT_TRUE(map.Insert(Recipient("b@corp.test", dn).get()));
  ASSERT_TRUE(map.Insert(Recipient("a@corp.test", dn).get()));
  ASSERT_TRUE(map.Insert(Recipient("c@corp.test", "").get()));
  EXPECT_FALSE(map.Insert(Recipient("B@CORP.TEST", "").get()));
  EXPECT_STREQ(map.FindByLegacyDN(dn)->getName(), "b@corp.test");
  EXPECT_STREQ(map.FindByLegacyDN("/O=ORG/CN=RECIPIENTS/CN=SHARED")->getName(), "b@corp.test");
  ASSERT_TRUE(map.Insert(Recipient("e@corp.test", dn).get()));
  ASSERT_TRUE(map.Insert(Recipient("aa@corp.test", dn).get()));
  EXPECT_TRUE(map.RemoveByKey("B@corp.test"));
  // The first remaining entry in address order (shorter first) takes over.
  EXPECT_STREQ(map.FindByLegacyDN(dn)->getName(), "a@corp.test");
  map.FindByKey("a@corp.test")->setPresent(false);
  map.RemoveAbsent();
  EXPECT_STREQ(map.FindByLegacyDN(dn)->getName(), "e@corp.test");
  // A carrier that is not the mapped one goes without changing the answer.
  EXPECT_TRUE(map.RemoveByKey("aa@corp.test"));
  EXPECT_STREQ(map.FindByLegacyDN(dn)->getName(), "e@corp.test");
  EXPECT_TRUE(map.RemoveByKey("e@corp.test"));
  EXPECT_FALSE(map.FindByLegacyDN(dn));
  ASSERT_TRUE(map.Insert(Recipient("f@corp.test", dn).get()));
  EXPECT_STREQ(map.FindByLegacyDN(dn)->getName(), "f@corp.test");
  EXPECT_FALSE(map.FindByLegacyDN(""));
  EXPECT_FALSE(map.FindByLegacyDN(nullptr));
  EXPECT_STREQ(map.FindByKey("C@Corp.Test")->getName(), "c@corp.test");
}

TEST(StorageEntries, PresentFlagsOfOneTypeOnly) {
  FSmtpAddrMap map;
  ASSERT_TRUE(map.Insert(Recipient("user@corp.test", "/dn/user", 1).get()));
  ASSERT_TRUE(map.Insert(Recipient("folder@corp.test", "/dn/folder", 2).get()));
  map.ClearPresent(1);
  map.RemoveAbsent();
  EXPECT_FALSE(map.FindByKey("user@corp.test"));
  EXPECT_FALSE(map.FindByLegacyDN("/dn/user"));
  EXPECT_TRUE(map.FindByKey("folder@corp.test"));
  map.ClearPresent(0);
  map.RemoveAbsent();
  EXPECT_EQ(map.Count(), 0u);
}

TEST(StorageEntries, MailboxFolderUrlsRelativeToTheMailbox) {
  const char* box = "file://./backofficestorage/corp.test/mbx/alice";
  struct Case {
    const char* folder;
    const char* stored;
  } cases[] = {
      {"file://./backofficestorage/corp.test/MBX/Alice/Inbox", "/Inbox"},
      {"file://./backofficestorage/other.test/mbx/bob/Inbox", "file://./backofficestorage/other.test/mbx/bob/Inbox"},
      {"", ""},
  };
  for (const Case& c : cases) {
    FMailboxEntry e;
    e.Set(box, "Alice", "alice@corp.test", c.folder, "", "", "", "");
    EXPECT_STREQ(e.getInbox(), c.stored) << c.folder;
  }
  EXPECT_EQ(FMailboxEntry::RelativeFolderUrl(nullptr, "x"), std::string("x"));
}

}  // namespace
}  // namespace velmoran::storage
