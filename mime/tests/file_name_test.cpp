// File names of parts in every form mail writes them: plain, repaired,
// RFC 2231 extended and in sections, with charsets, past the parameter cap,
// and bounded in sections and length.
#include "mime/file_name.h"

#include <string>

#include "mime/body.h"
#include "mime/message.h"
#include "mime/tests/mime_fixture.h"

namespace velmoran::mime::testing {
namespace {

using FileNameTest = MimeTest;

CMfcString NameM(const std::string& s) { return CMfcString(s.data(), static_cast<uint32_t>(s.size())); }

TEST_F(FileNameTest, EveryForm) {
  struct Case {
    const char* what;
    std::string disposition, type, name;
  };
  const Case cases[] = {
      {"plain", "attachment; filename=\"a.exe\"", "", "a.exe"},
      {"extended", "attachment; filename*=UTF-8''evil.exe", "", "evil.exe"},
      {"extended with language", "attachment; filename*=us-ascii'en-us'evil%2Eexe", "", "evil.exe"},
      {"extended without charset quotes", "attachment; filename*=evil%2Eexe", "", "evil.exe"},
      {"sections", "attachment; filename*0=ev; filename*1=\"il.exe\"", "", "evil.exe"},
      {"encoded sections", "attachment; filename*0*=UTF-8''%65vil; filename*1*=%2Eexe", "", "evil.exe"},
      {"sections out of order", "attachment; filename*1=\".exe\"; filename*0=\"evil\"", "", "evil.exe"},
      {"sections up to a gap", "attachment; filename*0=a; filename*2=.exe", "", "a"},
      {"a repeated section counts once", "attachment; filename*0=ev; filename*0=x; filename*1=il.exe", "", "evil.exe"},
      {"extended wins over plain", "attachment; filename=\"harmless.txt\"; filename*=UTF-8''evil.exe", "", "evil.exe"},
      {"latin-1 to UTF-8", "attachment; filename*=iso-8859-1'fr'%E9t%E9.exe", "", "\xc3\xa9t\xc3\xa9.exe"},
      {"UTF-16 to UTF-8", "attachment; filename*=UTF-16LE''e%00v%00.%00e%00x%00e%00", "", "ev.exe"},
      {"bad escape kept", "attachment; filename*=UTF-8''%zz.exe", "", "%zz.exe"},
      {"NUL becomes a dot", "attachment; filename*=UTF-8''a%00b.exe", "", "a.b.exe"},
      {"name of the content type", "", "application/octet-stream; name*=''evil.exe", "evil.exe"},
      {"disposition before type", "attachment; filename=a.txt", "text/plain; name*=''b.exe", "a.txt"},
      {"empty extended falls back", "attachment; filename*=UTF-8''; filename=b.exe", "", "b.exe"},
      // An unquoted plain value ends before the next parameter.
      {"unquoted, then a parameter", "attachment; filename=evil.exe; size=1234", "", "evil.exe"},
      {"unquoted with blanks", "attachment; filename=my file.exe", "", "my file.exe"},
      {"unquoted with a semicolon", "attachment; filename=a;b.exe", "", "a;b.exe"},
      {"name after another parameter", "", "application/x; filename=a; name=evil.exe", "evil.exe"},
      {"none", "inline", "text/plain", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.name, S(AttachmentNameOf(NameM(c.disposition), NameM(c.type)))) << c.what;
    std::string headers;
    if (!c.disposition.empty()) headers += "Content-Disposition: " + c.disposition + "\r\n";
    if (!c.type.empty()) headers += "Content-Type: " + c.type + "\r\n";
    CMfcMessage single(NameM(headers + "\r\nbody"), nullptr);
    EXPECT_EQ(c.name, S(single.AttachmentName())) << c.what;
    CMfcMessage multi(
        NameM("Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n" + headers + "\r\nbody\r\n--B--\r\n"), nullptr);
    CMfcString name;
    CMfcMultipartMessage(&multi).AttachmentName(0, name);
    if (!c.type.empty() || !c.disposition.empty()) {
      EXPECT_EQ(c.name, S(name)) << c.what;
    }
  }
}

// Sections and length are bounded and keep the end of the name; names and
// their sections stay past the parameter cap.
TEST_F(FileNameTest, BoundsAndCaps) {
  std::string sections = "attachment";
  for (int i = 0; i < 500; ++i) sections += "; filename*" + std::to_string(i) + "=a";
  sections += "; filename*500=.exe";
  const std::string many = S(AttachmentNameOf(NameM(sections), CMfcString()));
  EXPECT_EQ(std::string(DefaultLimits().nameSections - 1, 'a') + ".exe", many);

  const std::string longName =
      S(AttachmentNameOf(NameM("attachment; filename*=UTF-8''" + std::string(5000, 'a') + ".exe"), CMfcString()));
  EXPECT_EQ(static_cast<size_t>(DefaultLimits().nameLength), longName.size());
  EXPECT_EQ(".exe", longName.substr(longName.size() - 4));
  // A cut between the bytes of one character starts at the next character.
  MfcLimits small;
  small.nameLength = 6;
  EXPECT_EQ("a.exe", S(AttachmentNameOf(NameM("attachment; filename*=UTF-8''%C3%A9a.exe"), CMfcString(), small)));

  std::string junk;
  for (int i = 0; i < 1200; ++i) junk += "; p" + std::to_string(i) + "=v";
  EXPECT_EQ("evil.exe",
            S(AttachmentNameOf(NameM("attachment" + junk + "; filename*0=evil; filename*1*=%2Eexe"), CMfcString())));
  EXPECT_EQ("evil.exe", S(AttachmentNameOf(CMfcString(), NameM("application/x" + junk + "; name=evil.exe"))));
  EXPECT_EQ("evil.exe", S(AttachmentNameOf(CMfcString(), NameM("application/x" + junk + "; name*=''evil.exe"))));
}

}  // namespace
}  // namespace velmoran::mime::testing
