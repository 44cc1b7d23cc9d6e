// Golden bytes of every SCIP message at every version, the header limits,
// and decoding of invalid and truncated messages.
#include "lib/scan/protocol/scip_messages.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/temp_root.h"

namespace nvavsd::scip {
namespace {

std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// "VVVV" in a golden text stands for the row's version.
std::vector<uint8_t> Golden(std::string text, uint16_t version) {
  char v[5];
  snprintf(v, sizeof(v), "%04X", version);
  for (size_t at; (at = text.find("VVVV")) != std::string::npos;) text.replace(at, 4, v);
  return Hex(text);
}

class ScipMessages : public ::testing::Test {
 protected:
  velmoran::test::TempRoot m_root;
};

// With the header length patched to the cut, every cut shorter than minLength
// must fail as truncated and the full message must decode.
template <typename M>
void ExpectTruncationsFail(const std::vector<uint8_t>& golden, size_t minLength) {
  for (size_t cut = kHeaderSize; cut < golden.size(); ++cut) {
    std::vector<uint8_t> shorter(golden.begin(), golden.begin() + cut);
    Header h = DecodeHeader(shorter.data());
    h.length = static_cast<uint32_t>(cut);
    EncodeHeader(h, shorter.data());
    M m;
    DecodeStatus expected = cut < minLength ? DecodeStatus::Truncated : DecodeStatus::Ok;
    EXPECT_EQ(Decode(shorter, m), expected) << "cut at " << cut;
  }
}

const std::vector<uint16_t> kAllVersions = {0x100, 0x101, 0x102, 0x103, 0x104, 0x105, 0x106};

TEST_F(ScipMessages, InteractionRequestEveryVersion) {
  InteractionRequest m;
  m.clientType = 2;
  m.name = "sink";
  m.defaultOptions = "--a";
  m.localMode = 2;
  for (uint16_t v : kAllVersions) {
    SCOPED_TRACE(v);
    m.version = v;
    std::vector<uint8_t> golden =
        v < 0x103 ? Golden("00000010 VVVV 0000 0002 0004 73696E6B", v)
                  : Golden("00000019 VVVV 0000 0002 0004 73696E6B 00000003 2D2D61 0002", v);
    EXPECT_EQ(Encode(m), golden);
    InteractionRequest d;
    ASSERT_EQ(Decode(golden, d), DecodeStatus::Ok);
    EXPECT_EQ(d.version, v);
    EXPECT_EQ(d.clientType, 2);
    EXPECT_EQ(d.name, "sink");
    EXPECT_EQ(d.defaultOptions, v < 0x103 ? "" : "--a");
    EXPECT_EQ(d.localMode, v < 0x103 ? 0 : 2);
    ExpectTruncationsFail<InteractionRequest>(golden, golden.size());
  }
}

TEST_F(ScipMessages, ValidationRequestEveryVersion) {
  ValidationRequest m;
  m.clientId = 0x0102;
  m.transactionId = 0x0A0B0C0D;
  m.direction = 1;
  m.scanType = 1;
  m.returnMode = 2;
  m.objectName = "f";
  m.contentType = 3;
  m.source = "s";
  m.destination = "d";
  m.quarantine = 2;
  m.options = "x";
  for (uint16_t v : kAllVersions) {
    SCOPED_TRACE(v);
    m.version = v;
    const char* text = v == 0x100   ? "00000017 VVVV 0002 0102 0A0B0C0D 0001 0001 0002 0001 66"
                       : v == 0x101 ? "0000001F VVVV 0002 0102 0A0B0C0D 0001 0001 0002 0001 66"
                                      " 0003 0001 73 0001 64"
                                    : "00000026 VVVV 0002 0102 0A0B0C0D 0001 0001 0002 0001 66"
                                      " 0003 0001 73 0001 64 0002 00000001 78";
    std::vector<uint8_t> golden = Golden(text, v);
    EXPECT_EQ(Encode(m), golden);
    ValidationRequest d;
    ASSERT_EQ(Decode(golden, d), DecodeStatus::Ok);
    EXPECT_EQ(d.clientId, 0x0102);
    EXPECT_EQ(d.transactionId, 0x0A0B0C0Du);
    EXPECT_EQ(d.direction, 1);
    EXPECT_EQ(d.scanType, 1);
    EXPECT_EQ(d.returnMode, 2);
    EXPECT_EQ(d.objectName, "f");
    EXPECT_EQ(d.contentType, v >= 0x101 ? 3 : 0);
    EXPECT_EQ(d.source, v >= 0x101 ? "s" : "");
    EXPECT_EQ(d.destination, v >= 0x101 ? "d" : "");
    EXPECT_EQ(d.quarantine, v >= 0x102 ? 2 : 0);
    EXPECT_EQ(d.options, v >= 0x102 ? "x" : "");
    ExpectTruncationsFail<ValidationRequest>(golden, golden.size());
  }
}

TEST_F(ScipMessages, InteractionResponseEveryVersion) {
  InteractionResponse m;
  m.clientId = 0x0100;
  m.configText = "ab";
  m.localMode = 1;
  for (uint16_t v : kAllVersions) {
    SCOPED_TRACE(v);
    m.version = v;
    // The granted local mode is written only from 0x103.
    std::vector<uint8_t> golden = Golden(v < 0x103 ? "00000013 VVVV 0001 0100 0000 0003 616200 0000"
                                                   : "00000013 VVVV 0001 0100 0000 0003 616200 0001",
                                         v);
    EXPECT_EQ(Encode(m), golden);
    InteractionResponse d;
    ASSERT_EQ(Decode(golden, d), DecodeStatus::Ok);
    EXPECT_EQ(d.configText, "ab");
    EXPECT_EQ(d.localMode, v < 0x103 ? 0 : 1);
    ExpectTruncationsFail<InteractionResponse>(golden, golden.size());
  }
}

TEST_F(ScipMessages, EmptyConfigurationTextGivesSixteenBytes) {
  InteractionResponse m;
  m.version = kInitialVersion;
  m.clientId = 0x0100;
  m.status = kInteractionUnsupportedVersion;
  EXPECT_EQ(Encode(m), Hex("00000010 0101 0001 0100 0001 0000 0000"));
}

// Messages whose layout is the same at every version.
struct FixedRow {
  const char* name;
  const char* golden;
  std::function<std::vector<uint8_t>(uint16_t)> encode;
  std::function<DecodeStatus(const std::vector<uint8_t>&)> decode;
  size_t nulAfterFields;  // 1 when a trailing NUL lies outside every field
};

TEST_F(ScipMessages, FixedLayoutMessagesEveryVersion) {
  const std::vector<FixedRow> rows = {
      {"ValidationResponse",
       // 127.0.0.1:0x1234 and 10.1.2.3:0x5678 go low byte first.
       "0000001C VVVV 0003 0100 01020304 0000 0100007F 3412 0302010A 7856",
       [](uint16_t v) {
         ValidationResponse m;
         m.version = v;
         m.clientId = 0x0100;
         m.transactionId = 0x01020304;
         m.inputAddress = 0x7F000001;
         m.inputPort = 0x1234;
         m.outputAddress = 0x0A010203;
         m.outputPort = 0x5678;
         return Encode(m);
       },
       [](const std::vector<uint8_t>& b) {
         ValidationResponse d;
         DecodeStatus s = Decode(b, d);
         if (s == DecodeStatus::Ok) {
           EXPECT_EQ(d.inputAddress, 0x7F000001u);
           EXPECT_EQ(d.inputPort, 0x1234);
           EXPECT_EQ(d.outputAddress, 0x0A010203u);
           EXPECT_EQ(d.outputPort, 0x5678);
           EXPECT_EQ(d.transactionId, 0x01020304u);
         }
         return s;
       },
       0},
      {"DropRequest", "0000000E VVVV 0004 0100 01020304",
       [](uint16_t v) {
         DropRequest m;
         m.version = v;
         m.clientId = 0x0100;
         m.transactionId = 0x01020304;
         return Encode(m);
       },
       [](const std::vector<uint8_t>& b) {
         DropRequest d;
         DecodeStatus s = Decode(b, d);
         if (s == DecodeStatus::Ok) {
           EXPECT_EQ(d.transactionId, 0x01020304u);
         }
         return s;
       },
       0},
      {"ValidationResult", "00000018 VVVV 0005 0100 01020304 0001 0006 436C65616E00",
       [](uint16_t v) {
         ValidationResult m;
         m.version = v;
         m.clientId = 0x0100;
         m.transactionId = 0x01020304;
         m.result = SRC_INFECTED;
         m.statusText = "Clean";
         return Encode(m);
       },
       [](const std::vector<uint8_t>& b) {
         ValidationResult d;
         DecodeStatus s = Decode(b, d);
         if (s == DecodeStatus::Ok) {
           EXPECT_EQ(d.result, SRC_INFECTED);
           EXPECT_EQ(d.statusText, "Clean");
         }
         return s;
       },
       0},
      {"ContextChangeNotification", "00000015 VVVV 0006 0100 00000000 00000003 616200",
       [](uint16_t v) {
         ContextChangeNotification m;
         m.version = v;
         m.clientId = 0x0100;
         m.configText = "ab";
         return Encode(m);
       },
       [](const std::vector<uint8_t>& b) {
         ContextChangeNotification d;
         DecodeStatus s = Decode(b, d);
         if (s == DecodeStatus::Ok) {
           EXPECT_EQ(d.configText, "ab");
         }
         return s;
       },
       0},
      {"LocalMessage", "0000001B VVVV 0064 0100 01020304 0001 00001000 00000002 6D31 00",
       [](uint16_t v) {
         LocalMessage m;
         m.version = v;
         m.clientId = 0x0100;
         m.transactionId = 0x01020304;
         m.kind = kLocalKindSharedMemory;
         m.dataSize = 0x1000;
         m.name = "m1";
         return Encode(m);
       },
       [](const std::vector<uint8_t>& b) {
         LocalMessage d;
         DecodeStatus s = Decode(b, d);
         if (s == DecodeStatus::Ok) {
           EXPECT_EQ(d.kind, kLocalKindSharedMemory);
           EXPECT_EQ(d.dataSize, 0x1000u);
           EXPECT_EQ(d.name, "m1");
         }
         return s;
       },
       1},
  };
  for (const FixedRow& row : rows) {
    for (uint16_t v : kAllVersions) {
      SCOPED_TRACE(std::string(row.name) + " version " + std::to_string(v));
      std::vector<uint8_t> golden = Golden(row.golden, v);
      EXPECT_EQ(row.encode(v), golden);
      EXPECT_EQ(row.decode(golden), DecodeStatus::Ok);
      for (size_t cut = kHeaderSize; cut < golden.size(); ++cut) {
        std::vector<uint8_t> shorter(golden.begin(), golden.begin() + cut);
        Header h = DecodeHeader(shorter.data());
        h.length = static_cast<uint32_t>(cut);
        EncodeHeader(h, shorter.data());
        DecodeStatus expected =
            cut < golden.size() - row.nulAfterFields ? DecodeStatus::Truncated : DecodeStatus::Ok;
        EXPECT_EQ(row.decode(shorter), expected) << "cut at " << cut;
      }
    }
  }
}

TEST_F(ScipMessages, RequestHeaderLimits) {
  struct Row {
    uint32_t length;
    uint16_t id;
    HeaderCheck expected;
  };
  const Row rows[] = {
      {7, 0, HeaderCheck::BadLength},          {8, 0, HeaderCheck::Ok},
      {163835, 2, HeaderCheck::Ok},            {163836, 2, HeaderCheck::BadLength},
      {0, 0, HeaderCheck::BadLength},          {0xFFFFFFFF, 0, HeaderCheck::BadLength},
      {0x80000000, 0, HeaderCheck::BadLength}, {14, 4, HeaderCheck::Ok},
      {30, 100, HeaderCheck::Ok},              {16, 1, HeaderCheck::BadId},
      {28, 3, HeaderCheck::BadId},             {20, 5, HeaderCheck::BadId},
      {20, 6, HeaderCheck::BadId},             {20, 7, HeaderCheck::BadId},
      {20, 99, HeaderCheck::BadId},            {20, 0xFFFF, HeaderCheck::BadId},
  };
  for (const Row& r : rows) {
    uint8_t bytes[8];
    EncodeHeader(Header{r.length, 0x106, r.id}, bytes);
    Header h = DecodeHeader(bytes);
    EXPECT_EQ(h.length, r.length);
    EXPECT_EQ(h.id, r.id);
    EXPECT_EQ(CheckRequestHeader(h), r.expected) << r.length << " id " << r.id;
  }
  // The version is not part of the header check.
  EXPECT_EQ(CheckRequestHeader(Header{8, 0x0FF, 0}), HeaderCheck::Ok);
  EXPECT_EQ(CheckRequestHeader(Header{8, 0x107, 0}), HeaderCheck::Ok);
  // Golden header bytes of the limits.
  uint8_t bytes[8];
  EncodeHeader(Header{163835, 0x106, 2}, bytes);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 8), Hex("00027FFB 0106 0002"));
  EncodeHeader(Header{163836, 0x106, 2}, bytes);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 8), Hex("00027FFC 0106 0002"));
}

TEST_F(ScipMessages, ServerMessageHeaderIds) {
  for (uint16_t id : {1, 3, 5, 6, 100}) EXPECT_EQ(CheckServerMessageHeader(Header{20, 0x106, id}), HeaderCheck::Ok);
  for (uint16_t id : {0, 2, 4, 7}) EXPECT_EQ(CheckServerMessageHeader(Header{20, 0x106, id}), HeaderCheck::BadId);
  EXPECT_EQ(CheckServerMessageHeader(Header{163836, 0x106, 5}), HeaderCheck::BadLength);
}

TEST_F(ScipMessages, InvalidMessagesAreRejected) {
  InteractionRequest ir;
  ValidationRequest vr;
  // A name length far past the end of the message.
  EXPECT_EQ(Decode(Hex("00000010 0106 0000 0002 FFFF 73696E6B"), ir), DecodeStatus::Truncated);
  // An option-string length that would wrap a 32-bit offset.
  EXPECT_EQ(Decode(Hex("00000017 0103 0000 0002 0000 FFFFFFFF 0002 00000000 00"), ir), DecodeStatus::Truncated);
  EXPECT_EQ(Decode(Hex("00000026 0106 0002 0102 0A0B0C0D 0001 0001 0002 0001 66 0003 0001 73 0001 64 0002 "
                       "FFFFFFF0 78"),
                   vr),
            DecodeStatus::Truncated);
  // Header problems.
  EXPECT_EQ(Decode(Hex("0000000C 0106 0000"), ir), DecodeStatus::BadHeader);                 // shorter than told
  EXPECT_EQ(Decode(Hex("00000004 0106 0000 0000 0000"), ir), DecodeStatus::BadHeader);       // length below 8
  EXPECT_EQ(Decode(Hex("0000 0106"), ir), DecodeStatus::BadHeader);                          // no header
  EXPECT_EQ(Decode(Hex("0000000E 0106 0004 0100 01020304"), ir), DecodeStatus::WrongId);    // a DropRequest
  // A failed decode leaves the output as it was.
  ir.name = "kept";
  EXPECT_EQ(Decode(Hex("00000010 0106 0000 0002 0005 73696E6B"), ir), DecodeStatus::Truncated);
  EXPECT_EQ(ir.name, "kept");
}

TEST_F(ScipMessages, TextsEndAtNulAndExtraBytesAreIgnored) {
  InteractionRequest ir;
  ASSERT_EQ(Decode(Hex("00000010 0100 0000 0002 0004 61620063"), ir), DecodeStatus::Ok);
  EXPECT_EQ(ir.name, "ab");
  // The header's length ends the message even when the buffer holds more.
  ASSERT_EQ(Decode(Hex("0000000E 0100 0000 0002 0002 6162 FFFF"), ir), DecodeStatus::Ok);
  EXPECT_EQ(ir.name, "ab");
  // Bytes after the version's last field.
  ASSERT_EQ(Decode(Hex("00000011 0100 0000 0002 0002 6162 010203"), ir), DecodeStatus::Ok);
  EXPECT_EQ(ir.name, "ab");
}

TEST_F(ScipMessages, UnsupportedVersionsUseTheNearestLayout) {
  InteractionRequest m;
  m.version = 0x0FF;
  m.name = "x";
  EXPECT_EQ(Encode(m), Hex("0000000D 00FF 0000 0000 0001 78"));
  m.version = 0x107;
  EXPECT_EQ(Encode(m), Hex("00000013 0107 0000 0000 0001 78 00000000 0000"));
  uint32_t id = 0;
  ASSERT_TRUE(PeekTransactionId(Hex("0000000E 0107 0002 0100 CAFEBABE"), id));
  EXPECT_EQ(id, 0xCAFEBABEu);
  EXPECT_FALSE(PeekTransactionId(Hex("0000000C 0107 0002 0100 CAFE"), id));
  EXPECT_FALSE(PeekTransactionId(Hex("0000000E 0107 0002 0100 CAFE"), id));  // shorter than told
}

TEST_F(ScipMessages, LongTextsAreCutToFit) {
  ValidationResult r;
  r.statusText = std::string(70000, 'k');
  std::vector<uint8_t> bytes = Encode(r);
  EXPECT_EQ(bytes.size(), 18u + 0xFFFF);
  ValidationResult d;
  ASSERT_EQ(Decode(bytes, d), DecodeStatus::Ok);
  EXPECT_EQ(d.statusText.size(), 0xFFFEu);

  ContextChangeNotification c;
  c.configText = std::string(200000, 'c');
  bytes = Encode(c);
  EXPECT_EQ(bytes.size(), kMaxMessageLength);
  EXPECT_EQ(CheckServerMessageHeader(DecodeHeader(bytes.data())), HeaderCheck::Ok);

  ValidationRequest v;
  v.objectName = std::string(0x10000, 'n');
  v.source = std::string(0x10000, 's');
  v.destination = std::string(0x10000, 'd');
  v.options = "--x";
  bytes = Encode(v);
  EXPECT_LE(bytes.size(), kMaxMessageLength);
  ASSERT_EQ(Decode(bytes, v), DecodeStatus::Ok);
  EXPECT_EQ(v.objectName.size(), 0xFFFFu);
}

TEST_F(ScipMessages, ScanResultMapping) {
  struct Row {
    uint32_t internal;
    uint16_t v101, v104, v105, v106;
  };
  const Row rows[] = {
      {NVAVS_SRC_CLEAN, 0, 0, 0, 0},
      {NVAVS_SRC_INFECTED, 1, 1, 1, 1},
      {0x10006, 1, 1, 1, 1},
      {NVAVS_SRC_SUSPECTED, 1, 1, 4, 4},
      {NVAVS_SRC_DISINFECTED, 2, 2, 2, 2},
      {NVAVS_SRC_UNSAFE, 1, 1, 1, 5},
      {NVAVS_SRC_GREYWARE, 1, 1, 4, 6},
      {NVAVS_SRC_FAILED, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
      {NVAVS_SRC_TIMEOUT, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
      {0xFFFFFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
      {0x10009, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
  };
  for (const Row& r : rows) {
    const std::pair<uint16_t, uint16_t> cases[] = {{0x101, r.v101}, {0x104, r.v104}, {0x105, r.v105}, {0x106, r.v106}};
    for (auto [version, expected] : cases) {
      std::string text = "keep";
      EXPECT_EQ(MapScanResult(r.internal, version, text), expected) << std::hex << r.internal << " v" << version;
      EXPECT_EQ(text, r.internal == NVAVS_SRC_TIMEOUT ? "Scan timeout" : "keep");
    }
  }
}

TEST_F(ScipMessages, ReturnModeAndLocalModeRules) {
  struct ReturnRow {
    uint16_t mode;
    bool clean, infected, cured, error;
  };
  const ReturnRow rows[] = {
      {0, false, false, false, false}, {1, true, true, true, true},     {2, true, false, true, false},
      {3, false, false, true, false},  {4, false, false, false, false}, {0xFFFF, false, false, false, false},
  };
  for (const ReturnRow& r : rows) {
    EXPECT_EQ(ReturnModeWantsContent(r.mode, SRC_VALID), r.clean) << r.mode;
    EXPECT_EQ(ReturnModeWantsContent(r.mode, SRC_INFECTED), r.infected) << r.mode;
    EXPECT_EQ(ReturnModeWantsContent(r.mode, SRC_CURED), r.cured) << r.mode;
    EXPECT_EQ(ReturnModeWantsContent(r.mode, SRC_ERROR), r.error) << r.mode;
  }
  EXPECT_FALSE(ReturnModeOffersOutput(0));
  EXPECT_TRUE(ReturnModeOffersOutput(3));

  struct LocalRow {
    uint16_t version, requested, setting;
    bool same;
    uint16_t granted;
  };
  const LocalRow local[] = {
      {0x103, 2, 2, true, 2}, {0x103, 2, 1, true, 1}, {0x106, 1, 2, true, 1}, {0x102, 2, 2, true, 0},
      {0x103, 0, 2, true, 0}, {0x103, 2, 0, true, 0}, {0x103, 2, 2, false, 0},
  };
  for (const LocalRow& r : local) {
    EXPECT_EQ(GrantLocalMode(r.version, r.requested, r.setting, r.same), r.granted)
        << std::hex << r.version << " " << r.requested << " " << r.setting << " " << r.same;
  }
}

TEST_F(ScipMessages, ServerConfigurationText) {
  ServerConfigInfo info;
  info.productName = "Scan Server";
  info.fileVersion = "1.0.0.1";
  info.virusDbVersion = "2026-12-13";
  EXPECT_EQ(BuildServerConfigText(info),
            "Server: Scan Server\nVersion: 1.0.0.1 (Windows)\nVirus-Database-Version: 2026-12-13\nSupport:\n");
  info.virusCheck = info.spamCheck = info.vod = true;
  info.spamScannerExists = true;
  info.spamRulebaseVersion = "77";
  EXPECT_EQ(BuildServerConfigText(info),
            "Server: Scan Server\nVersion: 1.0.0.1 (Windows)\nVirus-Database-Version: 2026-12-13\n"
            "Support: virus-check spam-check vod\nSpam-Rulebase-Version: 77\n");
}

// The client process a spool file's name names: only the whole form counts.
TEST_F(ScipMessages, SpoolFileNamesCarryTheirClientsProcessId) {
  const struct {
    const char* name;
    uint32_t pid;
  } rows[] = {
      {"nvcip_4711_3_00ff00ff00ff00ff.tmp", 4711},
      {"nvcip_1_x.tmp", 1},
      {"nvcip_2147483647_1.tmp", 2147483647},
      {"nvcip_2147483648_1.tmp", 0},  // past any process id
      {"nvcip_99999999999999999999_1.tmp", 0},
      {"nvcip__1.tmp", 0},
      {"nvcip_12.tmp", 0},
      {"nvcip_12_.tm", 0},
      {"nvcip_-12_1.tmp", 0},
      {"nvcip_012_1.tmp", 0},
      {"NVCIP_12_1.tmp", 0},
      {"nvavs_12_1.tmp", 0},
      {"", 0},
  };
  for (const auto& r : rows) EXPECT_EQ(SpoolFileClientPid(r.name), r.pid) << r.name;
}

}  // namespace
}  // namespace nvavsd::scip
