// Every shape of mail through the whole mail path (Postfix, inetinfo with
// libnvsmtphk.so, nvavsd, vlt), one chain for the suite, on the inbound
// defaults with the disallowed-files list a set-up defines and an inbound
// keyword list. clamav-testfiles' clam.exe, wherever and however a mail
// carries it, is never delivered: the mail arrives without it and is kept
// whole in the quarantine, or it is stopped and quarantined. A forbidden
// word in a text part is found wherever the part nests. The shapes only
// some readers decode run on a chain without a file list, where nothing but
// the scan keeps them out.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "lib/quarantine/interface/quarantine_manager.h"
#include "mime/codec.h"
#include "mime/tests/tnef_build.h"
#include "mime/yenc.h"
#include "platform/process/process.h"
#include "smtp-sink/settings/direction_policy.h"
#include "smtp-sink/sink/tests/chain_test.h"
#include "tests/support/mail_shapes.h"
#include "tests/support/wait.h"

namespace velmoran::smtpsink {
namespace {

namespace fs = std::filesystem;
namespace t = velmoran::oid::transport;
using namespace velmoran::smtpsink::test;
using velmoran::test::Eventually;
using velmoran::test::LoopMail;

constexpr const char* kWalkChainWord = "forbidden cargo";

std::string WalkChainText(const std::string& text, const std::string& type = "text/plain") {
  return "Content-Type: " + type + "\r\n\r\n" + text;
}

std::string WalkChainMulti(const std::string& subtype, const std::string& boundary,
                           const std::vector<std::string>& parts) {
  std::string m = "Content-Type: multipart/" + subtype + "; boundary=\"" + boundary + "\"\r\n\r\n";
  for (const std::string& p : parts) m += "--" + boundary + "\r\n" + p + "\r\n";
  return m + "--" + boundary + "--\r\n";
}

// A mail from outside to ann whose subject is `id`, with MIME-Version unless
// `mime` is false.
std::string WalkChainMail(const std::string& id, const std::string& entity, bool mime = true) {
  return "From: s@outside.test\r\nTo: ann@example.test\r\nSubject: " + id + "\r\nMessage-ID: <" + id +
         "@walk.test>\r\nDate: Mon, 14 Dec 2026 12:00:00 +0000\r\n" + (mime ? "MIME-Version: 1.0\r\n" : "") + entity;
}

std::string WalkChainAttached(const std::string& mail) { return "Content-Type: message/rfc822\r\n\r\n" + mail; }

std::string Encoded(const std::string& bytes, bool uu) {
  const mime::CMfcString in(bytes.data(), static_cast<uint32_t>(bytes.size()));
  mime::CMfcString out;
  if (uu) {
    mime::UuencodeString(in, out, "clam.exe", 0);
  } else {
    mime::EncodeQuotedPrintable(in, out);
  }
  return std::string(out.data(), out.length());
}

// A winmail.dat whose body is plain text only.
std::string PlainWinmail(const std::string& text) {
  using namespace mime::testing;
  return Stream(Record(1, 0x00018004, std::string("Hi\0", 3)) + Record(1, 0x0002800C, text + std::string(1, '\0')));
}

class SinkWalkChain : public ChainSuite {
 protected:
  static void SetUpTestSuite() {
    StartChain({"ann"}, std::string(velmoran::oid::kFileListsTable) + " = table\n| 1, \"" + kDisallowedFilesList +
                            "\", 1, \"*.exe\\n*.com\\n*.pif\\n*.scr\\n*.vbs\\n*.bat\"\n| 1, \"Walk Words\", 0, \"" +
                            kWalkChainWord + "\\n\"\n" + Inbound(t::kFilterContent) + " = 1\n" +
                            Inbound(t::kDisallowedKeywordsMessageText) + " = \"Walk Words\"\n" +
                            Inbound(t::kActionOnDisallowedContent) + " = 2\n");
  }

  static void Send(const std::string& content) {
    std::string why;
    ASSERT_TRUE(chain->Send(LoopMail{"s@outside.test", {"ann@example.test"}, content, kOutsideClient, ""}, why)) << why;
  }
  // Through Postfix's sendmail: the mail comes with no client address.
  static void SendLocally(const std::string& content) {
    const fs::path file = chain->root() / "walk-local.eml";
    velmoran::test::WriteFileBytes(file, content);
    plat::proc::SpawnOptions o;
    o.argv = chain->loop().SendmailCommand();
    o.argv.insert(o.argv.end(), {"-i", "-f", "s@outside.test", "ann@example.test"});
    o.stdinPath = file.string();
    plat::proc::Process sendmail;
    ASSERT_EQ(plat::proc::Process::Spawn(o, sendmail), ERROR_SUCCESS);
    ASSERT_EQ(sendmail.Wait(60000), WAIT_OBJECT_0);
    ASSERT_EQ(sendmail.ExitCode(), 0u);
  }
  // Every mail sent has left Postfix's queue.
  static void Settle() {
    ASSERT_TRUE(Eventually([] { return chain->loop().QueuedCount() == 0; }, std::chrono::seconds(180)))
        << chain->loop().Queue();
    ReplaySpool();
  }
};

struct WalkChainRow {
  std::string id;
  std::string mail;
  bool local = false;  // sent with no client address
};

// clam.exe in every shape; none is delivered with it.
TEST_F(SinkWalkChain, ClamExeInEveryShapeIsNeverDelivered) {
  const std::string exe = ClamFile("clam.exe");
  const std::string pdf = AttachmentPart("report.pdf", "application/pdf", exe);
  const std::string uu = Encoded(exe, true), qp = Encoded(exe, false);
  const auto body = [](const std::string& id) { return WalkChainText("body of " + id); };
  std::string deep = WalkChainMail("deepest", WalkChainMulti("mixed", "d", {WalkChainText("the bottom"), pdf}));
  for (int level = 0; level < 5; ++level)
    deep = WalkChainMail("level", WalkChainMulti("mixed", "l" + std::to_string(level),
                                                 {WalkChainText("level"), WalkChainAttached(deep)}));
  std::vector<std::string> many(10000, "\r\nx");
  many.insert(many.begin(), body("part cap"));
  many.push_back(pdf);
  const WalkChainRow rows[] = {
      {"mixed in mixed",
       WalkChainMail("mixed in mixed", WalkChainMulti("mixed", "a",
                                                      {body("mixed in mixed"),
                                                       WalkChainMulti("mixed", "b", {WalkChainText("inner"), pdf})}))},
      {"mixed in alternative",
       WalkChainMail(
           "mixed in alternative",
           WalkChainMulti("alternative", "a",
                          {body("mixed in alternative"),
                           WalkChainMulti("mixed", "b", {WalkChainText("<p>inner</p>", "text/html"), pdf})}))},
      {"related alternative mixed",
       WalkChainMail("related alternative mixed",
                     WalkChainMulti("related", "a",
                                    {WalkChainMulti("alternative", "b",
                                                    {body("related alternative mixed"),
                                                     WalkChainMulti("mixed", "c", {WalkChainText("inner"), pdf})})}))},
      {"three levels",
       WalkChainMail("three levels",
                     WalkChainMulti(
                         "mixed", "a",
                         {body("three levels"),
                          WalkChainMulti("mixed", "b", {WalkChainText("two"), WalkChainMulti("mixed", "c", {pdf})})}))},
      {"attached message with a nested multipart",
       WalkChainMail(
           "attached message with a nested multipart",
           WalkChainMulti(
               "mixed", "a",
               {body("attached message with a nested multipart"),
                WalkChainAttached(WalkChainMail(
                    "forwarded", WalkChainMulti("alternative", "b",
                                                {WalkChainText("fwd"),
                                                 WalkChainMulti("mixed", "c", {WalkChainText("in"), pdf})})))}))},
      {"no Content-Type, base64", WalkChainMail("no Content-Type, base64", "Content-Transfer-Encoding: base64\r\n\r\n" +
                                                                               containers::test::Base64(exe))},
      {"uuencoded in a plain body", WalkChainMail("uuencoded in a plain body", "\r\nbody of uu\r\n" + uu, false)},
      {"BinHex in a plain body",
       WalkChainMail("BinHex in a plain body", "\r\nbody of hqx\r\n" + ClamFile("clam.exe.binhex"), false)},
      {"RFC 2231 name",
       WalkChainMail("RFC 2231 name",
                     WalkChainMulti("mixed", "a",
                                    {body("RFC 2231 name"),
                                     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
                                     "filename*=UTF-8''clam%2Eexe\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                                         containers::test::Base64(exe)}))},
      {"trailing-dot name",
       WalkChainMail("trailing-dot name",
                     WalkChainMulti("mixed", "a",
                                    {body("trailing-dot name"),
                                     WalkChainMulti("mixed", "b",
                                                    {AttachmentPart("clam.exe.", "application/octet-stream", exe)})}))},
      {"TNEF in a nested multipart",
       WalkChainMail(
           "TNEF in a nested multipart",
           WalkChainMulti("mixed", "a",
                          {body("TNEF in a nested multipart"),
                           WalkChainMulti("mixed", "b",
                                          {WalkChainText("see"), AttachmentPart("winmail.dat", "application/ms-tnef",
                                                                                ClamFile("clam.tnef"))})}))},
      {"part cap", WalkChainMail("part cap", WalkChainMulti("mixed", "a", many))},
      {"quoted-printable",
       WalkChainMail("quoted-printable",
                     WalkChainMulti("mixed", "a",
                                    {body("quoted-printable"),
                                     "Content-Type: application/pdf; name=\"report.pdf\"\r\nContent-Transfer-Encoding: "
                                     "quoted-printable\r\n\r\n" +
                                         qp}))},
      {"uuencoded in a text part",
       WalkChainMail("uuencoded in a text part",
                     WalkChainMulti("mixed", "a", {WalkChainText("body of uu part\r\n" + uu), WalkChainText("more")}))},
      {"no client address, nested deeply",
       WalkChainMail("no client address, nested deeply",
                     WalkChainMulti("mixed", "a", {body("no client address"), WalkChainAttached(deep)})),
       true},
  };
  for (const WalkChainRow& row : rows) {
    if (row.local) {
      SendLocally(row.mail);
    } else {
      Send(row.mail);
    }
  }
  Settle();
  // What carries clam.exe in any of the encodings above.
  const std::string uuLine = uu.substr(uu.find('\n') + 1, 40);
  const std::string qpLine = qp.substr(qp.size() / 2, 30);
  const std::string hqx = ClamFile("clam.exe.binhex");
  const std::string hqxLine = hqx.substr(hqx.size() / 2, 30);
  for (const WalkChainRow& row : rows) {
    SCOPED_TRACE(row.id);
    // Kept whole in the quarantine, delivered or not.
    const auto stored = chain->QuarantineRows(row.id);
    EXPECT_EQ(stored.size(), 1u);
    for (const auto& r : stored) {
      EXPECT_NE(velmoran::test::ReadFileBytes(r.storagePath).find("Subject: " + row.id), std::string::npos);
    }
    const std::string delivered = chain->WaitForDelivered("ann", "Subject: " + row.id + "\r\n", 0);
    if (delivered.empty()) continue;
    EXPECT_FALSE(CarriesClamExe(delivered)) << delivered.substr(0, 2000);
    EXPECT_EQ(delivered.find(uuLine), std::string::npos);
    EXPECT_EQ(delivered.find(qpLine), std::string::npos);
    EXPECT_EQ(delivered.find(hqxLine), std::string::npos);
  }
  EXPECT_TRUE(chain->HostAlive());
}

// clam.exe in shapes a mail client opens although they bend the MIME rules:
// a content field given twice (the inbound defaults stop such a mail as
// malformed), enclosed mails of other types, uuencoded files outside any
// text part, BinHex sent as an attachment, a quoted transfer encoding and a
// boundary folded in its quotes. None is delivered with it.
TEST_F(SinkWalkChain, ShapesAClientOpensAreNeverDeliveredWithTheFile) {
  const std::string exe = ClamFile("clam.exe");
  const std::string hqx = ClamFile("clam.exe.binhex");
  const std::string uu = Encoded(exe, true);
  const std::string pdf = AttachmentPart("report.pdf", "application/pdf", exe);
  const auto body = [](const std::string& id) { return WalkChainText("body of " + id); };
  const std::string mixed = WalkChainMulti("mixed", "a", {body("mixed"), pdf});
  const std::string mixedBody = mixed.substr(mixed.find("\r\n\r\n") + 4);
  const std::string inner = WalkChainMail("enclosed", WalkChainMulti("mixed", "i", {WalkChainText("inner"), pdf}));
  const auto framed = [&](const std::string& preamble, const std::string& epilogue) {
    return "Content-Type: multipart/mixed; boundary=\"f\"\r\n\r\n" + preamble + "--f\r\n" + body("framed") +
           "\r\n--f--\r\n" + epilogue;
  };
  const WalkChainRow rows[] = {
      {"Content-Type twice",
       WalkChainMail("Content-Type twice",
                     "Content-Type: text/plain\r\nContent-Type: multipart/mixed; boundary=\"a\"\r\n\r\n" + mixedBody)},
      {"Content-Transfer-Encoding twice",
       WalkChainMail("Content-Transfer-Encoding twice",
                     WalkChainMulti("mixed", "a",
                                    {body("cte twice"),
                                     "Content-Type: application/pdf; name=\"r.pdf\"\r\n"
                                     "Content-Transfer-Encoding: 7bit\r\n"
                                     "Content-Transfer-Encoding: base64\r\n\r\n" +
                                         containers::test::Base64(exe)}))},
      {"message/global", WalkChainMail("message/global", WalkChainMulti("mixed", "a",
                                                                        {body("global"),
                                                                         "Content-Type: message/global"
                                                                         "\r\n\r\n" +
                                                                             inner}))},
      {"message/news", WalkChainMail("message/news", WalkChainMulti("mixed", "a",
                                                                    {body("news"),
                                                                     "Content-Type: message/news"
                                                                     "\r\n\r\n" +
                                                                         inner}))},
      {"uuencoded in the preamble", WalkChainMail("uuencoded in the preamble", framed("see the file\r\n" + uu, ""))},
      {"uuencoded in the epilogue", WalkChainMail("uuencoded in the epilogue", framed("", uu))},
      {"uuencoded in an attached mail without MIME",
       WalkChainMail("uuencoded in an attached mail without MIME",
                     WalkChainMulti("mixed", "a",
                                    {body("old"), WalkChainAttached("From: o@outside.test\r\nSubject: old\r\n\r\n"
                                                                    "see the file\r\n" +
                                                                    uu + "bye\r\n")}))},
      {"BinHex attached 7bit",
       WalkChainMail("BinHex attached 7bit",
                     WalkChainMulti("mixed", "a",
                                    {body("hqx"),
                                     "Content-Type: application/mac-binhex40; name=\"clam.hqx\"\r\n"
                                     "Content-Transfer-Encoding: 7bit\r\n\r\n" +
                                         hqx}))},
      {"BinHex attached base64",
       WalkChainMail(
           "BinHex attached base64",
           WalkChainMulti("mixed", "a",
                          {body("hqx64"), AttachmentPart("clam.exe.binhex", "application/octet-stream", hqx)}))},
      {"quoted transfer encoding",
       WalkChainMail("quoted transfer encoding", WalkChainMulti("mixed", "a",
                                                                {body("quoted"),
                                                                 "Content-Type: application/pdf; name=\"r.pdf\"\r\n"
                                                                 "Content-Transfer-Encoding: \"base64\"\r\n\r\n" +
                                                                     containers::test::Base64(exe)}))},
      {"boundary folded in its quotes",
       WalkChainMail("boundary folded in its quotes",
                     "Content-Type: multipart/mixed; boundary=\"ab\r\n cd\"\r\n\r\n--ab cd\r\n" + body("folded") +
                         "\r\n--ab cd\r\n" + pdf + "\r\n--ab cd--\r\n")},
  };
  for (const WalkChainRow& row : rows) Send(row.mail);
  Settle();
  const std::string uuLine = uu.substr(uu.find('\n') + 1, 40);
  const std::string hqxLine = hqx.substr(hqx.size() / 2, 30);
  for (const WalkChainRow& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(chain->QuarantineRows(row.id).size(), 1u);
    const std::string delivered = chain->WaitForDelivered("ann", "Subject: " + row.id + "\r\n", 0);
    if (delivered.empty()) continue;
    EXPECT_FALSE(CarriesClamExe(delivered)) << delivered.substr(0, 2000);
    EXPECT_EQ(delivered.find(uuLine), std::string::npos);
    EXPECT_EQ(delivered.find(hqxLine), std::string::npos);
  }
}

// clam.exe in the shapes a mail reader decodes where the engines' own mail
// parsing does not: quoted-printable with every byte escaped (upper- and
// lower-case digits, soft line breaks of CR LF or LF alone; an
// application/octet-stream attachment and a text part), transfer encodings
// by names readers do not know, base64 whose first line is junk, the file
// as it is (no transfer encoding, 7bit, 8bit, binary), a data: URI of HTML
// (also quoted-printable), CSS or SVG, an opaquely signed mail, an mbox
// holding it in its third mail; and the packed executables of
// clamav-testfiles in quoted-printable. Each is kept whole in the
// quarantine, and what is delivered holds none of the lines that carried
// the file. The chain runs on the inbound defaults of a fresh installation,
// without a file list: only the scan stands between a file and the mailbox.
// Postfix passes stray CRs on (as releases before it made them spaces did,
// and as it does where that is turned off), so the file attached as it is
// reaches the sink as sent.
class SinkDecodingChain : public SinkWalkChain {
 protected:
  static void SetUpTestSuite() { StartChain({"ann"}, {}, SpamChecking::Off, "cleanup_replace_stray_cr_lf = no\n"); }
};

TEST_F(SinkDecodingChain, ShapesReadersDecodeNeverReachAMailbox) {
  namespace sh = velmoran::test::shapes;
  std::vector<sh::Shape> shapes = sh::ClientShapes(ClamFile("clam.exe"), "data.bin");
  for (const char* packed : {"clam-aspack.exe", "clam-fsg.exe", "clam-mew.exe", "clam-petite.exe", "clam-upack.exe"}) {
    const std::string id = std::string("qp ") + packed;
    shapes.push_back(
        {id, sh::Mail(id, sh::Multi("b", {sh::Part("text/plain", "", "see the attachment"),
                                          sh::Part("application/octet-stream", "quoted-printable",
                                                   sh::QpEveryByte(ClamFile(packed), false, false), "data.bin")}))});
  }
  for (const auto& shape : shapes) Send(shape.mail);
  Settle();
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.id);
    EXPECT_EQ(chain->QuarantineRows(shape.id).size(), 1u);
    std::string delivered = chain->WaitForDelivered("ann", "Subject: " + shape.id + "\r\n", 0);
    if (delivered.empty()) continue;
    EXPECT_FALSE(CarriesClamExe(delivered)) << delivered.substr(0, 2000);
    std::erase(delivered, '\r');
    for (const std::string& line : velmoran::test::shapes::EncodedLines(shape.mail))
      EXPECT_EQ(delivered.find(line), std::string::npos) << line;
  }
}

// clam.exe in yEnc, wherever a text carries a block (a plain body, a text
// part, a preamble, an epilogue, the body of an attached mail without MIME),
// is found decoded; a block cut short (no =yend) cannot be decoded and is
// kept back with the mail. None is delivered with it.
TEST_F(SinkWalkChain, YencFilesAreNeverDeliveredWithTheFile) {
  const std::string exe = ClamFile("clam.exe");
  mime::CMfcString encoded;
  mime::EncodeYenc(mime::CMfcString(exe.data(), static_cast<uint32_t>(exe.size())), encoded, "clam.exe");
  const std::string y(encoded.data(), encoded.length());
  const auto body = [](const std::string& id) { return WalkChainText("body of " + id); };
  const auto framed = [&](const std::string& preamble, const std::string& epilogue) {
    return "Content-Type: multipart/mixed; boundary=\"f\"\r\n\r\n" + preamble + "--f\r\n" + body("framed") +
           "\r\n--f--\r\n" + epilogue;
  };
  const WalkChainRow rows[] = {
      {"yEnc in a plain body", WalkChainMail("yEnc in a plain body", "\r\nbody of yEnc\r\n" + y + "bye\r\n", false)},
      {"yEnc in a text part",
       WalkChainMail(
           "yEnc in a text part",
           WalkChainMulti("mixed", "a", {WalkChainText("body of yEnc part\r\n" + y), WalkChainText("more")}))},
      {"yEnc in the preamble", WalkChainMail("yEnc in the preamble", framed("see the file\r\n" + y, ""))},
      {"yEnc in the epilogue", WalkChainMail("yEnc in the epilogue", framed("", y))},
      {"yEnc cut short",
       WalkChainMail("yEnc cut short", WalkChainMulti("mixed", "a",
                                                      {WalkChainText("body of a cut block\r\n" +
                                                                     y.substr(0, y.rfind("=yend")) + "bye\r\n")}))},
      {"yEnc in an attached mail without MIME",
       WalkChainMail("yEnc in an attached mail without MIME",
                     WalkChainMulti("mixed", "a",
                                    {body("old"), WalkChainAttached("From: o@outside.test\r\nSubject: old\r\n\r\n"
                                                                    "see the file\r\n" +
                                                                    y + "bye\r\n")}))},
  };
  for (const WalkChainRow& row : rows) Send(row.mail);
  Settle();
  const std::string yLine = y.substr(y.size() / 2, 40);
  for (const WalkChainRow& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(chain->QuarantineRows(row.id).size(), 1u);
    const std::string delivered = chain->WaitForDelivered("ann", "Subject: " + row.id + "\r\n", 0);
    if (delivered.empty()) continue;
    EXPECT_EQ(delivered.find(yLine), std::string::npos) << delivered.substr(0, 2000);
    EXPECT_EQ(delivered.find("=ybegin"), std::string::npos);
  }
}

// A forbidden word in a text part is found wherever the part nests: the
// mail is stopped and quarantined.
TEST_F(SinkWalkChain, AForbiddenWordIsFoundInATextPartWhereverItNests) {
  const std::string word = WalkChainText(std::string("carries the ") + kWalkChainWord);
  const auto body = [](const std::string& id) { return WalkChainText("body of " + id); };
  const std::string winmail =
      "Content-Type: application/ms-tnef; name=\"winmail.dat\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      containers::test::Base64(
          PlainWinmail(std::string("the plain body with the ") + kWalkChainWord + " " + std::string(60, 'x')));
  const WalkChainRow rows[] = {
      {"word mixed in mixed",
       WalkChainMail("word mixed in mixed",
                     WalkChainMulti("mixed", "a", {body("a"), WalkChainMulti("mixed", "b", {word})}))},
      {"word in html in mixed in alternative",
       WalkChainMail(
           "word in html in mixed in alternative",
           WalkChainMulti("alternative", "a",
                          {body("b"), WalkChainMulti("mixed", "b",
                                                     {WalkChainText(std::string("<p><b>") + kWalkChainWord + "</b></p>",
                                                                    "text/html")})}))},
      {"word related alternative mixed",
       WalkChainMail(
           "word related alternative mixed",
           WalkChainMulti("related", "a",
                          {WalkChainMulti("alternative", "b", {body("c"), WalkChainMulti("mixed", "c", {word})})}))},
      {"word three levels",
       WalkChainMail("word three levels",
                     WalkChainMulti("mixed", "a",
                                    {body("d"), WalkChainMulti("mixed", "b",
                                                               {body("e"), WalkChainMulti("mixed", "c", {word})})}))},
      {"word in an attached message",
       WalkChainMail(
           "word in an attached message",
           WalkChainMulti(
               "mixed", "a",
               {body("f"), WalkChainAttached(WalkChainMail(
                               "inner", WalkChainMulti("alternative", "b",
                                                       {body("g"), WalkChainMulti("mixed", "c", {word})})))}))},
      {"word no Content-Type, base64",
       WalkChainMail("word no Content-Type, base64",
                     "Content-Transfer-Encoding: base64\r\n\r\n" +
                         containers::test::Base64(std::string("the ") + kWalkChainWord + " in base64\r\n"))},
      {"word around a uuencoded file",
       WalkChainMail("word around a uuencoded file",
                     std::string("\r\nthe ") + kWalkChainWord + "\r\n" + Encoded("a small file of text", true), false)},
      {"word in a part without a Content-Type",
       WalkChainMail("word in a part without a Content-Type",
                     WalkChainMulti("mixed", "a", {body("h"), std::string("\r\nthe ") + kWalkChainWord}))},
      {"word in a plain TNEF body",
       WalkChainMail("word in a plain TNEF body",
                     WalkChainMulti("mixed", "a", {body("i"), WalkChainMulti("mixed", "b", {winmail})}))},
  };
  for (const WalkChainRow& row : rows) Send(row.mail);
  Settle();
  for (const WalkChainRow& row : rows) {
    SCOPED_TRACE(row.id);
    const auto stored = chain->QuarantineRows(row.id);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].reason, BannedContent);
    EXPECT_TRUE(chain->WaitForDelivered("ann", "Subject: " + row.id + "\r\n", 0).empty());
  }
}

}  // namespace
}  // namespace velmoran::smtpsink
