// The store scanner in the Information Store host: exchis loads
// libnvavsapi.so as exchreg registered it, a real nvavsd scans, readers get
// items through exchstore read, and infected objects go to a real vlt on its
// embedded database.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "mime/cfb/compound_file.h"
#include "mime/codec.h"
#include "mime/yenc.h"
#include "platform/com/access.h"
#include "platform/registry/registry.h"
#include "quarantine-client/spool_request.h"
#include "scan-client/manager/scan_manager.h"
#include "standins/exchange/infostore/host.h"
#include "standins/exchange/infostore/item_builder.h"
#include "standins/exchange/infostore/vsapi.h"
#include "standins/exchange/store/mail_store.h"
#include "standins/scanfw/signatures.h"
#include "store-scanner/oletemplate/ole_package.h"
#include "store-scanner/vsapi/container.h"
#include "store-scanner/vsapi/scan_client_glue.h"
#include "store-scanner/vsapi/scan_request.h"
#include "store-scanner/vsapi/tests/store_host_fixture.h"
#include "tests/support/binhex_text.h"
#include "tests/support/mail_shapes.h"
#include "tests/support/lenient_reader.h"

namespace velmoran::storescan {
namespace {

using namespace itest;

std::string Base64(const std::string& data) {
  mime::CMfcString encoded;
  mime::EncodeBase64(data.data(), data.size(), encoded);
  return std::string(encoded.data(), encoded.length());
}

TEST_F(StoreHost, CleanServedByteForByteInfectedPartsCleaned) {
  StartScanServer();
  StartHost();
  const std::string clean = Mail("hello Ann", "notes.com", "just text, no virus here");
  const std::string infected = Mail("see attached", "eicar.com", kEicar);
  const std::string infectedBody = Mail(kEicar, "", "");
  Deliver("clean", clean);
  Deliver("infected", infected);
  Deliver("body", infectedBody);

  std::string out;
  ASSERT_EQ(Read("clean", out), 0);
  EXPECT_EQ(out, clean);

  ASSERT_EQ(Read("infected", out), 0);
  EXPECT_EQ(out.find("EICAR-STANDARD"), std::string::npos);
  EXPECT_NE(out.find("see attached"), std::string::npos);
  // No templates in policy: the warning attachment has an empty name and
  // text.
  EXPECT_NE(out.find("Content-Type: text/plain; name=\"\""), std::string::npos) << out;
  // The cleaned item is stored: a second read serves the same text.
  std::string again;
  ASSERT_EQ(Read("infected", again), 0);
  EXPECT_EQ(again, out);

  ASSERT_EQ(Read("body", out), 0);
  EXPECT_EQ(out.find("EICAR-STANDARD"), std::string::npos);
  EXPECT_NE(out.find("\r\n \r\n"), std::string::npos);
}

// Every attachment reaches the scan server: with no file list defined (a
// fresh installation) whatever its name, quoted-printable content decoded
// byte for byte, and a mail whose parts go past the parser's part budget is
// not served with its rest unscanned.
TEST_F(StoreHost, EveryAttachmentReachesTheScanServer) {
  const fs::path clamExe = fs::path("/usr/share/clamav-testfiles") / "clam.exe";
  if (!fs::exists(clamExe)) GTEST_SKIP() << "clamav-testfiles is not installed";
  const std::string clam = test::ReadFileBytes(clamExe);
  StartScanServer({}, false);
  StartHost();
  auto encoded = [](const std::string& name, const std::string& cte, const std::string& text) {
    return "--b1\r\nContent-Type: application/octet-stream; name=\"" + name +
           "\"\r\nContent-Disposition: attachment; filename=\"" + name + "\"\r\nContent-Transfer-Encoding: " + cte +
           "\r\n\r\n" + text + "\r\n";
  };
  const std::string head =
      "From: Bob Baker <bob@example.com>\r\nTo: Ann Archer <ann@example.com>\r\nSubject: parts\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
      "--b1\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n";
  mime::CMfcString qp;
  mime::EncodeQuotedPrintable(mime::CMfcString(clam.data(), static_cast<uint32_t>(clam.size())), qp);
  std::string harmless;
  for (int i = 0; i < 10000; ++i) harmless += "--b1\r\nContent-Type: text/plain\r\n\r\nx\r\n";
  struct Case {
    const char* item;
    std::string mail;
    bool served;
  } cases[] = {
      {"unlisted", head + encoded("report.bin", "base64", Base64(clam)) + "--b1--\r\n", true},
      {"qp", head + encoded("clam.exe", "quoted-printable", std::string(qp.data(), qp.length())) + "--b1--\r\n", true},
      {"capped", head + harmless + encoded("clam.exe", "base64", Base64(clam)) + "--b1--\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    Deliver(c.item, c.mail);
    std::string out;
    const int rc = Read(c.item, out);
    EXPECT_EQ(rc == 0, c.served) << out.substr(0, 200);
    EXPECT_EQ(out.find(Base64(clam).substr(0, 60)), std::string::npos);
    EXPECT_EQ(out.find(std::string(qp.data(), std::min<uint32_t>(qp.length(), 60))), std::string::npos);
    if (c.served) {
      EXPECT_NE(out.find("see attached"), std::string::npos);
    }
  }
}

// clam.exe in the shapes a mail reader decodes although the MIME structure
// bends or hides it (quoted-printable with every byte escaped, as an
// attachment and as a text part; transfer encodings by names readers do not
// know; base64 whose first line is junk; an opaquely signed mail; an mbox
// holding it in its third mail): the item is served without it, or not at
// all: none of the lines that carried it is served.
TEST_F(StoreHost, ShapesReadersDecodeAreNeverServedWithTheFile) {
  const fs::path clamExe = fs::path("/usr/share/clamav-testfiles") / "clam.exe";
  if (!fs::exists(clamExe)) GTEST_SKIP() << "clamav-testfiles is not installed";
  const std::string clam = test::ReadFileBytes(clamExe);
  // Items the library cannot write back are tried again until this.
  SetDword("ScanTimeout", 10);
  StartScanServer({}, false);
  StartHost();
  int item = 0;
  for (const auto& shape : test::shapes::ClientShapes(clam, "data.bin")) {
    SCOPED_TRACE(shape.id);
    const std::string name = "shape" + std::to_string(++item);
    Deliver(name, shape.mail);
    std::string out;
    if (Read(name, out) != 0) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    EXPECT_NE(out.find("see the attachment"), std::string::npos) << out.substr(0, 400);
    for (const std::string& line : test::shapes::EncodedLines(shape.mail))
      EXPECT_EQ(out.find(line), std::string::npos) << line;
  }
}

// The rule engine (loaded beside libclamav here) is asked only with virus
// heuristics on, and the store's entry scans every item with the real-time
// settings, whose requests always send them off: the rule engine's sample
// in a plain text body is served.
// The background settings' heuristics switch, which the entry never
// selects, makes the same scan server find it in the same body.
TEST_F(StoreHost, TheRuleEngineIsAskedOnlyByTheBackgroundSettingsWithHeuristics) {
  m_engines = "hg";
  StartScanServer();
  StartHost();
  const std::string body = "a plain body that holds " + scanfw::TextTestPattern();
  const std::string mail = Mail(body, "", "");
  Deliver("rules", mail);
  std::string out;
  ASSERT_EQ(Read("rules", out), 0);
  EXPECT_EQ(out, mail);

  const std::string servers = m_server->address();
  scanclient::ZBSM_INIT_PARAMS params;
  params.clientType = kStoreScannerClientId;
  params.servers = servers.c_str();
  params.defaultService = "18971";
  params.connectionTimeoutSec = 60;
  params.reconnectIntervalSec = 1;
  ASSERT_EQ(scanclient::zbsm_Init(&params), S_OK);
  ScanEnvironment env;
  env.scan = [](scanclient::SM_CONTEXT_IF* request, HANDLE stop, int32_t* src, char* text, uint32_t size) {
    return scanclient::zbsm_ScanContent(request, stop, src, text, size);
  };
  // The body as the store hands it over.
  LeafItem item(nullptr, "text/plain", body + "\r\n");
  std::array<SPropValue, kItemPropCount> values{};
  for (uint32_t i = 0; i < kItemPropCount; ++i) values[i].ulPropTag = vsapi::ErrorTag(kItemPropTags[i]);
  RequestSettings settings;
  settings.heuristics = true;
  for (const uint8_t realtime : {1, 0}) {
    SCOPED_TRACE(realtime ? "real-time" : "background, heuristics on");
    EVSI2_ItemInfo info;
    info.item = &item;
    info.values = values.data();
    info.body = 1;
    info.name = "text/plain";
    info.realtime = realtime;
    EVSI2_ScanReq request;
    request.Assign(&info, &settings);
    uint32_t result = 7;
    char name[128] = {};
    ASSERT_EQ(HrScanAttachStream(&request, &result, name, sizeof name, realtime != 0, env), S_OK);
    EXPECT_EQ(result, realtime ? vsapi::VIRSCAN_NO_VIRUS : vsapi::VIRSCAN_VIRUS_PRESENT);
    EXPECT_STREQ(name, realtime ? "" : scanfw::kTextPatternDetection);
  }
  scanclient::zbsm_Destroy();
}

// A file in a part nested in a container part (a multipart in a multipart,
// a signed mail, an enclosed mail of any type) is found as it is at the top:
// the store hands the container over whole, and the library takes it apart;
// so is a file uuencoded in a text or sent as BinHex. With and without the
// list of unsafe files, the item is served without the file.
class StoreNested : public StoreHost {
 protected:
  void NestedFilesAreFound();
};

void StoreNested::NestedFilesAreFound() {
  const std::string b64 = Base64(kEicar);
  const std::string exe =
      "Content-Type: application/octet-stream; name=\"eicar.com\"\r\nContent-Disposition: "
      "attachment; filename=\"eicar.com\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      b64;
  const auto multi = [](const std::string& subtype, const std::string& boundary, const std::vector<std::string>& parts,
                        const std::string& extra = "") {
    std::string m = "Content-Type: multipart/" + subtype + "; boundary=\"" + boundary + "\"" + extra + "\r\n\r\n";
    for (const std::string& p : parts) m += "--" + boundary + "\r\n" + p + "\r\n";
    return m + "--" + boundary + "--\r\n";
  };
  const std::string text = "Content-Type: text/plain\r\n\r\nsee attached";
  mime::CMfcString uuText;
  mime::UuencodeString(mime::CMfcString(kEicar.data(), static_cast<uint32_t>(kEicar.size())), uuText, "eicar.com", 0);
  const std::string uu(uuText.data(), uuText.length());
  const std::string hqx = test::BinHexText("eicar.com", kEicar, "");
  const std::string head =
      "From: Bob Baker <bob@example.com>\r\nTo: Ann Archer <ann@example.com>\r\nSubject: nested\r\n"
      "MIME-Version: 1.0\r\n";
  const std::string inner = head + multi("mixed", "i", {"Content-Type: text/plain\r\n\r\ninner", exe});
  const struct {
    const char* item;
    std::string mail;
  } cases[] = {
      {"mixed-in-mixed",
       head + multi("mixed", "a", {text, multi("mixed", "b", {"Content-Type: text/plain\r\n\r\nx", exe})})},
      {"mixed-in-alternative",
       head + multi("alternative", "a", {text, multi("mixed", "b", {"Content-Type: text/html\r\n\r\n<p>x</p>", exe})})},
      {"related-inline",
       head + multi("mixed", "a",
                    {text, multi("related", "b",
                                 {"Content-Type: text/html\r\n\r\n<p><img src=\"cid:x\"></p>",
                                  "Content-Type: application/octet-stream; name=\"eicar.com\"\r\nContent-ID: <x>\r\n"
                                  "Content-Disposition: inline\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                                      b64})})},
      {"signed-around-mixed",
       head + multi("mixed", "a",
                    {text, multi("signed", "s",
                                 {multi("mixed", "m", {"Content-Type: text/plain\r\n\r\nsigned", exe}),
                                  "Content-Type: application/pkcs7-signature\r\n\r\nMIAGCSqGSIb3DQEHAqCAMIACAQEx"},
                                 "; protocol=\"application/pkcs7-signature\"")})},
      {"message-global", head + multi("mixed", "a", {text, "Content-Type: message/global\r\n\r\n" + inner})},
      {"partial-of-one-piece",
       head + multi("mixed", "a", {text, "Content-Type: message/partial; id=\"p@x\"; number=1; total=1\r\n\r\n" + inner})},
      {"multipart-sent-base64",
       head + multi("mixed", "a",
                    {text, "Content-Type: multipart/mixed; boundary=\"q\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                               Base64("--q\r\n" + exe + "\r\n--q--\r\n")})},
      {"uuencoded-in-a-text-part",
       head + multi("mixed", "a", {text, "Content-Type: text/plain\r\n\r\nthe file\r\n" + uu + "bye\r\n"})},
      {"uuencoded-in-the-preamble", head + "Content-Type: multipart/mixed; boundary=\"p\"\r\n\r\nthe file\r\n" + uu +
                                        "--p\r\n" + text + "\r\n--p--\r\n"},
      {"uuencoded-in-the-epilogue", head + multi("mixed", "e", {text}) + uu},
      {"binhex-attached", head + multi("mixed", "a",
                                       {text,
                                        "Content-Type: application/mac-binhex40; name=\"e.hqx\"\r\n"
                                        "Content-Transfer-Encoding: 7bit\r\n\r\n" +
                                            hqx})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    Deliver(c.item, c.mail);
    std::string out;
    EXPECT_EQ(Read(c.item, out), 0);
    EXPECT_EQ(out.find(b64.substr(0, 40)), std::string::npos) << out;
    EXPECT_EQ(out.find(uu.substr(uu.find('\n') + 1, 30)), std::string::npos) << out;
    EXPECT_EQ(out.find(hqx.substr(hqx.size() / 2, 20)), std::string::npos) << out;
    EXPECT_EQ(out.find("EICAR-STANDARD"), std::string::npos);
    EXPECT_NE(out.find("see attached"), std::string::npos);
  }
}

TEST_F(StoreNested, AFileInANestedPartIsFoundWithTheUnsafeFilesList) {
  StartScanServer();
  StartHost();
  NestedFilesAreFound();
}

TEST_F(StoreNested, AFileInANestedPartIsFoundWithoutAFileList) {
  StartScanServer({}, false);
  StartHost();
  NestedFilesAreFound();
}

// Shapes a lenient reader opens although the rules read them otherwise (a
// header block that no empty line ends, at the top and in a part; the first
// piece of a partial mail; a part after a closing delimiter right below a
// delimiter), as the item and inside an attached mail, which the library
// takes apart: the file is found, and the item is served without it or not
// at all. An item the library cannot write back fails its scan, which the
// host tries again until its ScanTimeout: kept short here.
TEST_F(StoreNested, ShapesALenientReaderOpensAreFound) {
  SetDword("ScanTimeout", 10);
  StartScanServer({}, false);
  StartHost();
  const std::string b64 = Base64(kEicar);
  int n = 0;
  for (const test::MailShape& c : test::LenientShapes(kEicar)) {
    for (const bool attached : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (attached ? ", in an attached mail" : ""));
      const std::string item = "shape" + std::to_string(n++);
      Deliver(item, attached
                        ? "From: Bob Baker <bob@example.com>\r\nTo: Ann Archer <ann@example.com>\r\n"
                          "Subject: fwd\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"o\"\r\n\r\n"
                          "--o\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n--o\r\n"
                          "Content-Type: message/rfc822\r\n\r\n" +
                              c.mail + "\r\n--o--\r\n"
                        : c.mail);
      std::string out;
      if (Read(item, out) != 0) continue;
      EXPECT_EQ(out.find(b64.substr(0, 40)), std::string::npos) << out;
      EXPECT_EQ(out.find(b64.substr(b64.size() / 2, 20)), std::string::npos) << out;
    }
  }
}

// clam.exe in yEnc is found decoded wherever a reader's newsreader finds
// it: in a text part, a body with or without MIME, an epilogue, and the body
// of an attached mail without MIME; the item is served without it.
TEST_F(StoreHost, AFileInYencIsFound) {
  const fs::path clamExe = fs::path("/usr/share/clamav-testfiles") / "clam.exe";
  if (!fs::exists(clamExe)) GTEST_SKIP() << "clamav-testfiles is not installed";
  const std::string clam = test::ReadFileBytes(clamExe);
  StartScanServer({}, false);
  StartHost();
  mime::CMfcString encoded;
  mime::EncodeYenc(mime::CMfcString(clam.data(), static_cast<uint32_t>(clam.size())), encoded, "clam.exe");
  const std::string y(encoded.data(), encoded.length());
  const std::string head = "From: Bob Baker <bob@example.com>\r\nTo: Ann Archer <ann@example.com>\r\nSubject: yenc\r\n";
  const std::string withMime = head + "MIME-Version: 1.0\r\n";
  const std::string text = "see the file\r\n" + y + "bye\r\n";
  const auto multi = [](const std::string& part, const std::string& epilogue = "") {
    return "Content-Type: multipart/mixed; boundary=\"a\"\r\n\r\n--a\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
           "--a\r\n" +
           part + "\r\n--a--\r\n" + epilogue;
  };
  const struct {
    const char* item;
    std::string mail;
  } cases[] = {
      {"yenc-in-a-text-part", withMime + multi("Content-Type: text/plain\r\n\r\n" + text)},
      {"yenc-in-the-body", withMime + "Content-Type: text/plain\r\n\r\n" + text},
      {"yenc-in-a-body-without-mime", head + "\r\n" + text},
      {"yenc-in-the-epilogue", withMime + multi("Content-Type: text/plain\r\n\r\nx", y)},
      {"yenc-in-an-attached-mail-without-mime",
       withMime + multi("Content-Type: message/rfc822\r\n\r\nFrom: o@example.net\r\nSubject: old\r\n\r\n" + text)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    Deliver(c.item, c.mail);
    std::string out;
    EXPECT_EQ(Read(c.item, out), 0);
    EXPECT_EQ(out.find(y.substr(y.size() / 2, 40)), std::string::npos) << out.substr(0, 2000);
  }
}

// A policy change reaches the items read after it: each takes the settings
// its mode had when it came, here mailboxes no longer scanned.
TEST_F(StoreHost, APolicyChangeReachesTheItemsReadAfterIt) {
  SetDword("ProactiveScanning", 0);
  StartScanServer();
  StartHost();
  const std::string infected = Mail("see attached", "eicar.com", kEicar);
  Deliver("before", infected);
  std::string out;
  ASSERT_EQ(Read("before", out), 0);
  EXPECT_EQ(out.find("EICAR-STANDARD"), std::string::npos);
  ASSERT_TRUE(test::Set(std::string(oid::kRealtimeStoreScan) + oid::store_scan::kVirusScanMailboxes, "0"));
  int n = 0;
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string item = "after" + std::to_string(++n);
        Deliver(item, infected);
        return Read(item, out) == 0 && out == infected;
      },
      std::chrono::seconds(20)));
}

TEST_F(StoreHost, SmtpSystemMailboxNeverScanned) {
  // The item is marked after delivery: no background scan before that.
  SetDword("ProactiveScanning", 0);
  StartScanServer();
  StartHost();
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const std::string infected = Mail("x", "eicar.com", kEicar);
  Deliver("system", infected);
  ASSERT_EQ(test::Run(EXCHSTORE_BINARY, {"set", std::string(kInbox) + "/system", "vsapi:MAILBOX_NAME",
                                         std::string("SMTP (") + host + "-{0A1B2C3D}"}),
            0);
  std::string out;
  ASSERT_EQ(Read("system", out), 0);
  EXPECT_EQ(out, infected);
}

TEST_F(StoreHost, ScanServerDownItemNotServed) {
  SetDword("ScanTimeout", 8);
  StartHost();
  Deliver("m", Mail("hello", "", ""));
  std::string out, errors;
  EXPECT_NE(Read("m", out, &errors), 0);
  EXPECT_TRUE(out.empty());
}

TEST_F(StoreHost, ReloadNowAndVersionBumpRescan) {
  StartScanServer();
  StartHost();
  Deliver("m", Mail("hello", "", ""));
  std::string out;
  ASSERT_EQ(Read("m", out), 0);
  const std::string before = Stamp("m");
  EXPECT_EQ(before, std::to_string(Dword("Version") == 0xDEAD ? 0 : Dword("Version")));
  // A scan-context change raises the Version: the next read scans again.
  SetDword("Version", 0x480F2000u + 7);
  SetDword("ReloadNow", 1);
  ASSERT_TRUE(Eventually([] { return Dword("ReloadNow") == 0; }, std::chrono::seconds(20)));
  ASSERT_EQ(Read("m", out), 0);
  EXPECT_EQ(Stamp("m"), std::to_string(0x480F2000u + 7));
  Deliver("n", Mail("again", "", ""));
  EXPECT_EQ(Read("n", out), 0);
  // Unregistration switches scanning off: items are served unscanned.
  ASSERT_EQ(test::Run(EXCHREG_BINARY, {"-u", NVAVSAPI_MODULE}), 0);
  EXPECT_EQ(Dword("Enabled"), 0u);
}

// A host killed while it writes cleaned items back leaves each item whole:
// its sidecar names a file that exists and holds either the delivered mail
// or the cleaned one with its stamp.
TEST_F(StoreHost, KilledDuringWriteBackLeavesOldOrNewItems) {
  StartScanServer();
  StartHost();
  constexpr int kItems = 12;
  std::vector<std::string> delivered;
  for (int i = 0; i < kItems; ++i) {
    delivered.push_back(Mail(std::string("mail ").append(std::to_string(i)), "eicar.com", kEicar));
    Deliver(std::string("m").append(std::to_string(i)), delivered.back());
    // Background scans of the first items run while later ones arrive.
    if (i == kItems / 2) {
      std::string out;
      ASSERT_EQ(Read("m0", out), 0);
    }
  }
  m_host.Kill(9);
  m_host.Wait(10000);
  m_host = plat::proc::Process();
  int cleaned = 0;
  for (int i = 0; i < kItems; ++i) {
    exchange::store::StoreUrl url;
    ASSERT_TRUE(exchange::store::ParseStoreUrl(std::string(kInbox) + "/m" + std::to_string(i), url));
    std::unique_ptr<exchange::store::MailStore> store;
    ASSERT_EQ(exchange::store::MailStore::OpenFor(url, store), S_OK);
    exchange::store::StoreObject item;
    ASSERT_EQ(store->Find(url, item), S_OK) << i;
    std::string content;
    ASSERT_EQ(store->ReadItem(item, content, 1 << 20), S_OK) << i;
    EXPECT_EQ(content.size(), item.size) << i;
    exchange::store::Properties properties;
    store->GetProperties(item, properties);
    bool stamped = false;
    for (const auto& [name, value] : properties) stamped |= name == exchange::infostore::kStampProperty;
    if (content == delivered[static_cast<size_t>(i)]) continue;
    ++cleaned;
    EXPECT_EQ(content.find("EICAR-STANDARD"), std::string::npos) << i;
    EXPECT_NE(content.find("mail " + std::to_string(i)), std::string::npos) << i;
    EXPECT_TRUE(stamped) << i;
  }
  EXPECT_GE(cleaned, 1);
}

TEST_F(StoreQuarantine, InfectedAttachmentReplacedByTheWarningAndQuarantined) {
  Deliver("invoice", Mail("see the invoice", "invoice.pdf", kEicar));
  std::string out;
  ASSERT_EQ(Read("invoice", out), 0);
  EXPECT_EQ(out.find("EICAR-STANDARD"), std::string::npos);
  EXPECT_EQ(out.find("invoice.pdf\""), std::string::npos) << out;
  EXPECT_NE(out.find("Content-Type: text/plain; name=\"VirusWarning.txt\""), std::string::npos) << out;
  EXPECT_NE(out.find("filename=\"VirusWarning.txt\""), std::string::npos) << out;
  const size_t text = out.find(" removed from invoice.pdf\r\n--b1--");
  EXPECT_NE(text, std::string::npos) << out;

  ASSERT_TRUE(Eventually([&] { return m_vlt.Count() == 1; }, std::chrono::seconds(30)))
      << test::ReadFileBytes(m_root / "nvavsapi.log");
  auto row = m_vlt.Sql(
      "SELECT ObjectId, Sender, Recipients, Subject, MailBoxName, ParentFolder, MessageSize "
      "FROM Messages");
  ASSERT_EQ(row.rows.size(), 1u);
  const auto& r = row.rows[0];
  EXPECT_EQ(r[0].AsText(), "invoice.pdf");
  EXPECT_EQ(r[1].AsText(), "<SMTP:bob@example.com>");
  EXPECT_EQ(r[2].AsText(), "<SMTP:ann@example.com>");
  EXPECT_EQ(r[3].AsText(), "report");
  EXPECT_EQ(r[4].AsText(), "ann");
  EXPECT_EQ(r[5].AsText(), "/MBX/ann/Inbox");
  EXPECT_EQ(r[6].AsInt(), static_cast<int64_t>(kEicar.size()));
  // The work file went with the commit.
  EXPECT_TRUE(WorkFiles().empty());
}

TEST_F(StoreQuarantine, ManagerDownSpoolsOnceAndTheReplayCommits) {
  m_vlt.Stop();
  Deliver("spooled", Mail("again", "invoice.pdf", kEicar));
  std::string out;
  ASSERT_EQ(Read("spooled", out), 0);
  EXPECT_NE(out.find("filename=\"VirusWarning.txt\""), std::string::npos) << out;
  ASSERT_EQ(Spooled().size(), 1u);
  // The attachment's copy stays for the replay.
  EXPECT_EQ(WorkFiles().size(), 1u);
  // The alerts reach the agent one by one, in no fixed order with others.
  auto raised = [](int id) {
    const std::vector<int> ids = test::AlertIdsFrom("1.3.6.1.4.1.6047.20");
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  EXPECT_TRUE(Eventually([&] { return raised(365) && raised(100); }, std::chrono::seconds(20)))
      << ::testing::PrintToString(test::AlertIdsFrom("1.3.6.1.4.1.6047.20"));

  // vlt back: the store scanner replays what it spooled on its own.
  StartVlt();
  EXPECT_TRUE(Eventually([&] { return Spooled().empty() && m_vlt.Count() == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(m_vlt.Count(), 1);
  EXPECT_TRUE(WorkFiles().empty());
}

// An infected embedded object (an untitled part holding a compound file)
// comes back as the OLE package carrying the warning.
TEST_F(StoreQuarantine, InfectedEmbeddedObjectBecomesThePackage) {
  cfb::CompoundFile object;
  ASSERT_GE(object.AddStream(0, "Contents", std::vector<uint8_t>(kEicar.begin(), kEicar.end())), 0);
  const std::vector<uint8_t> bytes = object.Serialize();
  const std::string mail =
      "From: Bob Baker <bob@example.com>\r\nTo: Ann Archer <ann@example.com>\r\nSubject: drawing\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
      "--b1\r\nContent-Type: text/plain\r\n\r\nsee the drawing\r\n"
      "--b1\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      Base64(std::string(bytes.begin(), bytes.end())) + "\r\n--b1--\r\n";
  Deliver("embedded", mail);
  std::string out;
  ASSERT_EQ(Read("embedded", out), 0);
  exchange::infostore::BuiltItem item;
  ASSERT_TRUE(exchange::infostore::BuildItem(out, {}, true, item));
  ASSERT_EQ(item.parts.size(), 2u);
  const std::string& package = item.parts[1].content;
  cfb::CompoundFile file;
  ASSERT_TRUE(cfb::CompoundFile::Parse(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(package.data()), package.size()), file))
      << out;
  EXPECT_EQ(file.root().clsid, cfb::kPackageClsid);
  EXPECT_EQ(file.root().children.size(), 6u);
  const int native = file.Find(0, kOle10NativeStream);
  ASSERT_GE(native, 0);
  const std::vector<uint8_t>& data = file.entry(static_cast<size_t>(native)).data;
  const std::string text(data.begin(), data.end());
  EXPECT_EQ(text.find("EICAR"), std::string::npos);
  EXPECT_NE(text.find(" removed from OLE"), std::string::npos) << text;
  ASSERT_TRUE(Eventually([&] { return m_vlt.Count() == 1; }, std::chrono::seconds(30)));
}

// A mail server of generation 2 names public folders without their tree:
// the location gains the public store's root folder, found through the
// server objects (storage group and store matched without regard to case).
TEST_F(StoreQuarantine, PublicFolderOnAnOlderServerLocatedUnderItsTree) {
  ASSERT_EQ(test::Run(EXCHIS_BINARY, {"--install", "--generation", "2"}), 0);
  ASSERT_EQ(test::Run(EXCHSTORE_BINARY, {"create", "PUB1", "public", "Company Tree"}), 0);
  ASSERT_EQ(test::Run(EXCHSTORE_BINARY, {"place", "PUB1", "sg1", "first storage group", "pub1", "tree1"}), 0);
  const std::string top = "file://./backofficestorage/example.com/Company Tree";
  ASSERT_EQ(test::Run(EXCHSTORE_BINARY, {"folder", top, "Projects"}), 0);
  const fs::path file = m_root / "public.eml";
  test::WriteFileBytes(file, Mail("plans", "invoice.pdf", kEicar));
  ASSERT_EQ(test::Run(EXCHSTORE_BINARY, {"item", top + "/Projects", "public", file.string()}), 0);
  std::string printed;
  ASSERT_EQ(
      test::Run(EXCHSTORE_BINARY, {"read", top + "/Projects/public", (m_root / "public.read").string()}, &printed), 0)
      << printed;
  ASSERT_TRUE(Eventually([&] { return m_vlt.Count() == 1; }, std::chrono::seconds(30)));
  auto row = m_vlt.Sql("SELECT MailBoxName, ParentFolder FROM Messages");
  ASSERT_EQ(row.rows.size(), 1u);
  EXPECT_EQ(row.rows[0][0].AsText(), "");
  EXPECT_EQ(row.rows[0][1].AsText(), "/Company Tree/Projects");
}

}  // namespace
}  // namespace velmoran::storescan
