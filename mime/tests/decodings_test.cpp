// What readers make of a body where they differ (other decodings), and the
// mails a file holds (mbox, opaque-signed S/MIME): known shapes and what
// must not come out of them.
#include "mime/decodings.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mime/codec.h"
#include "mime/enclosed.h"
#include "mime/mechanism.h"
#include "mime/message.h"
#include "mime/tests/mime_fixture.h"
#include "tests/support/mail_shapes.h"
#include "tests/support/run_program.h"

namespace velmoran::mime {
namespace {

using testing::MimeTest;
using testing::S;
using velmoran::test::shapes::Base64;
using velmoran::test::shapes::Mfc;
using velmoran::test::shapes::QpEveryByte;
using velmoran::test::shapes::SignedData;

// Binary bytes with line ends, NULs and 8-bit bytes.
const std::string kFile = std::string("MZ\x90\0\x03\r\n\n\xff", 9) + "the file itself, long enough for several lines " +
                          std::string(120, '\xc0') + "\r\n";

class Decodings : public MimeTest {};

TEST_F(Decodings, Base64LinesPassOverLinesThatAreNoBase64) {
  struct Case {
    const char* what;
    std::string text;
    int32_t skipped;
  } cases[] = {
      {"clean", Base64(kFile), 0},
      {"a junk first line", "this line is no base64!\r\n" + Base64(kFile), 1},
      {"a first line of letters, no multiple of four", "junkjunkx\r\n" + Base64(kFile), 1},
      {"junk lines between, LF line ends", "junk!\n" + Base64(kFile).insert(78, "-- cut here --\r\n"), 2},
      {"blank lines and blanks around lines", "\r\n  " + Base64(kFile) + "\r\n\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CMfcString out;
    EXPECT_EQ(DecodeBase64Lines(Mfc(c.text), out).code, c.skipped);
    EXPECT_EQ(CheckBase64Lines(Mfc(c.text)).code, c.skipped);
    EXPECT_EQ(S(out), kFile);
  }
  // A short last line is kept; the same line before another is not.
  CMfcString out;
  EXPECT_EQ(DecodeBase64Lines(Mfc("YWJj\r\nYQ"), out).code, 0);
  EXPECT_EQ(S(out), "abca");
  EXPECT_EQ(DecodeBase64Lines(Mfc("YQ\r\nYWJj"), out).code, 1);
  EXPECT_EQ(S(out), "abc");
}

TEST_F(Decodings, OtherDecodingsAreWhatLenientReadersDecode) {
  struct Case {
    const char* what;
    std::string encoding;
    std::string body;
    bool text;
    bool holdsFile;  // one decoding is the file
    size_t count;
  } cases[] = {
      {"base64", "base64", Base64(kFile), false, false, 0},
      {"base64 with a junk first line", "base64", "no base64 here!\r\n" + Base64(kFile), false, true, 1},
      {"unknown name, base64", "bas64", Base64(kFile), false, true, 1},
      {"base64 with a parameter", "base64; x=1", Base64(kFile), false, true, 1},
      {"unknown name, base64 with a junk first line", "x-base64", "junk!\r\n" + Base64(kFile), false, true, 2},
      {"unknown name, quoted-printable", "x-qp", QpEveryByte(kFile, true, true), false, true, 1},
      {"unknown name, quoted-printable text", "qp", QpEveryByte(kFile, false, false), true, true, 1},
      {"unknown name, prose", "x-unknown", "Dear Ann,\r\nthe minutes are attached.\r\nBob\r\n", true, false, 0},
      {"quoted-printable", "quoted-printable", QpEveryByte(kFile, false, false), false, false, 0},
      {"7bit", "7bit", "plain text\r\n", true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CMfcString body = Mfc(c.body);
    const std::vector<CMfcString> decodings = OtherDecodings(body, MechanismCode(Mfc(c.encoding)), c.text);
    EXPECT_EQ(decodings.size(), c.count);
    EXPECT_EQ(std::any_of(decodings.begin(), decodings.end(), [](const CMfcString& d) { return S(d) == kFile; }),
              c.holdsFile);
    for (const CMfcString& d : decodings) EXPECT_FALSE(d == body);
  }
  // The entity form reads the part's own fields.
  const std::string part =
      "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: b64\r\n\r\n" + Base64(kFile);
  MfcMessageHolder entity(CMfcMessage::Create(Mfc(part), nullptr));
  ASSERT_TRUE(entity);
  const std::vector<CMfcString> decodings = OtherDecodings(*entity.Get());
  ASSERT_EQ(decodings.size(), 1u);
  EXPECT_EQ(S(decodings[0]), kFile);
}

TEST_F(Decodings, MboxMailsSplitAtFromLinesAfterAnEmptyLine) {
  const std::string from = "From bob@example.net Mon Dec 14 12:00:00 2026\r\n";
  const std::string one = "Subject: one\r\n\r\nhello\r\nFrom the start of a line, no mail\r\n";
  const std::string two = "Subject: two\r\n\r\nbody two\r\n";
  std::vector<CMfcString> mails;
  ASSERT_TRUE(MboxMails(Mfc(from + one + "\r\n" + from + two), mails, 10));
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(S(mails[0]), one + "\r\n");
  EXPECT_EQ(S(mails[1]), two);
  // LF line ends; a lone mail.
  ASSERT_TRUE(MboxMails(Mfc("From x\nSubject: a\n\nb\n\nFrom y\nSubject: c\n"), mails, 10));
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(S(mails[1]), "Subject: c\n");
  ASSERT_TRUE(MboxMails(Mfc(from + two), mails, 10));
  EXPECT_EQ(mails.size(), 1u);
  // No mbox; more mails than asked for.
  EXPECT_FALSE(MboxMails(Mfc(two), mails, 10));
  EXPECT_FALSE(MboxMails(Mfc(from + one + "\r\n" + from + two + "\r\n" + from + two), mails, 2));
}

TEST_F(Decodings, SignedDataGivesItsContentInDerAndBer) {
  const std::string content = "MIME-Version: 1.0\r\n\r\n" + std::string(350, 'x');
  for (bool indefinite : {false, true}) {
    SCOPED_TRACE(indefinite ? "BER" : "DER");
    const std::string der = SignedData(content, indefinite);
    CMfcString out;
    ASSERT_TRUE(SignedDataContent(Mfc(der), out));
    EXPECT_EQ(S(out), content);
    // Cut before the content's end, it gives nothing.
    for (size_t cut : {size_t{1}, size_t{12}, der.size() / 2, der.rfind('x')}) {
      EXPECT_FALSE(SignedDataContent(Mfc(der.substr(0, cut)), out)) << cut;
      EXPECT_TRUE(out.empty());
    }
  }
  using velmoran::test::shapes::Ber;
  CMfcString out;
  // Another content type (enveloped data); a detached signature.
  const std::string signedOid("\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02", 9);
  std::string enveloped = SignedData(content, false);
  enveloped[enveloped.find(signedOid) + 8] = '\x03';
  EXPECT_FALSE(SignedDataContent(Mfc(enveloped), out));
  const std::string detached = Ber(
      0x30, Ber(0x06, signedOid) +
                Ber(0xA0, Ber(0x30, Ber(0x02, "\x01") + Ber(0x31, "") +
                                        Ber(0x30, Ber(0x06, std::string("\x2A\x86\x48\x86\xF7\x0D\x01\x07\x01", 9))) +
                                        Ber(0x31, ""))));
  EXPECT_FALSE(SignedDataContent(Mfc(detached), out));
  // Constructed octet strings nested past the depth bound.
  std::string nested = Ber(0x04, "deep");
  for (int i = 0; i < 40; ++i) nested = Ber(0x24, nested, true);
  std::string deep = SignedData("x", true);
  const std::string piece = Ber(0x24, Ber(0x04, "x"), true);
  deep.replace(deep.find(piece), piece.size(), nested);
  EXPECT_FALSE(SignedDataContent(Mfc(deep), out));
}

// Signatures openssl makes, DER (smime) and streamed BER (cms -stream),
// give the signed entity back byte for byte.
TEST_F(Decodings, OpenSslSignaturesGiveTheSignedEntity) {
  namespace fs = std::filesystem;
  if (!fs::exists("/usr/bin/openssl")) GTEST_SKIP() << "openssl is not installed";
  const fs::path dir = m_root.path() / "smime";
  fs::create_directories(dir);
  const std::string entity =
      "Content-Type: application/octet-stream; name=\"a.bin\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
      Base64(kFile);
  std::ofstream(dir / "in.eml", std::ios::binary) << entity;
  std::string output;
  ASSERT_EQ(velmoran::test::RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "k.pem",
                                        "-out", "c.pem", "-subj", "/CN=velmoran", "-days", "1"},
                                       dir, &output),
            0)
      << output;
  const std::vector<std::string> sign = {"-nodetach", "-binary", "-in",   "in.eml",   "-signer",
                                         "c.pem",     "-inkey",  "k.pem", "-outform", "DER"};
  for (const char* form : {"smime", "cms"}) {
    SCOPED_TRACE(form);
    std::vector<std::string> argv = {"openssl", form, "-sign", "-out", "signed.p7m"};
    argv.insert(argv.end(), sign.begin(), sign.end());
    if (std::string(form) == "cms") argv.push_back("-stream");
    ASSERT_EQ(velmoran::test::RunProgram(argv, dir, &output), 0) << output;
    std::ostringstream bytes;
    bytes << std::ifstream(dir / "signed.p7m", std::ios::binary).rdbuf();
    CMfcString content;
    ASSERT_TRUE(SignedDataContent(Mfc(bytes.str()), content));
    EXPECT_EQ(S(content), entity);
  }
}

TEST_F(Decodings, AnOpaqueSignedEntityCarriesItsMimeEntity) {
  const std::string inner = "Content-Type: text/plain\r\n\r\nsigned text";
  const auto entity = [&](const std::string& type) {
    return "Content-Type: " + type + "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64(SignedData(inner, true));
  };
  struct Case {
    std::string type;
    bool opens;
  } cases[] = {
      {"application/pkcs7-mime; smime-type=signed-data; name=smime.p7m", true},
      {"application/x-pkcs7-mime", true},
      {"application/pkcs7-mime; smime-type=enveloped-data", false},
      {"application/octet-stream", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    MfcMessageHolder message(CMfcMessage::Create(Mfc(entity(c.type)), nullptr));
    ASSERT_TRUE(message);
    CMfcString text;
    EXPECT_EQ(SignedEntity(*message.Get(), text), c.opens);
    EXPECT_EQ(S(text), c.opens ? inner : "");
  }
}

}  // namespace
}  // namespace velmoran::mime
