// What other mail software reads in our warnings: the MIME warning through
// Python's email package and GMime 3, the TNEF warning's winmail.dat through
// ytnef and tnef. A reader that is not installed is skipped.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mime/codec.h"
#include "mime/ops/message_ops.h"
#include "smtp-sink/scanner/warning_message.h"
#include "tests/support/temp_folder.h"

namespace velmoran::smtpsink {
namespace {

std::string S(const mime::CMfcString& s) { return std::string(s.data(), s.length()); }
mime::CMfcString M(const std::string& s) { return mime::CMfcString(s.data(), static_cast<uint32_t>(s.size())); }

// The standard output of a shell command (its error output dropped).
std::string Output(const std::string& command) {
  std::string text;
  FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return text;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  pclose(p);
  return text;
}

bool Installed(const std::string& probe) { return std::system((probe + " >/dev/null 2>&1").c_str()) == 0; }

void Write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string Hex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

const std::string kWarnedMail =
    "Date: Tue, 5 Mar 2024 09:07:02 +0100\r\n"
    "Message-ID: <warned-1@example.test>\r\n"
    "To: bob@example.test\r\n"
    "Subject: Quarterly report\r\n"
    "From: alice@example.test\r\n"
    "\r\n"
    "The report.\r\n";

TEST(WarningInterop, MimeWarningReadsAlikeInPythonAndGMime) {
  std::vector<std::string> readers;
  if (Installed("python3 -c 'import email'")) readers.push_back(std::string("python3 ") + WARNING_PY_CHECK);
#ifdef WARNING_GMIME_CHECK
  readers.push_back(WARNING_GMIME_CHECK);
#endif
  if (readers.empty()) GTEST_SKIP() << "neither Python's email package nor GMime";
  struct Case {
    std::string from;
    std::string subject;
    std::string readFrom;
    std::string readSubject;
  };
  const Case cases[] = {
      {"Pr\xC3\xBC"
       "fer <p@example.test>",
       "Virus gefunden: Gr\xC3\xBC\xC3\x9F"
       "e",
       "Pr\xC3\xBC"
       "fer <p@example.test>",
       "Virus gefunden: Gr\xC3\xBC\xC3\x9F"
       "e"},
      {"p@example.test", "x\r\nBcc: victim@evil.test", "p@example.test", "xBcc: victim@evil.test"},
  };
  const std::string body = "Ein Virus wurde gefunden \xE2\x80\x93 entfernt.\nZweite Zeile.";
  test::TempFolder folder("warning-interop");
  mime::MfcMessageHolder warned(mime::NewMessage(M(kWarnedMail)));
  for (const Case& c : cases) {
    mime::MfcMessageHolder warning(CreateMimeWarn({c.from, c.subject, body, warned.Get()}));
    ASSERT_TRUE(warning);
    const std::filesystem::path file = folder.path() / "warning.eml";
    Write(file, S(warning->AsString()));
    for (const std::string& reader : readers) {
      const std::string expected =
          "headers:mime-version,message-id,to,date,from,subject\n"
          "from:" +
          c.readFrom + "\nsubject:" + c.readSubject + "\ntext:" + Hex(body) + "\ninner-subject:Quarterly report\n";
      EXPECT_EQ(Output(reader + " '" + file.string() + "'"), expected) << reader;
    }
  }
}

// A mail that came with a winmail.dat part.
std::string TnefMail() {
  // Subject, sender and one file attachment in a TNEF stream of our own.
  mime::CMfcTnefMessage tnef;
  tnef.SetKey(0x2A2A);
  const std::string subject("Quarterly report", 17);
  tnef.SetProperty(mime::kPrSubject, subject.data(), static_cast<uint32_t>(subject.size()));
  const std::string sender("alice@example.test", 19);
  tnef.SetProperty(mime::kPrSenderEmailAddress, sender.data(), static_cast<uint32_t>(sender.size()));
  mime::CMfcString encoded;
  mime::EncodeBase64(tnef.AsString(), encoded);
  return "To: bob@example.test\r\n"
         "Subject: Quarterly report\r\n"
         "x-ms-tnef-correlator: <abc@example.test>\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: application/ms-tnef; name=\"winmail.dat\"\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "\r\n" +
         S(encoded);
}

TEST(WarningInterop, TnefWarningReadsInYtnefAndTnef) {
  const bool ytnef = Installed("command -v ytnef"), tnef = Installed("command -v tnef");
  if (!ytnef && !tnef) GTEST_SKIP() << "neither ytnef nor tnef";
  test::TempFolder folder("warning-interop");
  mime::MfcMessageHolder warned(mime::NewMessage(M(TnefMail())));
  mime::MfcMessageHolder warning(
      CreateTnefWarn({"postmaster@example.test", "Virus found", "A virus was removed.", warned.Get(), -1}));
  ASSERT_TRUE(warning);
  mime::CMfcString stream;
  ASSERT_TRUE(mime::ExtractAttachmentToString(warning.Get(), 0, stream));
  const std::filesystem::path file = folder.path() / "winmail.dat";
  Write(file, S(stream));
  const std::string quoted = "'" + file.string() + "'";
  // ytnef's command prints nothing but its errors (and saves neither an
  // embedded message nor an RTF body of this layout): it must find none.
  if (ytnef) {
    EXPECT_EQ(Output("ytnef " + quoted), "");
  }
  if (tnef) {
    EXPECT_EQ(Output("tnef --list -f " + quoted), "Quarterly report\t|\tQuarterly report\n");
    // The body as RTF, and the embedded message saved under its subject.
    const std::filesystem::path out = folder.path() / "out";
    std::filesystem::create_directory(out);
    Output("tnef --save-body=body --body-pref=R -C '" + out.string() + "' -f " + quoted);
    std::ifstream rtf(out / "body.rtf", std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(rtf)), std::istreambuf_iterator<char>());
    EXPECT_EQ(body.rfind("{\\rtf1", 0), 0u) << body;
    EXPECT_NE(body.find("A virus was removed."), std::string::npos) << body;
    std::ifstream object(out / "Quarterly report", std::ios::binary);
    const std::string saved((std::istreambuf_iterator<char>(object)), std::istreambuf_iterator<char>());
    ASSERT_GT(saved.size(), 16u);
    // The object's bytes after its interface id are the warned TNEF message.
    Write(folder.path() / "inner.dat", saved.substr(16));
    const std::string inner = Output("tnef --debug --list -f '" + (folder.path() / "inner.dat").string() + "'");
    EXPECT_NE(inner.find("MAPI_SUBJECT <0037> [type: MAPI string <001e>] [num_values = 1] = \n\t#0 [len: 17] = "
                         "'Quarterly report'"),
              std::string::npos)
        << inner;
    EXPECT_NE(inner.find("MAPI_MSG_STATUS <0e17> [type: MAPI integer (signed 32 bits) <0003>] [num_values = 1] = "
                         "\n\t#0 [len: 4] = 1"),
              std::string::npos);
    if (ytnef) {
      const std::string innerFile = (folder.path() / "inner.dat").string();
      EXPECT_EQ(Output("ytnef '" + innerFile + "'"), "");
    }
  }
}

}  // namespace
}  // namespace velmoran::smtpsink
