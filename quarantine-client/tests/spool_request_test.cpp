// Request files: header layout, names, the reader's checks in their order,
// the writers and the confinement of folders and files.
#include "quarantine-client/spool_request.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/bytes.h"
#include "platform/com/access.h"
#include "platform/named/named.h"
#include "platform/registry/registry.h"
#include "quarantine-client/paths.h"
#include "tests/support/temp_root.h"

namespace fs = std::filesystem;

namespace {

constexpr HRESULT kInvalidData = MakeHr(0x8007000Du);

std::vector<uint8_t> RequestBytes(const VltRequestHeader& h, const CPropertyBag& bag) {
  std::vector<uint8_t> out(kVltRequestHeaderSize);
  EncodeVltRequestHeader(h, out.data());
  out.insert(out.end(), bag.GetBag(), bag.GetBag() + bag.GetSize());
  return out;
}

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::reg::ResetForTests();
    m_dir = (m_root / "work").string();
    fs::create_directory(m_dir);
    chmod(m_dir.c_str(), 0700);
  }
  void TearDown() override { plat::reg::ResetForTests(); }

  std::string Put(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = JoinPath(m_dir, name);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }
  HRESULT Load(const std::string& path) {
    VltRequestHeader h;
    CPropertyBag bag;
    return loadVLTRequestFile(path.c_str(), h, bag);
  }
  std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
  }

  velmoran::test::TempRoot m_root;
  std::string m_dir;
};

TEST(SpoolHeader, LayoutFieldByField) {
  VltRequestHeader h;
  h.quarantineId = 0x0102030405060708ull;
  h.processCompleted = 1;
  h.processStatus = 0x80040336u;
  h.reqType = VLT_REQ_NOTIFY;
  h.objType = 0;
  h.bagSize = 20;
  uint8_t b[kVltRequestHeaderSize];
  EncodeVltRequestHeader(h, b);
  const uint8_t expected[kVltRequestHeaderSize] = {8, 7, 6, 5, 4, 3, 2, 1, 1, 0, 0, 0, 0x36, 0x03, 0x04, 0x80,
                                                   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20,   0,    0,    0};
  EXPECT_EQ(0, memcmp(b, expected, sizeof b));
  VltRequestHeader d = DecodeVltRequestHeader(b);
  EXPECT_EQ(d.quarantineId, h.quarantineId);
  EXPECT_EQ(d.processStatus, h.processStatus);
  EXPECT_EQ(d.bagSize, 20u);
}

TEST(SpoolNames, IdAndTimeForms) {
  std::string name;
  EXPECT_EQ(MakeSpoolFileName(name, true, 0x00000001000000ABull), "NVAVMSE00000001000000AB");
  EXPECT_EQ(name, "NVAVMSE00000001000000AB");
  // "NVAVMSE", 14 digits of local date and time, the process id, the counter.
  const std::string pid = std::to_string(getpid() & 0xFFFF);
  auto counterOf = [&](const std::string& n) {
    const size_t stem = 7 + 14 + pid.size();
    if (n.size() <= stem || n.size() > stem + 3 || n.compare(0, 9, "NVAVMSE20") != 0 ||
        n.compare(21, pid.size(), pid) != 0 || n.find_first_not_of("0123456789", 7) != std::string::npos)
      return -1;
    return std::stoi(n.substr(stem));
  };
  // Within one second the counter tells names apart; it wraps after 512.
  std::set<int> counters;
  for (int i = 0; i < 512; ++i) {
    MakeSpoolFileName(name, false, 0);
    ASSERT_GE(counterOf(name), 0) << name;
    counters.insert(counterOf(name));
  }
  EXPECT_EQ(counters.size(), 512u);
  EXPECT_EQ(*counters.rbegin(), 511);
  EXPECT_TRUE(IsSpoolFileName("NVAVMSE20240102030405123417.VLT"));
  EXPECT_TRUE(IsSpoolFileName("nvavmse1.vlt"));
  EXPECT_FALSE(IsSpoolFileName("~NVAVMSE1.VLT.1.2.tmp"));
  EXPECT_FALSE(IsSpoolFileName("NVAVMSE1.VL"));
}

TEST_F(SpoolTest, ReaderChecksInTheirOrder) {
  // The quarantine manager admits another account, whose files the reader
  // still refuses below.
  plat::reg::Key app;
  ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::ClassesRoot, "AppID\\" + plat::com::GuidToString(APPID_vlt), app),
            ERROR_SUCCESS);
  ASSERT_EQ(app.SetMultiString(plat::com::kAllowedAccountsValue, {"65534"}), ERROR_SUCCESS);
  CPropertyBag empty;
  empty.SetType(0);
  VltRequestHeader notify;
  notify.reqType = VLT_REQ_NOTIFY;
  notify.bagSize = empty.GetSize();
  const std::vector<uint8_t> good = RequestBytes(notify, empty);
  ASSERT_EQ(good.size(), 52u);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    HRESULT expected;
  };
  auto with = [&](auto change) {
    std::vector<uint8_t> b = good;
    change(b);
    return b;
  };
  using plat::StoreU32le;
  const Case cases[] = {
      {"52-byte notify", good, S_OK},
      {"one byte more", with([](auto& b) { b.push_back(0); }), kInvalidData},
      {"short header", std::vector<uint8_t>(good.begin(), good.begin() + 31), kInvalidData},
      {"bag size 0", with([](auto& b) { b.resize(32); StoreU32le(&b[28], 0); }), kInvalidData},
      {"over-size before the kind", with([](auto& b) { StoreU32le(&b[28], 0x100001); StoreU32le(&b[16], 5); }),
       E_OUTOFMEMORY},
      {"object kind before over-size", with([](auto& b) { StoreU32le(&b[28], 0x100001); StoreU32le(&b[20], 1); }),
       kInvalidData},
      {"unknown kind", with([](auto& b) { StoreU32le(&b[16], 4); }), kInvalidData},
      {"flipped CRC byte", with([](auto& b) { b[32 + 5] ^= 0x80; }), kInvalidData},
      {"flipped data byte", with([](auto& b) { b[32 + 8] ^= 0x01; }), kInvalidData},
  };
  for (const auto& c : cases) EXPECT_EQ(Load(Put("NVAVMSE1.VLT", c.bytes)), c.expected) << c.name;

  EXPECT_EQ(Load(JoinPath(m_dir, "missing.VLT")), HResultFromWin32(ERROR_FILE_NOT_FOUND));
  // Links, other kinds of file and files of other accounts (admitted ones
  // too) are refused.
  const std::string target = Put("target", good);
  const std::string link = JoinPath(m_dir, "NVAVMSE2.VLT");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_TRUE(FAILED(Load(link)));
  const std::string fifo = JoinPath(m_dir, "NVAVMSE3.VLT");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(Load(fifo), E_ACCESSDENIED);
  const std::string foreign = Put("NVAVMSE4.VLT", good);
  ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_EQ(Load(foreign), E_ACCESSDENIED);
}

TEST_F(SpoolTest, WritersNeverReplaceOrLeaveHalfFiles) {
  const std::string path = JoinPath(m_dir, "NVAVMSE5.VLT");
  const char first[] = "first";
  ASSERT_EQ(WriteData2File(path.c_str(), first, 5), S_OK);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(WriteData2File(path.c_str(), "second", 6), HResultFromWin32(ERROR_FILE_EXISTS));
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(WriteData2File(nullptr, first, 5), E_INVALIDARG);
  EXPECT_EQ(WriteData2File(path.c_str(), nullptr, 5), E_INVALIDARG);
  EXPECT_EQ(Entries(m_dir), std::vector<std::string>{"NVAVMSE5.VLT"});  // no temporary left

  // A bag no reader would take is refused when written.
  CPropertyBag big;
  std::vector<uint8_t> blob(kMaxVltRequestBagSize - 20 - 8 + 1);
  big.AddProperty(1, blob.data(), static_cast<uint32_t>(blob.size()));
  VltRequestHeader h;
  h.reqType = VLT_REQ_COMMIT;
  h.objType = SPOOL_OBJ_ATTACH;
  EXPECT_EQ(WriteVltRequest(m_dir, "NVAVMSE6", h, big), HResultFromWin32(ERROR_FILE_TOO_LARGE));
  CPropertyBag fits;
  blob.pop_back();
  fits.SetType(SPOOL_OBJ_ATTACH);
  fits.AddProperty(1, blob.data(), static_cast<uint32_t>(blob.size()));
  ASSERT_EQ(WriteVltRequest(m_dir, "NVAVMSE7", h, fits), S_OK);
  EXPECT_EQ(Load(JoinPath(m_dir, "NVAVMSE7.VLT")), S_OK);
  EXPECT_FALSE(fs::exists(JoinPath(m_dir, "NVAVMSE6.VLT")));
}

TEST_F(SpoolTest, FoldersMustBeConfined) {
  std::string folder;
  ASSERT_EQ(PrepareSpoolFolder(m_dir, kSpoolInFolder, folder), S_OK);
  struct stat st;
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  chmod(folder.c_str(), 0777);
  EXPECT_EQ(PrepareSpoolFolder(m_dir, kSpoolInFolder, folder), E_ACCESSDENIED);
  chmod(folder.c_str(), 0770);  // a service group may write
  EXPECT_EQ(PrepareSpoolFolder(m_dir, kSpoolInFolder, folder), S_OK);
  ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
  EXPECT_EQ(PrepareSpoolFolder(m_dir, kSpoolInFolder, folder), E_ACCESSDENIED);

  // A link in place of the folder, and a working directory others may write.
  const std::string elsewhere = (m_root / "elsewhere").string();
  fs::create_directory(elsewhere);
  chmod(elsewhere.c_str(), 0700);
  ASSERT_EQ(symlink(elsewhere.c_str(), JoinPath(m_dir, kSpoolOutFolder).c_str()), 0);
  EXPECT_EQ(PrepareSpoolFolder(m_dir, kSpoolOutFolder, folder), E_ACCESSDENIED);
  chmod(m_dir.c_str(), 0703);
  EXPECT_EQ(PrepareSpoolFolder(m_dir, kSpoolInFolder, folder), E_ACCESSDENIED);
  EXPECT_EQ(PrepareSpoolFolder((m_root / "none").string(), kSpoolInFolder, folder),
            HResultFromWin32(ERROR_FILE_NOT_FOUND));
}

// The work files spooled requests name, whoever wrote them: by a request's
// own name and by the storage path of every commit, mail or attachment; a
// request that can never be valid names nothing; one that cannot be read
// now makes the list incomplete.
TEST_F(SpoolTest, SpooledRequestsNameTheirWorkFiles) {
  std::set<std::string> names;
  EXPECT_TRUE(SpooledWorkFileNames(m_dir, names));  // no VLT_In yet
  EXPECT_TRUE(names.empty());
  std::string folder;
  ASSERT_EQ(PrepareSpoolFolder(m_dir, kSpoolInFolder, folder), S_OK);
  VLT_QUARANTINE_MAIL_INFO mail;
  mail.storagePath = JoinPath(JoinPath(m_dir, "SMTP_Work"), "NVAVMSE20261216000000021");
  ASSERT_EQ(WriteCommitRequest(folder, "NVAVMSE20261216000000099", mail), S_OK);
  VLT_QUARANTINE_ATTACHMENT_INFO attachment;
  attachment.storagePath = "C:\\Program Files\\Norvane\\temp\\NVAVMSE20261216000000022";
  ASSERT_EQ(WriteCommitRequest(folder, "NVAVMSE20261216000000022", attachment), S_OK);
  Put(std::string(kSpoolInFolder) + "/NVAVMSE20261216000000023.VLT", {1, 2, 3});  // never valid
  ASSERT_TRUE(SpooledWorkFileNames(m_dir, names));
  EXPECT_EQ(names, (std::set<std::string>{"NVAVMSE20261216000000021", "NVAVMSE20261216000000022",
                                          "NVAVMSE20261216000000023", "NVAVMSE20261216000000099"}));
  // Another account's request cannot be read here: nothing may be taken for
  // unnamed; nor from a spool folder open to others.
  ASSERT_EQ(chown(JoinPath(folder, "NVAVMSE20261216000000022.VLT").c_str(), 65534, 65534), 0);
  EXPECT_FALSE(SpooledWorkFileNames(m_dir, names));
  ASSERT_EQ(chown(JoinPath(folder, "NVAVMSE20261216000000022.VLT").c_str(), geteuid(), getegid()), 0);
  chmod(folder.c_str(), 0777);
  EXPECT_FALSE(SpooledWorkFileNames(m_dir, names));
}

TEST(SpoolBags, AttachmentBagOrderAndReading) {
  VLT_QUARANTINE_ATTACHMENT_INFO a;
  a.objectId = "eicar.com";
  a.reason = 200;
  a.reasonDetails = "Velmoran-Test-File";
  a.attachmentSize = 68;
  a.storagePath = "/w/NVAVMSE1";
  a.subject = "s\xC3\xBC";
  a.metaData = {1, 2, 3};
  CPropertyBag bag;
  AttachmentInfoToBag(a, bag);
  EXPECT_EQ(static_cast<uint32_t>(bag.GetType()), SPOOL_OBJ_ATTACH);
  std::vector<uint32_t> ids;
  uint32_t id = 0, size = 0;
  for (const uint8_t* v = bag.GetFirst(id, size); v != nullptr; v = bag.GetNext(id, size)) {
    ids.push_back(id);
    if (id == idx_ATTACH_SENDER) {
      EXPECT_EQ(size, 2u);  // an empty text is 2 bytes
    }
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x200A, 0x2007,
                                        0x2008, 0x2009}));
  VLT_QUARANTINE_ATTACHMENT_INFO back;
  BagToAttachmentInfo(bag, back);
  EXPECT_EQ(back, a);

  // Later occurrences win; empty values, unknown ids and short numbers are skipped.
  bag.AddStringW(idx_ATTACH_OBJECT_ID, "later.exe");
  bag.AddProperty(idx_ATTACH_SUBJECT, nullptr, 0);
  bag.AddProperty(idx_ATTACH_SIZE, "\x01\x02", 2);
  bag.AddStringW(0x7777, "unknown");
  BagToAttachmentInfo(bag, back);
  EXPECT_EQ(back.objectId, "later.exe");
  EXPECT_EQ(back.subject, a.subject);
  EXPECT_EQ(back.attachmentSize, 68);

  VLT_QUARANTINE_MAIL_INFO m;
  m.objectId = "<id@x>";
  m.senderHostIp = "192.0.2.7";
  m.reason = 500;
  m.messageSize = 999;
  m.storagePath = "/w/NVAVMSE2";
  CPropertyBag mailBag;
  MailInfoToBag(m, mailBag);
  EXPECT_EQ(static_cast<uint32_t>(mailBag.GetType()), SPOOL_OBJ_MAIL);
  EXPECT_EQ(mailBag.GetCount(), 11);  // no metadata property
  VLT_QUARANTINE_MAIL_INFO mback;
  BagToMailInfo(mailBag, mback);
  EXPECT_EQ(mback, m);
}

TEST_F(SpoolTest, OutSpoolRequestsPutPathAndRecipientsFirstOncePerItem) {
  CPropertyBag meta;
  meta.SetType(SPOOL_OBJ_ATTACH);
  meta.AddDword(0x10, 1);
  HANDLE wake = plat::CreateNamedEvent(kOutSpoolEventName, false, false);
  ASSERT_NE(wake, nullptr);
  ASSERT_EQ(WriteOutSpoolRequest(m_dir, VLT_REQ_RELEASE, 0x1234, meta.GetBag(), meta.GetSize(), "/q/store/1.bin",
                                 "x@example.com"),
            S_OK);
  EXPECT_EQ(plat::WaitForSingle(wake, 0), WAIT_OBJECT_0);
  const std::string file = JoinPath(JoinPath(m_dir, kSpoolOutFolder), "NVAVMSE0000000000001234.VLT");
  VltRequestHeader h;
  CPropertyBag bag;
  ASSERT_EQ(loadVLTRequestFile(file.c_str(), h, bag), S_OK);
  EXPECT_EQ(h.reqType, VLT_REQ_RELEASE);
  EXPECT_EQ(h.objType, SPOOL_OBJ_ATTACH);
  EXPECT_EQ(h.quarantineId, 0x1234u);
  uint32_t id = 0, size = 0;
  const uint8_t* v = bag.GetFirst(id, size);
  EXPECT_EQ(id, idx_OBJECT_STORAGE_PATH);
  EXPECT_EQ(CPropertyBag::StringW(v, size), "/q/store/1.bin");
  v = bag.GetNext(id, size);
  EXPECT_EQ(id, idx_ALTERN_RECIPIENTS);
  bag.GetNext(id, size);
  EXPECT_EQ(id, 0x10u);

  // The item's request is already waiting: counted as written, left as it is.
  ASSERT_EQ(WriteOutSpoolRequest(m_dir, VLT_REQ_REPROCESS, 0x1234, meta.GetBag(), meta.GetSize(), "/other", "  "),
            S_OK);
  ASSERT_EQ(loadVLTRequestFile(file.c_str(), h, bag), S_OK);
  EXPECT_EQ(h.reqType, VLT_REQ_RELEASE);
  // Blank recipients are left out; metadata of another type is refused.
  ASSERT_EQ(WriteOutSpoolRequest(m_dir, VLT_REQ_REPROCESS, 7, meta.GetBag(), meta.GetSize(), "/p", " \t"), S_OK);
  const std::string seven = JoinPath(JoinPath(m_dir, kSpoolOutFolder), "NVAVMSE0000000000000007.VLT");
  ASSERT_EQ(loadVLTRequestFile(seven.c_str(), h, bag), S_OK);
  EXPECT_EQ(bag.GetCount(), 2);
  CPropertyBag other;
  other.SetType(1);
  EXPECT_EQ(WriteOutSpoolRequest(m_dir, VLT_REQ_RELEASE, 8, other.GetBag(), other.GetSize(), "/p", nullptr),
            kBadMetadataBag);
  EXPECT_EQ(WriteOutSpoolRequest(m_dir, VLT_REQ_RELEASE, 8, nullptr, 0, "/p", nullptr), kBadMetadataBag);
  plat::CloseHandle(wake);
}

}  // namespace
