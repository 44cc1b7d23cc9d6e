#include "store-scanner/vsapi/item_decisions.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "store-scanner/vsapi/tests/fake_item.h"

namespace velmoran::storescan {
namespace {

using test::FakeHost;
using test::FakeItem;

// The 17 values of an item with only the given texts.
struct Values {
  std::array<SPropValue, kItemPropCount> v{};
  std::array<std::string, kItemPropCount> texts;
  Values(const Values&) = delete;
  Values& operator=(const Values&) = delete;
  Values(std::initializer_list<std::pair<ItemProp, const char*>> given)
      : Values(std::vector<std::pair<ItemProp, const char*>>(given)) {}
  explicit Values(const std::vector<std::pair<ItemProp, const char*>>& given) {
    for (uint32_t i = 0; i < kItemPropCount; ++i) v[i].ulPropTag = vsapi::ErrorTag(kItemPropTags[i]);
    for (auto [index, text] : given) {
      texts[index] = text;
      v[index].ulPropTag = kItemPropTags[index];
      v[index].lpsz = texts[index].c_str();
    }
  }
  const SPropValue* get() const { return v.data(); }
};

TEST(SmtpMailbox, MaskOfTheComputer) {
  const std::string mask = SmtpMailboxMaskFor("EXCH01");
  EXPECT_EQ(mask, "SMTP (EXCH01-{");
  EXPECT_TRUE(MatchesSmtpMask("SMTP (EXCH01-{6A1B2C3D}", mask));
  EXPECT_TRUE(MatchesSmtpMask("smtp (exch01-{6a1b}", mask));
  EXPECT_FALSE(MatchesSmtpMask("SMTP (EXCH012-{6A1B}", mask));
  EXPECT_EQ(SmtpMailboxMaskFor(""), "SMTP (");

  FakeHost host;
  FakeItem item;
  item.Set(VIRSCAN_PROPTAG_MAILBOX_NAME, SmtpMailboxMask() + "{1234}");
  EXPECT_TRUE(IsIt_SMTP_Mailbox(&item, &host));
  item.Set(VIRSCAN_PROPTAG_MAILBOX_NAME, "Ann Archer");
  EXPECT_FALSE(IsIt_SMTP_Mailbox(&item, &host));
  item.texts.clear();
  EXPECT_FALSE(IsIt_SMTP_Mailbox(&item, &host));
  EXPECT_EQ(host.freed, 3);
}

TEST(SeveralRecipients, DisplayToAndCc) {
  struct Case {
    const char* to;
    const char* cc;
    bool expected;
  } cases[] = {{"Ann; ", nullptr, false}, {"Ann; Bob", nullptr, true}, {"Ann", "Bob", true},
               {"  ", "Bob", false},     {nullptr, "Ann;Bob", true}, {nullptr, nullptr, false}};
  for (const Case& c : cases) {
    std::vector<std::pair<ItemProp, const char*>> given;
    if (c.to) given.emplace_back(kPropDisplayTo, c.to);
    if (c.cc) given.emplace_back(kPropDisplayCc, c.cc);
    const Values v(given);
    EXPECT_EQ(Are_There_Several_Recipients(v.get()), c.expected) << (c.to ? c.to : "-") << " / " << (c.cc ? c.cc : "-");
  }
}

CMailboxEntry Mailbox(const char* name) {
  CMailboxEntry e;
  e.setName(name);
  return e;
}
CFolderEntry Folder(const char* name, bool subfolders) {
  CFolderEntry e;
  e.setName(name);
  e.m_include_subfolders = subfolders;
  return e;
}

TEST(MailboxFilter, Modes) {
  const Values one({{kPropDisplayTo, "Ann"}});
  const Values two({{kPropDisplayTo, "Ann; Bob"}});
  FilterSettings s;
  s.includedMailboxes = {Mailbox("Ann")};
  s.excludedMailboxes = {Mailbox("Bob")};
  struct Case {
    int32_t mode;
    const char* mailbox;
    const Values* values;
    bool expected;
  } cases[] = {{0, "Ann", &two, false}, {1, "Bob", &one, true},  {2, "ann", &one, true},  {2, "Bob", &one, false},
               {2, "Bob", &two, true},  {3, "Bob", &one, false}, {3, "Ann", &one, true},  {7, "Bob", &one, true},
               {2, "", &one, true}};
  for (const Case& c : cases) {
    s.virusScanMailboxes = c.mode;
    EXPECT_EQ(MailboxShouldBeScanned(s, c.mailbox, c.values->get()), c.expected) << c.mode << " " << c.mailbox;
  }
  // An empty included table scans only mail to several recipients.
  s.virusScanMailboxes = 2;
  s.includedMailboxes.clear();
  EXPECT_FALSE(MailboxShouldBeScanned(s, "Ann", one.get()));
  EXPECT_TRUE(MailboxShouldBeScanned(s, "Ann", two.get()));
}

TEST(PublicFolderFilter, AncestorsDecide) {
  const Values one({});
  struct Case {
    int32_t mode;
    CFolderEntry entry;
    const char* path;
    bool expected;
  } cases[] = {
      {2, Folder("/Projects", true), "/Projects/2009/Plans", true},
      {2, Folder("/Projects", false), "/Projects/2009/Plans", false},
      {2, Folder("/Projects", false), "/Projects", true},
      {2, Folder("/Projects", true), "/Other", false},
      {3, Folder("/", true), "/Projects/2009", false},
      {3, Folder("/", true), "/", false},
      {3, Folder("/Projects", false), "/Projects/2009", true},
      {3, Folder("/Projects", true), "/Projects/2009", false},
      {3, Folder("/Projects", true), "/Other", true},
  };
  for (const Case& c : cases) {
    FilterSettings s;
    s.virusScanPublicFolders = c.mode;
    (c.mode == 2 ? s.includedFolders : s.excludedFolders) = {c.entry};
    EXPECT_EQ(PublicFolderShouldBeScanned(s, c.path, one.get()), c.expected)
        << c.mode << " " << c.entry.name() << " " << c.path;
  }
}

TEST(ItemKinds, BodiesUntitledAndNonIpm) {
  int kind = -1;
  EXPECT_TRUE(IsMessageBody("TEXT/HTML", &kind));
  EXPECT_EQ(kind, 1);
  EXPECT_FALSE(IsMessageBody("application/pdf", &kind));
  EXPECT_FALSE(IsMessageBody(nullptr, &kind));
  EXPECT_TRUE(IsUntitledName("untitled attachment"));
  EXPECT_FALSE(IsUntitledName(""));
  EXPECT_FALSE(IsUntitledName("report.doc"));
  for (const char* yes : {"/NON_IPM_SUBTREE/x", "//non_ipm_subtree", "/Mailbox/NON_IPM_SUBTREE/Queue"})
    EXPECT_TRUE(IsNonIpmSubtreeItem(yes)) << yes;
  for (const char* no : {"/Top Of Information Store/Inbox", "/a/b/NON_IPM_SUBTREE", ""})
    EXPECT_FALSE(IsNonIpmSubtreeItem(no)) << no;
}

TEST(OleObject, SignatureWithinTheFirstKilobyte) {
  const std::string signature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
  struct Case {
    size_t at;
    bool expected;
  } cases[] = {{0, true}, {100, true}, {1016, true}, {1020, false}, {2000, false}};
  for (const Case& c : cases) {
    FakeItem item;
    item.content.assign(c.at, 'x');
    item.content += signature + std::string(100, 'y');
    uint32_t offset = 0;
    EXPECT_EQ(IsOLEObject(&item, &offset), c.expected) << c.at;
    if (c.expected) {
      EXPECT_EQ(offset, c.at);
    }
  }
  FakeItem failing;
  failing.failReads = true;
  uint32_t offset = 0;
  EXPECT_FALSE(IsOLEObject(&failing, &offset));
}

// The store scanner takes the scan client's attachment decision: content
// the recogniser cannot name is scanned whatever its name, and names are
// compared as a client saves them.
TEST(StoreAttachments, UnrecognisedContentIsScanned) {
  ASSERT_TRUE(scanclient::ftr_initialize());  // no type database: nothing is recognised
  FakeHost host;
  FakeItem item;
  item.content = "\x01\x02\x03 of no known type";
  item.numbers[VIRSCAN_PROPTAG_CONTENT_LENGTH] = static_cast<int32_t>(item.content.size());
  CFTRWrap4EVSI stream(&item, &host);
  ASSERT_EQ(scanclient::RecogniseStream(&stream).status, scanclient::kFtrNotRecognised);
  FilterSettings filters;
  filters.includedAttachments = {true, "programs", 1, "*.exe"};
  filters.excludedAttachments = {true, "texts", 1, "*.txt"};
  filters.useFileTypeRecognition = 1;
  EXPECT_TRUE(AttachmentIsScanned(filters, "photo.jpg", &item, &host));
  EXPECT_TRUE(AttachmentIsScanned(filters, "notes.txt", &item, &host));
  EXPECT_TRUE(AttachmentIsScanned(filters, "tool.exe. ", &item, &host));
  filters.useFileTypeRecognition = 0;
  EXPECT_FALSE(AttachmentIsScanned(filters, "photo.jpg", &item, &host));
  EXPECT_TRUE(AttachmentIsScanned(filters, "tool.exe. ", &item, &host));
  scanclient::ftr_terminate();
}

TEST(FtrWrapper, SeekClampsAndReadsAdvance) {
  FakeHost host;
  FakeItem item;
  item.content = "0123456789";
  item.numbers[VIRSCAN_PROPTAG_CONTENT_LENGTH] = 10;
  CFTRWrap4EVSI w(&item, &host);
  uint32_t v = 0;
  ASSERT_EQ(w.GetSize(&v), 0);
  EXPECT_EQ(v, 10u);
  struct Case {
    uint32_t from;
    int32_t offset;
    uint16_t origin;
    int32_t status;
    uint32_t position;
  } cases[] = {{4, -10, 1, 0, 0}, {4, 3, 1, 0, 7}, {4, -3, 2, 0, 7}, {4, -30, 2, 0, 0},
               {4, 20, 2, 0, 30}, {4, 6, 0, 0, 6}, {4, 1, 3, 15, 4}};
  for (const Case& c : cases) {
    ASSERT_EQ(w.Seek(static_cast<int32_t>(c.from), 0), 0);
    EXPECT_EQ(w.Seek(c.offset, c.origin), c.status);
    w.GetPosition(&v);
    EXPECT_EQ(v, c.position) << c.offset << "/" << c.origin;
  }
  char buffer[4];
  uint32_t read = 0;
  w.Seek(8, 0);
  EXPECT_EQ(w.Read(buffer, 4, &read), 0);
  EXPECT_EQ(read, 2u);
  w.GetPosition(&v);
  EXPECT_EQ(v, 10u);
  item.failReads = true;
  EXPECT_EQ(w.Read(buffer, 4, &read), 7);
}

}  // namespace
}  // namespace velmoran::storescan
