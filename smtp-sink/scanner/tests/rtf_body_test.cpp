// The RTF body of TNEF messages: the fragment a text becomes, its place in
// the RTF, the body of a TNEF message changed and written back with its
// synchronisation properties, the RTF document of the TNEF warnings, the
// text of a compressed body, and the use count of the messaging library.
#include "smtp-sink/scanner/rtf_body.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mime/rtf_compressed.h"
#include "mime/tests/tnef_build.h"
#include "standins/mapi/mapi.h"
#include "tests/support/temp_root.h"
#include "tests/support/trace/trace_capture.h"

namespace velmoran::smtpsink {
namespace {

namespace tb = mime::testing;

std::string RtfBodyS(const mime::CMfcString& s) { return std::string(s.data(), s.length()); }
mime::CMfcString RtfBodyM(const std::string& s) { return mime::CMfcString(s.data(), static_cast<uint32_t>(s.size())); }

const std::string kStart = "\r\n\\uc0\\pard\\plain\\f0\\fs20 \\par \r\n";
const std::string kHtmlStart =
    "<HTML><HEAD><meta http-equiv=\"Content-Type\" content=\"text/html\"></HEAD>"
    "<BODY><FONT FACE=\"arial\" COLOR=\"#000000\" SIZE=\"3\">";
const std::string kHtmlEnd = "</FONT></BODY></HTML>";

TEST(RtfBody, FragmentsOfATextByBodyKind) {
  struct Case {
    std::u16string text;
    RtfBodyKind kind;
    std::string fragment;  // empty: none built
  };
  const Case cases[] = {
      {u"a\nb", kRtfBodyText, kStart + "\\u97\\par\r\n\\u98\\par\r\n"},
      {u"\u00e9\ufffd", kRtfBodyRtf, kStart + "\\u233\\u-3\\par\r\n"},
      // Carriage returns go; a text ending with a line feed ends with an empty line.
      {u"a\r\n", kRtfBodyRtf, kStart + "\\u97\\par\r\n\\par\r\n"},
      {u"x\ny", kRtfBodyHtml, kStart + kHtmlStart + "\\u120\r\n<br>\\u121\r\n<br>" + kHtmlEnd},
      {u"", kRtfBodyRtf, ""},
  };
  for (const Case& c : cases) {
    mime::CMfcString fragment("untouched");
    EXPECT_EQ(prepare_text_to_insert_into_rtf(c.text, c.kind, fragment), !c.fragment.empty()) << c.fragment;
    EXPECT_EQ(RtfBodyS(fragment), c.fragment.empty() ? "untouched" : c.fragment);
  }
}

TEST(RtfBody, TextGoesBeforeTheLastBrace) {
  struct Case {
    std::string rtf;
    std::u16string text;
    bool placed;
    std::string result;
  };
  const std::string zero(1, '\0');
  const Case cases[] = {
      // What follows the last "}" goes; "}\r\n" and one zero byte end the text.
      {"{\\rtf1 {\\b hi}}\r\n" + zero, u"X", true, "{\\rtf1 {\\b hi}" + kStart + "\\u88\\par\r\n}\r\n" + zero},
      {"{\\rtf1\\fromtext hi}", u"X", true, "{\\rtf1\\fromtext hi" + kStart + "\\u88\\par\r\n}\r\n" + zero},
      {"{\\rtf1\\fromhtml1 hi}", u"X", true,
       "{\\rtf1\\fromhtml1 hi" + kStart + kHtmlStart + "\\u88\r\n<br>" + kHtmlEnd + "}\r\n" + zero},
      // No "}": nothing placed, the zero byte all the same.
      {"{\\rtf1 hi", u"X", false, "{\\rtf1 hi" + zero},
      // No text: nothing at all.
      {"{\\rtf1 hi}", u"", false, "{\\rtf1 hi}"},
  };
  for (const Case& c : cases) {
    mime::CMfcString rtf = RtfBodyM(c.rtf);
    EXPECT_EQ(add_text_to_rtf(rtf, c.text), c.placed) << c.rtf;
    EXPECT_EQ(RtfBodyS(rtf), c.result) << c.rtf;
  }
  EXPECT_EQ(GetRtfBodyKind("{\\rtf1\\fromtext\\fromhtml1}"), kRtfBodyHtml);
}

TEST(RtfBody, DocumentOfAWarningText) {
  const std::string head =
      "{\\rtf1\\ansi\\ansicpg1252\\deff0\\deflang1033{\\fonttbl{\\f0\\fswiss\\fprq2\\fcharset0 Verdana;}}"
      "\\viewkind4\\uc1\\pard\\f0\\fs20 ";
  const std::string tail = "\\par\r\n}" + std::string(2, '\0');
  mime::CMfcString rtf("old");
  const char* built = BuildRtfFromText(u" \n\\{a}\t\r\x01\u00e9\ufffd~", rtf);
  EXPECT_EQ(built, rtf.data());
  EXPECT_EQ(RtfBodyS(rtf), head + " \\par\r\n\\\\\\{a\\}\\u233?\\u-3?~" + tail);
  BuildRtfFromText(nullptr, rtf);
  EXPECT_EQ(RtfBodyS(rtf), head + tail);
}

// A TNEF message with an RTF body (when given), PR_RTF_SYNC_BODY_COUNT
// (when not negative) and one attachment.
std::string TnefMail(const std::string* rtfStream, int64_t syncCount) {
  std::vector<std::string> props = {tb::PropString(mime::kPrSubject, "subject")};
  if (rtfStream != nullptr) props.push_back(tb::PropCounted(mime::kPrRtfCompressed, *rtfStream));
  if (syncCount >= 0) props.push_back(tb::PropU32(mime::kPrRtfSyncBodyCount, static_cast<uint32_t>(syncCount)));
  return tb::Stream(tb::Record(1, mime::kAttMsgProps, tb::PropList(props)) +
                    tb::Attachment("report.txt", "attachment bytes"));
}

std::string Property(mime::CMfcTnefMessage& message, uint32_t tag) {
  mime::CMfcString value;
  message.GetProperty(tag, value);
  return RtfBodyS(value);
}

TEST(RtfBody, TnefBodiesGetTheTextAndTheirSyncProperties) {
  const std::u16string text(30, u'x');
  std::string expectedFragment = kStart;
  for (int i = 0; i < 30; ++i) expectedFragment += "\\u120";
  expectedFragment += "\\par\r\n";
  const std::string zero(1, '\0');
  const std::string body = "{\\rtf1\\ansi\\deff0 Hello}\r\n";
  const std::string compressed = RtfBodyS(mime::PackRtf(RtfBodyM(body), true));
  const std::string stored = RtfBodyS(mime::PackRtf(RtfBodyM(body), false));
  const std::string defaultRtf =
      "{\\rtf1\\ansi\\ansicpg1250\\deff0\\deflang1049{\\fonttbl{\\f0\\fswiss\\fcharset0 Arial;}}"
      "{\\*\\generator Riched20 5.50.99.2010;}\\viewkind4\\uc1\\pard\\f0\\fs20\\lang1033";
  std::string damaged = compressed;
  damaged.back() = static_cast<char>(damaged.back() ^ 0x01);
  const std::string noBrace = RtfBodyS(mime::PackRtf(RtfBodyM("{\\rtf1\\ansi no closing brace here"), true));

  struct Case {
    const char* name;
    const std::string* rtfStream;
    int64_t syncCount;
    bool changed;
    std::string rtf;  // the body written back, decompressed
    bool wasCompressed;
    int64_t newSyncCount;  // -1: absent
  };
  const Case cases[] = {
      {"compressed body", &compressed, 100, true, "{\\rtf1\\ansi\\deff0 Hello" + expectedFragment + "}\r\n" + zero,
       true, 130},
      {"stored body stays stored", &stored, -1, true, "{\\rtf1\\ansi\\deff0 Hello" + expectedFragment + "}\r\n" + zero,
       false, -1},
      {"no body: the default one, compressed", nullptr, 7, true, defaultRtf + expectedFragment + "}\r\n" + zero, true,
       37},
      {"damaged body", &damaged, 100, false, "", true, 100},
      {"no brace", &noBrace, 100, false, "", true, 100},
  };
  for (const Case& c : cases) {
    const std::string mail = TnefMail(c.rtfStream, c.syncCount);
    mime::CMfcTnefMessage message(RtfBodyM(mail), nullptr);
    EXPECT_EQ(AddTextToTnefRtfBody(&message, text), c.changed) << c.name;
    const std::string written = RtfBodyS(message.AsString());
    if (!c.changed) {
      EXPECT_EQ(written, mail) << c.name;
      continue;
    }
    mime::CMfcTnefMessage again(RtfBodyM(written), nullptr);
    ASSERT_FALSE(again.ParseFailed()) << c.name;
    const std::string stream = Property(again, mime::kPrRtfCompressed);
    bool wasCompressed = false;
    EXPECT_EQ(
        RtfBodyS(mime::DecompressRtf(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), wasCompressed)),
        c.rtf)
        << c.name;
    EXPECT_EQ(wasCompressed, c.wasCompressed) << c.name;
    EXPECT_EQ(Property(again, mime::kPrRtfSyncBodyCount),
              c.newSyncCount < 0 ? "" : tb::Le32(static_cast<uint32_t>(c.newSyncCount)))
        << c.name;
    EXPECT_EQ(Property(again, mime::kPrRtfInSync), tb::Le32(0)) << c.name;
    EXPECT_EQ(Property(again, mime::kPrSubject), std::string("subject\0", 8)) << c.name;
    ASSERT_EQ(again.TnefPartCount(), 2) << c.name;
    mime::CMfcString attachment;
    again.PartData(1, attachment);
    EXPECT_EQ(RtfBodyS(attachment), "attachment bytes") << c.name;
  }
  EXPECT_FALSE(AddTextToTnefRtfBody(nullptr, text));
}

TEST(RtfBody, TextOfACompressedBody) {
  std::u16string text;
  ASSERT_TRUE(
      GetANSIBodyFromRTF(mime::PackRtf("{\\rtf1\\ansi\\ansicpg1252 Hello \\'e9t\\u233?\\par world}", true), text));
  EXPECT_NE(text.find(u"Hello \u00e9t\u00e9"), std::u16string::npos);
  EXPECT_NE(text.find(u"world"), std::u16string::npos);
  EXPECT_FALSE(GetANSIBodyFromRTF("not a compressed RTF stream", text));
  EXPECT_TRUE(text.empty());
}

TEST(RtfBody, MessagingLibraryIsInitialisedOnceWhileInUse) {
  velmoran::test::TempRoot root;
  velmoran::test::TraceCapture trace(root.path());
  const uint32_t initialised = mapi::test::Initialisations();
  const uint32_t uninitialised = mapi::test::Uninitialisations();

  // Two overlapping users: one initialisation, one uninitialisation.
  ASSERT_EQ(mapi_initialize(), S_OK);
  ASSERT_EQ(mapi_initialize(), S_OK);
  EXPECT_EQ(trace.Count("MAPI is already initialized, LockCounter = 2\n"), 1u) << trace.Text();
  mapi_cleanup();
  EXPECT_EQ(trace.Count("MAPI is still in use, LockCounter = 1\n"), 1u) << trace.Text();
  EXPECT_EQ(mapi::test::Uninitialisations(), uninitialised);
  mapi_cleanup();
  mapi_cleanup();  // at 0: nothing
  EXPECT_EQ(mapi::test::Initialisations(), initialised + 1);
  EXPECT_EQ(mapi::test::Uninitialisations(), uninitialised + 1);
  EXPECT_EQ(trace.Count("MAPIUninitialize() Succeeded.\n"), 1u) << trace.Text();

  // A failed initialisation leaves the count at 0 and is not cleaned up.
  mapi::test::FailInitialize(E_FAIL);
  EXPECT_EQ(mapi_initialize(), E_FAIL);
  EXPECT_EQ(trace.Count("MAPIInitialize() Failed : 0x80004005\n"), 1u) << trace.Text();
  std::u16string text;
  EXPECT_FALSE(GetANSIBodyFromRTF(mime::PackRtf("{\\rtf1 text}", true), text));
  EXPECT_EQ(trace.Count("mapi_initialize() Failed : 0x80004005\n"), 1u) << trace.Text();
  mapi::test::FailInitialize(0);
  EXPECT_EQ(mapi::test::Uninitialisations(), uninitialised + 1);
  ASSERT_EQ(mapi_initialize(), S_OK);
  EXPECT_EQ(mapi::test::Initialisations(), initialised + 2);
  mapi_cleanup();
  EXPECT_EQ(mapi::test::Uninitialisations(), uninitialised + 2);

  // Concurrent calls leave it uninitialised.
  const mime::CMfcString body = mime::PackRtf("{\\rtf1 concurrent text}", true);
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        std::u16string out;
        if (GetANSIBodyFromRTF(body, out) && out.find(u"concurrent text") != std::u16string::npos) ++found;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(found.load(), 80);
  EXPECT_EQ(mapi::test::Initialisations() - initialised, mapi::test::Uninitialisations() - uninitialised);
}

}  // namespace
}  // namespace velmoran::smtpsink
