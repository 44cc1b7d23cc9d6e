// The message scanner's walk over every shape of mail: each leaf part reaches
// the scan answer decoded, wherever it nests (multiparts inside multiparts,
// attached messages, TNEF, uuencoded and BinHex blocks in plain text, bodies
// without a Content-Type), and an infected one is removed or the mail
// stopped; a mail past a parser limit or the walk's part budget is never
// passed as if it had been walked; names are compared as the file system
// reads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "mime/binhex.h"
#include "mime/codec.h"
#include "mime/tests/tnef_build.h"
#include "quarantine-client/reasons.h"
#include "smtp-sink/scanner/tests/scanner_fixture.h"
#include "standins/scanfw/signatures.h"
#include "tests/support/binhex_text.h"
#include "tests/support/lenient_reader.h"
#include "tests/support/mail_shapes.h"

namespace velmoran::smtpsink {
namespace {

using namespace test;  // NOLINT: the fixture's names

// The infected object: binary bytes around the marker the scan answer
// looks for, so only a part decoded exactly gets the infected verdict.
const std::string kWalkMarker = "walk payload:";
const std::string kWalkPayload =
    std::string("MZ\x90\x00\x03\x00", 6) + kWalkMarker + std::string("\xff\xfe\x01\x02\r\n\x80 the infected part", 24);

std::string WalkStr(const mime::CMfcString& s) { return std::string(s.data(), s.length()); }
mime::CMfcString WalkMfc(const std::string& s) { return mime::CMfcString(s.data(), static_cast<uint32_t>(s.size())); }

std::string WalkBase64(const std::string& bytes) {
  mime::CMfcString out;
  mime::EncodeBase64(WalkMfc(bytes), out);
  return WalkStr(out);
}

std::string WalkUuencoded(const std::string& name, const std::string& bytes) {
  mime::CMfcString out;
  mime::UuencodeString(WalkMfc(bytes), out, name.c_str(), 0);
  return WalkStr(out);
}

// BinHex 4.0 text of `bytes` (the data fork), written over a small stream
// of one byte named clam.exe.
std::string WalkBinHex(const std::string& bytes) {
  static const std::string kOneByteStream =
      "(This file must be converted with BinHex 4.0)\r\n:#'0XB@dZCAKP!&4&@&4dG(Kd!!!!!!!\"!!!!!*Q,H2qI!!!:\r\n";
  mime::CMfcString out;
  if (mime::RewriteBinHex(WalkMfc(bytes), out, WalkMfc(kOneByteStream)).code != 0) return {};
  return WalkStr(out);
}

// A part (headers and body) carrying `bytes` as an attachment.
std::string WalkAttachment(const std::string& name, const std::string& bytes,
                           const std::string& type = "application/octet-stream",
                           const std::string& encoding = "base64") {
  std::string body = bytes;
  if (encoding == "base64") body = WalkBase64(bytes);
  if (encoding == "quoted-printable") {
    mime::CMfcString qp;
    mime::EncodeQuotedPrintable(WalkMfc(bytes), qp);
    body = WalkStr(qp);
  }
  return "Content-Type: " + type + "; name=\"" + name + "\"\r\nContent-Disposition: attachment; filename=\"" + name +
         "\"\r\nContent-Transfer-Encoding: " + encoding + "\r\n\r\n" + body;
}

std::string WalkText(const std::string& text, const std::string& type = "text/plain") {
  return "Content-Type: " + type + "\r\n\r\n" + text;
}

// A multipart entity (its Content-Type and body) of the parts.
std::string WalkMulti(const std::string& subtype, const std::string& boundary, const std::vector<std::string>& parts) {
  std::string m = "Content-Type: multipart/" + subtype + "; boundary=\"" + boundary + "\"\r\n\r\n";
  for (const std::string& p : parts) m += "--" + boundary + "\r\n" + p + "\r\n";
  return m + "--" + boundary + "--\r\n";
}

// A mail of the entity: the envelope fields, MIME-Version, the entity.
std::string WalkTop(const std::string& entity, const std::string& subject = "walk") {
  return "From: a@example.net\r\nTo: b@example.org\r\nSubject: " + subject + "\r\nMIME-Version: 1.0\r\n" + entity;
}

std::string WalkAttached(const std::string& mail) { return "Content-Type: message/rfc822\r\n\r\n" + mail; }

// A winmail.dat holding one attachment.
std::string WalkWinmail(const std::string& name, const std::string& data) {
  using namespace mime::testing;
  return Stream(Record(1, 0x00018004, std::string("Hi\0", 3)) + Record(1, 0x0002800C, std::string("text\0", 5)) +
                mime::testing::Attachment(name, data));
}

class PartWalk : public MessageScanner {
 protected:
  void SetUp() override {
    MessageScanner::SetUp();
    payload = kWalkPayload;
    marker = kWalkMarker;
    Infect();
  }
  // The infected object, and the marker the scan answer looks for in it.
  static inline std::string payload, marker;
  static void Infect() {
    InProcess::verdict = 1;
    InProcess::text = "Walk.Test.Virus";
    InProcess::marker = marker;
  }
  void Fresh() {
    InProcess::Reset();
    Infect();
    m_summary = MessageScanSummary();
    m_wrapper = FakeWrapper();
  }
  // Whether any object scanned since the last Fresh held the marker.
  static bool MarkerScanned() {
    for (const std::string& c : InProcess::contents)
      if (c.find(marker) != std::string::npos) return true;
    return false;
  }
  // Decoded: its bytes exactly, as a hash finds it.
  static bool PayloadScannedDecoded() {
    for (const std::string& c : InProcess::contents)
      if (c == payload) return true;
    return false;
  }
  // `mail` walked: the payload reaches the scan decoded (`exact`: only it
  // is infected, as a hash finds it, not whatever holds the marker), the
  // mail is kept whole in the quarantine, and what goes out holds no trace
  // of it.
  void ExpectScannedDecodedAndKeptOut(const std::string& mail, bool exact = false) {
    Fresh();
    if (exact) InProcess::exact = payload;
    const Outcome o = Run(mail);
    EXPECT_TRUE(PayloadScannedDecoded()) << InProcess::contents.size() << " object(s) scanned";
    EXPECT_EQ(m_wrapper.quarantined.size(), 1u);
    if (!m_wrapper.quarantined.empty()) {
      EXPECT_EQ(m_wrapper.quarantined[0].reason, reason::kInfection);
    }
    Alerts();
    if (o.action != kScanDeliver) return;
    Fresh();
    Run(o.text);
    EXPECT_FALSE(MarkerScanned()) << o.text;
    Alerts();
  }
};

TEST_F(PartWalk, EveryLeafOfEveryShapeIsScannedDecodedAndAnInfectedOneNeverDelivered) {
  const std::string exe = WalkAttachment("clam.exe", kWalkPayload);
  const std::string body = WalkText("the body of the walk");
  struct Case {
    const char* what;
    std::string mail;
  } cases[] = {
      {"attachment at the top", WalkTop(WalkMulti("mixed", "a", {body, exe}))},
      {"mixed in mixed", WalkTop(WalkMulti("mixed", "a", {body, WalkMulti("mixed", "b", {WalkText("inner"), exe})}))},
      {"mixed in alternative",
       WalkTop(WalkMulti("alternative", "a",
                         {body, WalkMulti("mixed", "b", {WalkText("<p>inner</p>", "text/html"), exe})}))},
      {"related in alternative in mixed",
       WalkTop(WalkMulti(
           "mixed", "a",
           {WalkMulti("alternative", "b", {body, WalkMulti("related", "c", {WalkText("<p>x</p>", "text/html"), exe})}),
            WalkText("after")}))},
      {"related, alternative, mixed",
       WalkTop(WalkMulti("related", "a",
                         {WalkMulti("alternative", "b", {body, WalkMulti("mixed", "c", {WalkText("inner"), exe})}),
                          WalkAttachment("logo.png", "not a picture at all, but harmless", "image/png")}))},
      {"three levels of mixed",
       WalkTop(WalkMulti("mixed", "a",
                         {body, WalkMulti("mixed", "b", {WalkText("two"), WalkMulti("mixed", "c", {exe})})}))},
      {"attached message holding a nested multipart",
       WalkTop(WalkMulti(
           "mixed", "a",
           {body, WalkAttached(WalkTop(
                      WalkMulti("alternative", "b", {WalkText("fwd"), WalkMulti("mixed", "c", {WalkText("in"), exe})}),
                      "forwarded"))}))},
      {"whole mail an attached message", WalkTop(WalkAttached(WalkTop(WalkMulti("mixed", "b", {body, exe}), "inner")))},
      {"no Content-Type, a base64 body",
       WalkTop("Content-Transfer-Encoding: base64\r\n\r\n" + WalkBase64(kWalkPayload))},
      {"part without a Content-Type, base64",
       WalkTop(
           WalkMulti("mixed", "a", {body, "Content-Transfer-Encoding: base64\r\n\r\n" + WalkBase64(kWalkPayload)}))},
      {"uuencoded in a base64 body without a Content-Type",
       WalkTop("Content-Transfer-Encoding: base64\r\n\r\n" +
               WalkBase64("see the file\r\n" + WalkUuencoded("clam.exe", kWalkPayload) + "bye\r\n"))},
      {"uuencoded in a plain RFC 822 body", "From: a@example.net\r\nSubject: uu\r\n\r\nsee the file\r\n" +
                                                WalkUuencoded("clam.exe", kWalkPayload) + "bye\r\n"},
      {"BinHex in a plain RFC 822 body",
       "From: a@example.net\r\nSubject: hqx\r\n\r\nsee the file\r\n" + WalkBinHex(kWalkPayload) + "bye\r\n"},
      {"BinHex resource fork in a plain RFC 822 body",
       "From: a@example.net\r\nSubject: hqx\r\n\r\nsee the file\r\n" +
           velmoran::test::BinHexText("readme.txt", "a harmless data fork", kWalkPayload) + "bye\r\n"},
      {"BinHex resource fork in a quoted-printable text part",
       WalkTop(WalkMulti(
           "mixed", "a",
           {body, WalkAttachment("", "see\r\n" + velmoran::test::BinHexText("readme.txt", "data", kWalkPayload),
                                 "text/plain", "quoted-printable")}))},
      {"uuencoded in a text part of a multipart",
       WalkTop(WalkMulti("mixed", "a",
                         {WalkText("see the file\r\n" + WalkUuencoded("clam.exe", kWalkPayload) + "bye"),
                          WalkAttachment("notes.txt", "harmless notes of some length")}))},
      {"BinHex in a nested text part",
       WalkTop(
           WalkMulti("mixed", "a",
                     {body, WalkMulti("alternative", "b", {WalkText("see\r\n" + WalkBinHex(kWalkPayload) + "bye")})}))},
      {"x-uuencode attachment",
       WalkTop(WalkMulti("mixed", "a",
                         {body, WalkAttachment("clam.exe", WalkUuencoded("clam.exe", kWalkPayload),
                                               "application/octet-stream", "x-uuencode")}))},
      {"quoted-printable attachment",
       WalkTop(WalkMulti(
           "mixed", "a",
           {body, WalkAttachment("clam.exe", kWalkPayload, "application/octet-stream", "quoted-printable")}))},
      {"TNEF inside a nested multipart",
       WalkTop(WalkMulti(
           "mixed", "a",
           {body, WalkMulti("mixed", "b",
                            {WalkText("see"), WalkAttachment("winmail.dat", WalkWinmail("clam.exe", kWalkPayload),
                                                             "application/ms-tnef")})}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    const Outcome o = Run(c.mail);
    EXPECT_TRUE(PayloadScannedDecoded()) << InProcess::contents.size() << " object(s) scanned";
    EXPECT_TRUE(o.action == kScanDeliver || o.action == kScanStop) << o.action;
    // The mail is kept whole in the quarantine.
    EXPECT_EQ(m_wrapper.quarantined.size(), 1u);
    if (!m_wrapper.quarantined.empty()) {
      EXPECT_EQ(m_wrapper.quarantined[0].reason, reason::kInfection);
    }
    Alerts();
    if (o.action != kScanDeliver) continue;
    // What is delivered holds no trace of the object at any depth.
    EXPECT_TRUE(o.changed);
    Fresh();
    const Outcome again = Run(o.text);
    EXPECT_FALSE(MarkerScanned()) << o.text;
    EXPECT_EQ(again.action, kScanDeliver);
    Alerts();
  }
}

// Shapes a mail client opens although they bend the MIME rules: enclosed
// mails of other types, uuencoded files outside any text part, BinHex sent
// as an attachment, a quoted transfer encoding, a boundary folded inside its
// quotes, and the shapes few readers take apart (a partial mail of one
// piece, a multipart sent base64, a header line continued by blanks only).
// The file reaches the scan decoded and the mail never goes out with it.
TEST_F(PartWalk, ShapesAClientOpensAreScannedDecoded) {
  const std::string exe = WalkAttachment("clam.exe", kWalkPayload);
  const std::string body = WalkText("the body of the walk");
  const std::string uu = WalkUuencoded("clam.exe", kWalkPayload);
  const std::string hqx = WalkBinHex(kWalkPayload);
  const std::string inner = WalkTop(WalkMulti("mixed", "i", {WalkText("enclosed"), exe}), "enclosed");
  // A multipart of the parts whose preamble and epilogue are given.
  const auto framed = [](const std::string& preamble, const std::vector<std::string>& parts,
                         const std::string& epilogue, const std::string& boundary) {
    std::string m = "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n" + preamble;
    for (const std::string& p : parts) m += "--" + boundary + "\r\n" + p + "\r\n";
    return m + "--" + boundary + "--\r\n" + epilogue;
  };
  struct Case {
    const char* what;
    std::string mail;
  } cases[] = {
      {"message/global", WalkTop(WalkMulti("mixed", "a", {body, "Content-Type: message/global\r\n\r\n" + inner}))},
      {"message/news", WalkTop(WalkMulti("mixed", "a", {body, "Content-Type: message/news\r\n\r\n" + inner}))},
      {"message/global, whole mail", WalkTop("Content-Type: message/global\r\n\r\n" + inner)},
      {"uuencoded in the preamble", WalkTop(framed("see the file\r\n" + uu, {body}, "", "a"))},
      {"uuencoded in the epilogue", WalkTop(framed("", {body}, "\r\n" + uu, "a"))},
      {"uuencoded in an inner preamble",
       WalkTop(WalkMulti("mixed", "a", {body, framed("see\r\n" + uu, {WalkText("inner")}, "", "b")}))},
      {"uuencoded in an inner epilogue",
       WalkTop(WalkMulti("mixed", "a", {body, framed("", {WalkText("inner")}, uu, "b")}))},
      {"uuencoded in an attached mail without MIME",
       WalkTop(WalkMulti(
           "mixed", "a",
           {body, WalkAttached("From: c@example.net\r\nSubject: old\r\n\r\nsee the file\r\n" + uu + "bye\r\n")}))},
      {"BinHex attached 7bit",
       WalkTop(WalkMulti("mixed", "a", {body, WalkAttachment("clam.hqx", hqx, "application/mac-binhex40", "7bit")}))},
      {"BinHex attached base64",
       WalkTop(WalkMulti("mixed", "a", {body, WalkAttachment("clam.exe.binhex", hqx, "application/octet-stream")}))},
      {"BinHex attached without an encoding",
       WalkTop(
           WalkMulti("mixed", "a", {body, "Content-Type: application/mac-binhex40; name=\"clam.hqx\"\r\n\r\n" + hqx}))},
      {"quoted transfer encoding", WalkTop(WalkMulti("mixed", "a",
                                                     {body,
                                                      "Content-Type: application/octet-stream; name=\"clam.exe\"\r\n"
                                                      "Content-Transfer-Encoding: \"Base64\"\r\n\r\n" +
                                                          WalkBase64(kWalkPayload)}))},
      {"partial one of one",
       WalkTop(WalkMulti("mixed", "a",
                         {body, "Content-Type: message/partial; id=\"p1@x\"; number=1; total=1\r\n\r\n" + inner}))},
      {"partial one of one, whole mail",
       WalkTop("Content-Type: message/partial; id=\"p1@x\"; number=1; total=1\r\n\r\n" + inner)},
      {"multipart sent base64",
       WalkTop(WalkMulti(
           "mixed", "a",
           {body, "Content-Type: multipart/mixed; boundary=\"b\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                      WalkBase64("--b\r\n" + exe + "\r\n--b--\r\n")}))},
      {"continuation line of blanks", WalkTop("Content-Type: multipart/mixed;\r\n \r\n boundary=\"a\"\r\n\r\n--a\r\n" +
                                              body + "\r\n--a\r\n" + exe + "\r\n--a--\r\n")},
      {"boundary folded in its quotes",
       WalkTop("Content-Type: multipart/mixed; boundary=\"ab\r\n cd\"\r\n\r\n--ab cd\r\n" + body + "\r\n--ab cd\r\n" +
               exe + "\r\n--ab cd--\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectScannedDecodedAndKeptOut(c.mail);
  }
}

// Shapes whose file a mail reader decodes where the engines' own mail
// parsing does not: quoted-printable with every byte escaped (as an
// attachment and as a text part), base64 under transfer encodings by names
// readers do not know, base64 whose first line is junk, an opaquely signed
// mail. The file reaches the scan byte for byte, as a hash finds it, and
// the mail never goes out with it.
TEST_F(PartWalk, ReaderDecodingsReachTheScanByteForByte) {
  for (const auto& shape : velmoran::test::shapes::ClientShapes(kWalkPayload, "data.bin", false)) {
    SCOPED_TRACE(shape.id);
    ExpectScannedDecodedAndKeptOut(shape.mail, true);
  }
}

// The file in a data: URI percent-encoded, and the rule engine's text
// pattern in one base64 or percent-encoded, where a client that shows HTML,
// CSS or SVG opens it (the file base64 is a reader decoding above): the
// data reaches the scan byte for byte, and the mail never goes out with it.
TEST_F(PartWalk, DataUrisReachTheScanByteForByte) {
  namespace sh = velmoran::test::shapes;
  const std::string pattern = "notes of the day " + scanfw::TextTestPattern() + " and more";
  struct Sample {
    std::string bytes, marker;
    bool percent;
  } samples[] = {{kWalkPayload, kWalkMarker, true},
                 {pattern, scanfw::TextTestPattern(), false},
                 {pattern, scanfw::TextTestPattern(), true}};
  for (const Sample& sample : samples) {
    payload = sample.bytes;
    marker = sample.marker;
    for (const sh::Shape& shape : sh::DataUriShapes(sample.bytes, sample.percent)) {
      SCOPED_TRACE(shape.id + (sample.bytes == pattern ? ", text pattern" : ", file"));
      ExpectScannedDecodedAndKeptOut(shape.mail, true);
    }
  }
}

// A header block that gives a content field twice reads two ways, and
// readers differ in which they take. The malformed-mail action 1 stops such
// a mail; any other action walks both readings, and what the second one
// finds stops the mail too (it cannot be removed from that reading alone).
TEST_F(PartWalk, AFieldGivenTwiceIsMalformedOrWalkedBothWays) {
  const std::string exe = WalkAttachment("clam.exe", kWalkPayload);
  const std::string body = WalkText("the body of the walk");
  const std::string mixed = WalkMulti("mixed", "a", {body, exe});
  const std::string mixedBody = mixed.substr(mixed.find("\r\n\r\n") + 4);
  struct Case {
    const char* what;
    std::string mail;
    bool infected;
  } cases[] = {
      {"Content-Type twice at the top",
       WalkTop("Content-Type: text/plain\r\nContent-Type: multipart/mixed; boundary=\"a\"\r\n\r\n" + mixedBody), true},
      {"Content-Type twice in a part",
       WalkTop(WalkMulti(
           "mixed", "o",
           {body, "Content-Type: text/plain\r\nContent-Type: multipart/mixed; boundary=\"a\"\r\n\r\n" + mixedBody})),
       true},
      {"Content-Transfer-Encoding twice",
       WalkTop(WalkMulti("mixed", "a",
                         {body,
                          "Content-Type: application/octet-stream; name=\"clam.exe\"\r\n"
                          "Content-Transfer-Encoding: 7bit\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                              WalkBase64(kWalkPayload)})),
       true},
      {"boundary twice", WalkTop("Content-Type: multipart/mixed; boundary=\"x\"; boundary=\"a\"\r\n\r\n" + mixedBody),
       true},
      {"clean, Content-Type twice",
       WalkTop("Content-Type: text/plain\r\nContent-Type: multipart/mixed; boundary=\"a\"\r\n\r\n--a\r\n" + body +
               "\r\n--a--\r\n"),
       false},
  };
  for (int action : {1, 3}) {
    m_settings.actionOnMalformedMails = action;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (action == 1 ? ", action stop" : ", action pass"));
      Fresh();
      const Outcome o = Run(c.mail);
      EXPECT_TRUE(m_summary.suspiciousFound);
      if (action == 1 || c.infected) {
        EXPECT_EQ(o.action, kScanStop);
        EXPECT_EQ(m_wrapper.quarantined.size(), 1u);
      } else {
        EXPECT_EQ(o.action, kScanDeliver);
        EXPECT_TRUE(m_wrapper.quarantined.empty());
      }
      if (action != 1 && c.infected) {
        EXPECT_TRUE(PayloadScannedDecoded());
      }
      Alerts();
    }
  }
}

// Shapes a lenient reader opens although the rules read them otherwise: a
// header block ended by a lone CR, a line of NUL or form feed or no empty
// line, at the top and in a part (a reader that waits for an empty line
// reads those two ways, so the mail is malformed: the action 1 stops it,
// any other walks both readings); the first piece of a partial mail; a part
// after a closing delimiter right below a delimiter. The file is found
// decoded and never delivered.
TEST_F(PartWalk, ShapesALenientReaderOpensAreScannedDecoded) {
  for (int action : {1, 3}) {
    m_settings.actionOnMalformedMails = action;
    for (const velmoran::test::MailShape& c : velmoran::test::LenientShapes(kWalkPayload)) {
      SCOPED_TRACE(std::string(c.what) + (action == 1 ? ", action stop" : ", action pass"));
      ExpectScannedDecodedAndKeptOut(c.mail);
    }
  }
}

// A cleaned object that comes back empty is removed, not left in place.
TEST_F(PartWalk, CuredOrReplacedWithNothingReturnedRemovesTheObject) {
  for (int v : {verdict::kDisinfected, verdict::kReplaced}) {
    SCOPED_TRACE(v);
    Fresh();
    InProcess::verdict = v;
    const Outcome o = Run(WalkTop(WalkMulti(
        "mixed", "a", {WalkText("body"), WalkMulti("mixed", "b", {WalkAttachment("clam.exe", kWalkPayload)})})));
    EXPECT_EQ(o.action, kScanDeliver);
    EXPECT_TRUE(o.changed);
    EXPECT_EQ(o.text.find("clam.exe"), std::string::npos) << o.text;
    Alerts();
  }
}

// The strip list sees an attachment's name as a client saves it: RFC 2231
// names (with charset and continuations), trailing dots and blanks gone;
// wherever the attachment nests.
TEST_F(PartWalk, NamesAreComparedAsAClientSavesThem) {
  m_settings.stripAttachments = true;
  m_settings.AttachFilteringSettings.AttachmentsToStrip = Patterns("Disallowed", "*.exe\n");
  m_settings.quarantineStrippedAttachments = true;
  InProcess::marker.clear();
  InProcess::verdict = 0;
  const std::string bytes = "a harmless program of some length";
  auto part = [&](const std::string& disposition) {
    return "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; " + disposition +
           "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + WalkBase64(bytes);
  };
  const std::string names[] = {
      "filename=\"evil.exe.\"",
      "filename=\"evil.exe . .\"",
      "filename*=UTF-8''evil%2Eexe",
      "filename*0=\"ev\"; filename*1=\"il.exe\"",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    Fresh();
    InProcess::marker.clear();
    InProcess::verdict = 0;
    const Outcome o = Run(WalkTop(WalkMulti("mixed", "a", {WalkText("body"), WalkMulti("mixed", "b", {part(name)})})));
    EXPECT_EQ(o.action, kScanDeliver);
    EXPECT_EQ(o.text.find(WalkBase64(bytes).substr(0, 20)), std::string::npos) << o.text;
    EXPECT_EQ(m_summary.disallowedCount, 1);
    EXPECT_EQ(m_wrapper.quarantined.size(), 1u);
    Alerts();
  }
}

// The rules go through the scan client's attachment decision: content the
// recogniser cannot name is scanned though its name is excluded from
// scanning, and is not stripped by type; the strip list still strips by name.
TEST_F(PartWalk, ContentOfNoKnownTypeIsScannedAndNotStrippedByType) {
  m_settings.useFileTypeRecognition = true;
  m_settings.VirusScanning.Exclusions = Patterns("Pictures", "*.jpg\n");
  m_settings.stripAttachments = true;
  m_settings.AttachFilteringSettings.AttachmentsToStrip = Patterns("Programs", "*.exe\n");
  Fresh();
  Run(WalkTop(WalkMulti("mixed", "a", {WalkText("body"), WalkAttachment("photo.jpg. ", kWalkPayload)})));
  EXPECT_TRUE(PayloadScannedDecoded());
  EXPECT_EQ(m_summary.disallowedCount, 0);
  Alerts();
  Fresh();
  InProcess::marker.clear();
  InProcess::verdict = 0;
  const Outcome o =
      Run(WalkTop(WalkMulti("mixed", "a", {WalkText("body"), WalkAttachment("tool.exe. ", "of no known type")})));
  EXPECT_EQ(o.action, kScanDeliver);
  EXPECT_EQ(m_summary.disallowedCount, 1);
  Alerts();
}

// A clean mail without a body, or whose headers are not followed by a
// blank line, is a clean mail.
TEST_F(PartWalk, MailWithoutABodyIsClean) {
  const std::string head = "From: a@example.net\r\nTo: b@example.org\r\nSubject: empty";
  const std::string cases[] = {
      head + "\r\n",
      head + "\r\n\r\n",
      head + "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n",
      head + "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n",
      head + "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=x\r\n\r\n",
      head + "\r\nMIME-Version: 1.0\r\nContent-Transfer-Encoding: base64\r\n\r\n",
      head,
  };
  for (const std::string& mail : cases) {
    SCOPED_TRACE(mail);
    Fresh();
    const Outcome o = Run(mail);
    EXPECT_EQ(o.action, kScanDeliver);
    EXPECT_TRUE(m_wrapper.quarantined.empty());
    EXPECT_FALSE(m_summary.suspiciousFound);
    EXPECT_TRUE(Alerts().empty());
  }
}

// `n` small text parts and then the attachment, at the top of a mail.
std::string WalkManyParts(int n, const std::string& last) {
  std::vector<std::string> parts(static_cast<size_t>(n), "\r\nx");
  parts.push_back(last);
  return WalkTop(WalkMulti("mixed", "m", parts));
}

// `n` uuencoded files of one byte and then a text.
std::string WalkManySegments(int n, const std::string& last) {
  std::string mail = "From: a@example.net\r\nSubject: segments\r\n\r\n";
  for (int i = 0; i < n; ++i) mail += "begin 644 a.txt\r\n!80``\r\n`\r\nend\r\n";
  return mail + last;
}

// The BinHex text of a.exe whose data fork is "z" and `runs` runs of
// `count` more (the header's CRC is not checked; the resource fork is
// empty).
std::string BinHexRuns(uint32_t runs, uint8_t count = 254) {
  std::string raw = std::string(
                        "\x05"
                        "a.exe\0TEXTttxt\0\0",
                        17) +
                    velmoran::test::BinHexBe32(1 + count * runs) + velmoran::test::BinHexBe32(0) + "ccz";
  for (uint32_t i = 0; i < runs; ++i) raw += std::string("\x90") + static_cast<char>(count + 1);
  return velmoran::test::HqxText(raw + std::string(4, '\0'));
}

// A BinHex block whose runs would expand it past its bound (a megabyte of
// mail to a hundred megabytes) is not decoded: it is never passed as clean
// but kept in the quarantine as content that could not be decoded, and
// leaves the delivered mail.
TEST_F(PartWalk, ABinHexBlockExpandingPastItsBoundIsKeptAndRemoved) {
  const std::string mail = "From: a@example.net\r\nTo: b@example.org\r\nSubject: hqx\r\n\r\nsee the file\r\n" +
                           BinHexRuns(390'000) + "bye\r\n";
  Fresh();
  const Outcome o = Run(mail);
  EXPECT_TRUE(m_summary.suspiciousFound);
  ASSERT_EQ(m_wrapper.quarantined.size(), 1u);
  EXPECT_EQ(m_wrapper.quarantined[0].reason, reason::kSuspicious);
  if (o.action == kScanDeliver) {
    EXPECT_TRUE(o.changed);
    EXPECT_EQ(o.text.find("(This file must be converted"), std::string::npos);
  }
  Alerts();
}

// Blocks decoded when listed are held for the walk up to a bound; past it
// they are decoded again when walked, and scanned all the same.
TEST_F(PartWalk, BinHexBlocksPastTheHeldBytesAreScannedDecoded) {
  std::string mail = "From: a@example.net\r\nTo: b@example.org\r\nSubject: hqx\r\n\r\n" + WalkBinHex(kWalkPayload);
  const std::string block = BinHexRuns(10'000, 6);  // 60,001 bytes of "z" from 27 KB
  const size_t blocks = kHeldBinHexBytes / 60'001 + 10;
  for (size_t i = 0; i < blocks; ++i) mail += "next\r\n" + block;
  mail += "last\r\n" + WalkBinHex(kWalkPayload);
  Fresh();
  const Outcome o = Run(mail);
  EXPECT_EQ(std::count(InProcess::contents.begin(), InProcess::contents.end(), std::string(60'001, 'z')),
            static_cast<std::ptrdiff_t>(blocks));
  EXPECT_EQ(std::count(InProcess::contents.begin(), InProcess::contents.end(), std::string(kWalkPayload)), 2);
  EXPECT_TRUE(o.action == kScanDeliver || o.action == kScanStop);
  EXPECT_EQ(m_wrapper.quarantined.size(), 1u);
  Alerts();
}

// A mail past a parser limit or the walk's part budget: what no part
// reaches cannot be scanned (the scan server does not open mail for the
// sink), so the mail is stopped and kept in the quarantine, also where the
// nesting action would let it pass.
TEST_F(PartWalk, AMailPastAPartLimitIsStoppedAndKept) {
  const int parts = mime::DefaultLimits().parts;
  const std::string exe = WalkAttachment("clam.exe", kWalkPayload);
  // The attached messages use the budget up before the last one is walked.
  const std::string half =
      WalkTop(WalkMulti("mixed", "h", std::vector<std::string>(static_cast<size_t>(parts / 2), "\r\ny")));
  struct Case {
    const char* what;
    std::string mail;
  } cases[] = {
      {"parts past the parser's cap", WalkManyParts(parts + 5, exe)},
      {"attached messages past the walk's budget",
       WalkTop(WalkMulti("mixed", "a",
                         {WalkAttached(WalkTop(WalkMulti("mixed", "b", {WalkText("first"), exe}))), WalkAttached(half),
                          WalkAttached(half), WalkText("last")}))},
      {"uuencoded files past the budget", WalkManySegments(parts + 5, "the rest of the text\r\n")},
  };
  for (int action : {1, 2}) {
    m_settings.actionOnMailsExceededNestLevels = action;
    m_settings.quarantineProblematicMails = action == 1;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (action == 1 ? ", action stop" : ", action pass"));
      Fresh();
      const Outcome o = Run(c.mail);
      EXPECT_TRUE(m_summary.nestingExceeded);
      EXPECT_EQ(o.action, kScanStop);
      EXPECT_EQ(m_wrapper.quarantined.size(), 1u);
      if (!m_wrapper.quarantined.empty()) {
        EXPECT_EQ(m_wrapper.quarantined[0].reason, reason::kSuspicious);
      }
      EXPECT_EQ(Alerts(), std::vector<uint16_t>{321});
    }
  }
}

}  // namespace
}  // namespace velmoran::smtpsink
