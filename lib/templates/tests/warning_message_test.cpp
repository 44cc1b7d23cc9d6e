#include "lib/templates/warning_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "foundation/text/crc32.h"
#include "foundation/text/lang.h"
#include "foundation/text/loaded_texts.h"
#include "tests/support/temp_root.h"

namespace {

struct Object {
  const char* name;
  const char* message;
  const char* action;
  const char* qid;
  uint32_t size;
  uint32_t type;
};

class WarningTemplates : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(initLangSupport());
    ASSERT_TRUE(setUserLanguage(velmoran::oid::kProductArea, "eng"));
    ASSERT_TRUE(NvLoadLocalisedTexts(kServiceTextRanges));
  }
  void TearDown() override { termLangSupport(); }

  static void Fill(WarningMessageInfoList& list, const std::vector<Object>& objects) {
    for (const auto& o : objects) {
      auto info = std::make_unique<WarningMessageInfo>();
      info->set(o.name, o.message, o.action, o.qid, o.size, "scan1", o.type);
      ASSERT_TRUE(list.add(std::move(info)));
    }
  }

  static std::string Expand(std::string text, WarningMessageInfoList& list, uint32_t direction = 0,
                            const char* sender = "alice@example.test", const char* recipient = "bob@example.test",
                            const char* subject = "Quarterly report") {
    EXPECT_TRUE(MakeWarningMessage(text, list, direction, sender, recipient, subject));
    return text;
  }

  velmoran::test::TempRoot m_root;
};

const std::vector<Object> kThree = {
    {"a.exe", "Worm.Long-Name", "removed", "11", 100, velmoran::kFindingInfection},
    {"b.doc", "Worm.Long", "stripped", "12", 3000000000u, velmoran::kFindingSuspicious},
    {"c.zip", "worm.long", "quarantined", "13", 0, velmoran::kFindingGrayware | kWarningDisallowedFlag},
};

TEST_F(WarningTemplates, WholeMessageVariables) {
  WarningMessageInfoList list;
  Fill(list, kThree);
  struct Case {
    const char* tmpl;
    const char* expected;
  } cases[] = {
      {"plain text, nothing to do", "plain text, nothing to do"},
      {"costs $5, $ and $$", "costs $5, $ and $$"},
      {"$subject / $Name-Of-Sender / $NAME-OF-RECIPIENT", "Quarterly report / alice@example.test / bob@example.test"},
      {"$NAMES-OF-INFECTED-FILES", "a.exe, b.doc, c.zip"},
      {"$AFFECTED-FILENAME", "a.exe, b.doc, c.zip"},
      // distinct messages: one contained in an earlier one is left out,
      // a different case counts as different
      {"$NAMES-OF-VIRUSES|$THREAT", "Worm.Long-Name, worm.long|Worm.Long-Name, worm.long"},
      {"$TAKEN-ACTION", "a.exe - removed, b.doc - stripped, c.zip - quarantined"},
      {"$QUARANTINE-FILENAME", "a.exe - 11, b.doc - 12, c.zip - 13"},
      // sizes are signed in a whole message
      {"$AFFECTED-FILESIZE", "a.exe:100, b.doc:-1294967296, c.zip:0"},
      {"$TYPEWRITER", "a.exe:Infection, b.doc:Suspicious, c.zip:GraywareWRITER"},
      {"$DIRECTION", "inbound"},
      {"$PXS-NAME", "Unknown"},
      {"a$REPORT-ENDb", "ab"},
      {"$REPORT-BEGIN[$AFFECTED-FILENAME:$THREAT:$QUARANTINE-ID:$AFFECTED-FILESIZE:$TYPE]$REPORT-END.",
       "[a.exe:Worm.Long-Name:11:100:Infection][b.doc:Worm.Long:12:-1294967296:Suspicious]"
       "[c.zip:worm.long:13:0:Grayware]."},
      // the block ends only at "$REPORT-END" in capitals; in lower case it
      // is a variable worth nothing, and the block runs to the end
      {"$report-begin<$TAKEN-ACTION$report-end>", "<removed><stripped><quarantined>"},
      {"$REPORT-BEGIN$SUBJECT;$REPORT-BEGIN$REPORT-END", "Quarterly report;Quarterly report;Quarterly report;"},
  };
  for (const auto& c : cases) EXPECT_EQ(Expand(c.tmpl, list), c.expected) << c.tmpl;
}

TEST_F(WarningTemplates, DefaultsDirectionAndServerName) {
  WarningMessageInfoList list;
  EXPECT_EQ(Expand("$NAME-OF-SENDER|$NAME-OF-RECIPIENT|$SUBJECT|$PXS-NAME", list, 0, nullptr, nullptr, nullptr),
            "Unknown sender|Unknown recipients|None|Unknown");
  list.setServerName("scan7");
  EXPECT_EQ(Expand("$PXS-NAME", list), "scan7");
  for (uint32_t direction : {1u, 2u, 0xFFFFFFFFu}) EXPECT_EQ(Expand("$DIRECTION", list, direction), "outbound");
  // an empty list: no block, empty lists
  EXPECT_EQ(Expand("<$REPORT-BEGIN x $REPORT-END|$NAMES-OF-VIRUSES|$TYPE>", list), "<||>");
  EXPECT_FALSE(Expand("$ANTI-VIRUS-SERVER", list).empty());
}

// A whole message's sender, recipient and subject are cut as one object's
// are: a notification about a mail with a 100 KB subject gets a subject
// every MTA takes.
TEST_F(WarningTemplates, WholeMessageFieldsAreBounded) {
  WarningMessageInfoList list;
  const std::string huge(100000, 's');
  const std::string wide(300, 'w');
  EXPECT_EQ(Expand("Re: $SUBJECT", list, 0, nullptr, nullptr, huge.c_str()),
            "Re: " + huge.substr(0, kWarningFieldMaxChars));
  EXPECT_EQ(Expand("$NAME-OF-SENDER|$NAME-OF-RECIPIENT", list, 0, wide.c_str(), wide.c_str()),
            wide.substr(0, kWarningFieldMaxChars) + "|" + wide.substr(0, kWarningFieldMaxChars));
}

TEST_F(WarningTemplates, ObjectDefaultsAndListCounters) {
  WarningMessageInfo info;
  info.set(nullptr, nullptr, nullptr, nullptr, 0, nullptr, velmoran::kFindingInfection);
  EXPECT_EQ(info.getFileName(), "Unknown");
  EXPECT_EQ(info.getMessage(), "Unknown");
  EXPECT_EQ(info.getAction(), "Unknown");
  EXPECT_EQ(info.getQuarantineId(), "None");
  EXPECT_EQ(info.getServer(), "");

  WarningMessageInfoList list;
  EXPECT_FALSE(list.add(nullptr));
  Fill(list, kThree);
  Fill(list, {{"d", "Other", "x", "1", 1, velmoran::kFindingInfection}, {"e", "E", "x", "2", 1, 9}});
  EXPECT_EQ(list.getInfections(), 2u);
  EXPECT_EQ(list.getSuspicious(), 1u);
  EXPECT_EQ(list.getGrayware(), 1u);
  EXPECT_EQ(list.getDisallowed(), 1u);
  EXPECT_EQ(list.getLastInfection(), "Other");
  EXPECT_STREQ(GetWarningTypeName(9), "Unknown");
  EXPECT_STREQ(GetWarningTypeName(velmoran::kFindingDisallowed | kWarningDisallowedFlag), "Disallowed");
  list.clear();
  EXPECT_EQ(list.size(), 0u);
}

// Splits a text made by MakeWarningMessageWithInfo into what the checksum
// covers and the checksum it states.
void SplitChecksum(const std::string& text, std::string& covered, uint32_t& stated) {
  size_t at = text.rfind("CheckSum=");
  ASSERT_NE(at, std::string::npos);
  covered = text.substr(0, at);
  ASSERT_EQ(text.substr(text.size() - 2), "\r\n");
  stated = static_cast<uint32_t>(std::stoul(text.substr(at + 9, text.size() - 2 - at - 9)));
}

TEST_F(WarningTemplates, OneObjectWithTrailerAndChecksum) {
  WarningMessageInfo info;
  info.set("invoice.pdf.exe", "Trojan.X", "deleted", "4711", 3000000000u, "scan1", velmoran::kFindingInfection);
  std::string text;
  ASSERT_TRUE(MakeWarningMessageWithInfo("File $AFFECTED-FILENAME ($AFFECTED-FILESIZE)\nby $PXS-NAME\r\n"
                                         "$TAKEN-ACTION$DIRECTION$REPORT-BEGIN.",
                                         text, info, "s@x.test", nullptr, nullptr, 0xFFFFFFFFu));
  const std::string body =
      "File invoice.pdf.exe (3000000000)\r\nby scan1\r\ninvoice.pdf.exe - deleted."
      "\r\nOriginalFileName=invoice.pdf.exe\r\nOriginalFileSize=3000000000\r\nType=Infection"
      "\r\nMessage=Trojan.X\r\nServer=scan1\r\nQuarantineID=4711\r\nCreator=-1\r\n";
  EXPECT_EQ(text, body + "CheckSum=" + std::to_string(NvCrc32Update(body.data(), body.size(), 0)) + "\r\n");

  // Any change to the template gives a checksum a reader recomputes.
  for (const char* tmpl : {"", "x", "y", "$SUBJECT $NAME-OF-RECIPIENT", "caf\xC3\xA9\n\n"}) {
    ASSERT_TRUE(MakeWarningMessageWithInfo(tmpl, text, info, nullptr, nullptr, "S", 7));
    std::string covered;
    uint32_t stated = 0;
    SplitChecksum(text, covered, stated);
    EXPECT_EQ(NvCrc32Update(covered.data(), covered.size(), 0), stated) << tmpl;
  }
}

TEST_F(WarningTemplates, OneObjectBounds) {
  WarningMessageInfo zero;
  zero.set("f", "m", "a", "1", 0, nullptr, 2);
  std::string text;
  ASSERT_TRUE(MakeWarningMessageWithInfo("$AFFECTED-FILESIZE", text, zero, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(text.rfind("None\r\nOriginalFileName=f\r\nOriginalFileSize=None\r\n", 0), 0u) << text;

  // sender, recipient and subject cut to 256 characters (here two bytes each)
  std::string longName;
  for (int i = 0; i < 300; ++i) longName += "\xC3\xA9";
  ASSERT_TRUE(MakeWarningMessageWithInfo("$NAME-OF-SENDER|$SUBJECT|$NAME-OF-RECIPIENT", text, zero,
                                         longName.c_str(), nullptr, longName.c_str(), 0));
  std::string cut = longName.substr(0, 512);
  EXPECT_EQ(text.substr(0, text.find("\r\n")), cut + "|" + cut + "|Unknown recipients");

  // the expansion is cut to 8192 characters and "..."
  ASSERT_TRUE(MakeWarningMessageWithInfo(std::string(9000, 'x'), text, zero, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(text.find("\r\n"), 8195u);
  EXPECT_EQ(text.substr(8189, 6), "xxx...");

  // text that is not UTF-8 gives an empty output without a checksum line
  ASSERT_TRUE(MakeWarningMessageWithInfo("bad \xFF byte", text, zero, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(text, "");
}

TEST(TruncateWithEllipsis, Cases) {
  struct Case {
    const char* source;
    size_t maximum;
    const char* expected;
  } cases[] = {
      {nullptr, 5, ""}, {"abc", 0, ""}, {"abc", 5, "abc"}, {"abc", 3, "abc"},
      {"abcdef", 3, "abc..."}, {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9..."},
  };
  for (const auto& c : cases) {
    std::string text = "old";
    TruncateWithEllipsis(text, c.source, c.maximum);
    EXPECT_EQ(text, c.expected);
  }
}

}  // namespace
