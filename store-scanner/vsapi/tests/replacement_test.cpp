// Replacement of infected store objects: the OLE package template carried
// as a resource, the Ole10Native layout, the warning attachment and package
// written to the item (checked with python3-olefile), and the template
// choice for grayware.
#include "store-scanner/vsapi/replacement.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "platform/bytes.h"
#include "store-scanner/oletemplate/ole_package.h"
#include "store-scanner/vsapi/tests/fake_item.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_folder.h"

namespace velmoran::storescan {
namespace {

using test::FakeItem;

// python3-olefile's view of a package: each stream "name size", the root
// class id, then the Ole10Native fields "size kind label path 0 3 templen
// temppath datalen" and the data; nothing when olefile is missing.
std::optional<std::string> PackageListing(const std::string& file) {
  velmoran::test::TempFolder dir("ole");
  std::ofstream(dir / "f.bin", std::ios::binary) << file;
  std::ofstream(dir / "list.py")
      << "import struct, sys\n"
         "try:\n  import olefile\nexcept ImportError:\n  sys.exit(77)\n"
         "o = olefile.OleFileIO(sys.argv[1])\n"
         "for p in sorted(o.listdir()):\n  print(repr('/'.join(p)), o.get_size(p))\n"
         "print(o.root.clsid)\n"
         "d = o.openstream('\\x01Ole10Native').read()\n"
         "size, kind = struct.unpack_from('<IH', d, 0); at = 6\n"
         "def z():\n  global at\n  e = d.index(b'\\0', at); s = d[at:e].decode('latin-1'); at = e + 1; return s\n"
         "label = z(); path = z()\n"
         "r1, r2, tl = struct.unpack_from('<HHI', d, at); at += 8\n"
         "tmp = d[at:at + tl - 1].decode('latin-1'); at += tl\n"
         "dl, = struct.unpack_from('<I', d, at); at += 4\n"
         "print(size, kind, label, path, r1, r2, tl, tmp, dl, len(d) - at - dl, d[at + dl:] == b'\\0\\0')\n"
         "sys.stdout.write(d[at:at + dl].decode('latin-1'))\n";
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  std::string out;
  const int rc = velmoran::test::RunProgram({python, "list.py", "f.bin"}, dir.path(), &out);
  if (rc == 77 || rc == -1) return std::nullopt;
  return rc == 0 ? out : "rc=" + std::to_string(rc) + " " + out;
}

std::string Streams() {
  return "'\\x01CompObj' 80\n'\\x01Ole' 20\n'\\x01Ole10Native' 84\n'\\x02OlePres000' 3772\n"
         "'\\x03MailStream' 12\n'RichEditFlags' 12\n0003000C-0000-0000-C000-000000000046\n";
}

std::vector<uint8_t> Template() {
  auto block = LoadCustomResource(nullptr, kOleTemplateResource, kOleTemplateResource);
  return block ? *block : std::vector<uint8_t>();
}

TEST(OleTemplate, ResourceIsTheBuiltTemplateWithItsSixStreams) {
  const std::vector<uint8_t> block = Template();
  ASSERT_EQ(block.size(), kOleTemplateSize);
  EXPECT_EQ(block, BuildOleTemplate());
  EXPECT_FALSE(LoadCustomResource(nullptr, "OLETEMPLATE", "OTHER"));
  auto listing = PackageListing(std::string(block.begin(), block.end()));
  if (!listing) GTEST_SKIP() << "python3-olefile is not installed";
  EXPECT_EQ(*listing, Streams() + "80 2 VirusInfo.txt E:\\VIRUSI~1.TXT 0 3 16 E:\\VIRUSI~1.TXT 18 2 True\n" +
                          kTemplateText);
}

// Ole10Native as Replace_Ole10Native_Stream writes it into the template:
// header 3 (N + 1) + 18 bytes, stream header + D + 2, first field that - 4.
TEST(OleTemplate, Ole10NativeLayout) {
  struct Case {
    size_t name, text;
    size_t header, stream;
    bool outOfMiniStream;
  } cases[] = {
      // The template's own layout.
      {13, 18, 60, 80, false},
      {10, 100, 51, 153, false},
      {250, 100, 771, 873, false},  // beyond the 512-byte area of old
      {0, 0, 21, 23, false},
      {12, 5000, 57, 5059, true},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> block = Template();
    ASSERT_FALSE(block.empty());
    const std::string name(c.name, 'n');
    std::string text(c.text, 't');
    if (!text.empty()) text[0] = 'W';
    std::unique_ptr<cfb::Storage> storage;
    ASSERT_EQ(cfb::Storage::OpenOnBlock(block, storage), S_OK);
    ASSERT_EQ(Replace_Ole10Native_Stream(storage.get(), text.c_str(), name.c_str()), S_OK);
    EXPECT_EQ(Ole10NativeHeader(name, name, name, static_cast<uint32_t>(text.size())).size(), c.header);
    cfb::CompoundFile file;
    ASSERT_TRUE(cfb::CompoundFile::Parse(block, file));
    const std::vector<uint8_t>& native = file.entry(static_cast<size_t>(file.Find(0, kOle10NativeStream))).data;
    ASSERT_EQ(native.size(), c.stream) << c.name;
    EXPECT_EQ(plat::LoadU32le(native.data()), c.stream - 4);
    EXPECT_EQ(native, Ole10NativeStream(name, name, name, text));
    // The mini stream (the root entry's size) holds the other streams' 4096
    // bytes, and this one's unless it reached the cut-off.
    const uint8_t* root = block.data() + (plat::LoadU32le(block.data() + 48) + 1) * cfb::kSectorSize;
    const uint32_t mini = 4096 + (c.outOfMiniStream ? 0 : static_cast<uint32_t>((c.stream + 63) / 64 * 64));
    EXPECT_EQ(plat::LoadU32le(root + 120), mini) << c.name << " " << c.text;
  }
  EXPECT_EQ(Replace_Ole10Native_Stream(nullptr, "x", "n"), E_INVALIDARG);
}

// An item as one store call describes it, with settings whose templates
// are told apart by name.
struct Item {
  Item() {
    for (uint32_t i = 0; i < kItemPropCount; ++i) values[i].ulPropTag = vsapi::ErrorTag(kItemPropTags[i]);
    values[kPropSenderName] = {VIRSCAN_PROPTAG_SENDER_NAME, 0, "Bob", 0, 0, nullptr};
    values[kPropSubject] = {VIRSCAN_PROPTAG_SUBJECT, 0, "Invoice", 0, 0, nullptr};
    values[kPropMailboxName] = {VIRSCAN_PROPTAG_MAILBOX_NAME, 0, "Ann", 0, 0, nullptr};
    store.content = "infected bytes";
    info.item = &store;
    info.values = values.data();
    info.mailbox = 1;
    info.location = "Ann";
    info.name = "invoice.pdf";
    info.contentLength = 14;
    settings.replacement = Template("Default Replacement Text", "VirusWarning.txt");
    CSettings::GrayHolder gray = new CSettings::StorageGraywareScanningSettings();
    gray->m_Replacement = Template("Grayware Text", "GraywareWarning.txt");
    settings.gray = gray;
    request.Assign(&info, &settings);
    request.setDetectionName("Eicar-Test");
  }
  static CTemplateEntry Template(const char* name, const char* file) {
    CTemplateEntry e;
    e.m_active = true;
    e.m_name = name;
    e.m_subject = file;
    e.m_body = std::string(name) + ": $NAMES-OF-VIRUSES in $NAMES-OF-INFECTED-FILES from $NAME-OF-SENDER";
    return e;
  }
  FakeItem store;
  std::array<SPropValue, kItemPropCount> values{};
  EVSI2_ItemInfo info;
  RequestSettings settings;
  EVSI2_ScanReq request;
};

TEST(Replacement, AttachmentBecomesThePlainTextWarning) {
  for (int32_t src : {1, 6}) {
    Item item;
    item.request.setScanResult(src);
    ASSERT_TRUE(ReplaceAttachmentByText(item.request));
    const char* file = src == 6 ? "GraywareWarning.txt" : "VirusWarning.txt";
    EXPECT_EQ(item.store.texts[VIRSCAN_PROPTAG_ATTACH_FILENAME], file);
    EXPECT_EQ(item.store.texts[VIRSCAN_PROPTAG_DISPLAY_NAME], file);
    EXPECT_EQ(item.store.texts[VIRSCAN_PROPTAG_CONTENT_TYPE], "text/plain");
    EXPECT_EQ(item.store.content, std::string(src == 6 ? "Grayware Text" : "Default Replacement Text") +
                                      ": Eicar-Test in invoice.pdf from Bob");
    EXPECT_EQ(item.store.newStreams, 1);
  }
  // A template name the table does not hold: an empty name and text.
  Item missing;
  missing.settings.replacement = CTemplateEntry();
  ASSERT_TRUE(ReplaceAttachmentByText(missing.request));
  EXPECT_EQ(missing.store.texts[VIRSCAN_PROPTAG_ATTACH_FILENAME], "");
  EXPECT_EQ(missing.store.content, "");
  // Without a new stream nothing is written.
  Item refused;
  refused.store.failNewStream = true;
  EXPECT_FALSE(ReplaceAttachmentByText(refused.request));
  EXPECT_FALSE(ReplaceOLEByText(refused.request));
  EXPECT_EQ(refused.store.content, "infected bytes");
}

TEST(Replacement, OleObjectBecomesAPackageHoldingTheWarning) {
  Item item;
  item.info.ole = 1;
  item.info.name = "OLE";
  // A template file name longer than the old 164-byte limit.
  item.settings.replacement.m_subject = std::string(200, 'w') + ".txt";
  ASSERT_TRUE(ReplaceOLEByText(item.request));
  const std::string name = item.settings.replacement.m_subject;
  const std::string text = "Default Replacement Text: Eicar-Test in OLE from Bob";
  cfb::CompoundFile file;
  ASSERT_TRUE(cfb::CompoundFile::Parse(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(item.store.content.data()), item.store.content.size()),
      file));
  auto listing = PackageListing(item.store.content);
  if (!listing) GTEST_SKIP() << "python3-olefile is not installed";
  const size_t stream = 3 * (name.size() + 1) + 18 + text.size() + 2;
  std::string streams = Streams();
  streams.replace(streams.find("'\\x01Ole10Native' 84"), 20, "'\\x01Ole10Native' " + std::to_string(stream));
  EXPECT_EQ(*listing, streams + std::to_string(stream - 4) + " 2 " + name + " " + name + " 0 3 " +
                          std::to_string(name.size() + 1) + " " + name + " " + std::to_string(text.size()) +
                          " 2 True\n" + text);
}

}  // namespace
}  // namespace velmoran::storescan
