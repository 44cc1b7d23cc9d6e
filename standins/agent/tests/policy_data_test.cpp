#include <gtest/gtest.h>

#include <cstring>

#include "standins/agent/alert_wire.h"
#include "standins/agent/nvma_types.h"
#include "standins/agent/nvpmapi.h"
#include "standins/agent/policy_data.h"
#include "standins/agent/policy_text.h"

using namespace nvpolicy;

TEST(OidTest, ParsesAndRefuses) {
  struct {
    const char* text;
    bool ok;
    size_t parts;
    bool wildcard;
  } cases[] = {
      {"1.3.6.1.4.1.32473.20", true, 8, false},
      {"1.3.6.1.4.1.32473.20.1.*", true, 9, true},
      {"4294967295", true, 1, false},
      {"4294967296", false, 0, false},
      {"", false, 0, false},
      {"1..2", false, 0, false},
      {"1.2.", false, 0, false},
      {".1", false, 0, false},
      {"*", false, 0, false},
      {"1.*.2", false, 0, false},
      {"1.a", false, 0, false},
      {"-1", false, 0, false},
  };
  for (const auto& c : cases) {
    Oid oid;
    ASSERT_EQ(ParseOid(c.text, oid), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(oid.parts.size(), c.parts) << c.text;
    EXPECT_EQ(oid.wildcard, c.wildcard) << c.text;
    EXPECT_EQ(FormatOid(oid), c.text);
  }
}

TEST(OidTest, PackedFormIsFourPlusFourPerPartWithCountInSecondWord) {
  Oid oid;
  ASSERT_TRUE(ParseOid("1.3.6.1.4.1.6047.11.1.15", oid));
  auto packed = PackOid(oid);
  ASSERT_EQ(packed.size(), 4u + 4u * 10u);
  EXPECT_EQ(packed[2] | (packed[3] << 8), 10);
  EXPECT_EQ(packed[4 + 4 * 6] | (packed[5 + 4 * 6] << 8), 6047);
  nvma_wire::Reader r(packed.data(), packed.size());
  Oid back;
  ASSERT_TRUE(UnpackOid(r, back));
  EXPECT_EQ(back, oid);
  // The library's own packing agrees.
  ZbPolicyVar var = nullptr;
  ASSERT_EQ(ZbpCreatePolicyOID("1.3.6.1.4.1.6047.11.1.15", &var), 0);
  EXPECT_EQ(ZovGetPackedOIDSize(var), packed.size());
  std::vector<uint8_t> lib(packed.size());
  EXPECT_EQ(ZovGetPackedOID(var, lib.data(), static_cast<uint32_t>(lib.size())), 0);
  EXPECT_EQ(lib, packed);
  ZbpClose(var);
}

TEST(OidTest, CompareAndSubscriptionCoverage) {
  auto cmp = [](const char* pattern, const char* oid) {
    ZbPolicyVar p = nullptr, o = nullptr;
    ZbpCreatePolicyOID(pattern, &p);
    ZbpCreatePolicyOID(oid, &o);
    int32_t rc = ZbpCompareOID(p, o);
    ZbpClose(p);
    ZbpClose(o);
    return rc;
  };
  EXPECT_EQ(cmp("1.2.3", "1.2.3"), ZBP_OID_MATCH);
  EXPECT_EQ(cmp("1.2.3", "1.2.4"), ZBP_OID_DIFFERENT);
  EXPECT_EQ(cmp("1.2.*", "1.2.7"), ZBP_OID_MATCH);
  EXPECT_EQ(cmp("1.2.*", "1.2.7.1"), ZBP_OID_BELOW);
  EXPECT_EQ(cmp("1.2.*", "1.2"), ZBP_OID_ABOVE);
  Oid pattern, inside, outside;
  ParseOid("1.2.*", pattern);
  ParseOid("1.2.9.9", inside);
  ParseOid("1.20", outside);
  EXPECT_TRUE(PatternCovers(pattern, inside));
  EXPECT_FALSE(PatternCovers(pattern, outside));
}

TEST(ValueTest, EveryTypeRoundTripsAndBadCountsAreRefused) {
  Value table;
  table.type = ValueType::Table;
  table.table.columns = {ValueType::String, ValueType::Int, ValueType::None};
  table.table.rows = {{Cell{ValueType::String, 0, "a"}, Cell{ValueType::Int, -5, ""}, Cell{}},
                      {Cell{}, Cell{ValueType::Int, 7, ""}, Cell{}}};
  Value i{ValueType::Int, -42, "", {}}, s{ValueType::String, 0, "Grüße", {}}, b{ValueType::Binary, 0, std::string("\0\1", 2), {}};
  for (const Value& v : {i, s, b, table}) {
    auto bytes = EncodeValue(v);
    nvma_wire::Reader r(bytes.data(), bytes.size());
    Value back;
    ASSERT_TRUE(DecodeValue(r, back));
    EXPECT_TRUE(r.atEnd());
    EXPECT_EQ(back, v);
  }
  // A table claiming more rows than its bytes can hold.
  nvma_wire::Writer w;
  w.u16le(static_cast<uint16_t>(ValueType::Table));
  w.u32le(1);
  w.u16le(static_cast<uint16_t>(ValueType::Int));
  w.u32le(60000);
  nvma_wire::Reader r(w.bytes().data(), w.bytes().size());
  Value v;
  EXPECT_FALSE(DecodeValue(r, v));
}

TEST(ValueTest, ChangeNumbersTravelOnlyWithTables) {
  Value table;
  table.type = ValueType::Table;
  table.table.columns = {ValueType::Int};
  table.table.rows = {{Cell{ValueType::Int, 3, ""}}};
  Value number{ValueType::Int, 1, "", {}};
  Oid oid;
  ASSERT_TRUE(ParseOid("1.2.3", oid));

  // A table's change number survives the set request and the get reply.
  SetEntry read{oid, table, 41};
  auto request = EncodeSetRequest(read);
  SetEntry back;
  ASSERT_TRUE(DecodeSetRequest(request.data(), request.size(), back));
  EXPECT_EQ(back.readAt, std::optional<uint64_t>(41));
  nvma_wire::Writer reply;
  EncodeGetReply(reply, table, 9);
  Value got;
  std::optional<uint64_t> changeNumber;
  ASSERT_TRUE(DecodeGetReply(reply.bytes().data(), reply.bytes().size(), got, changeNumber));
  EXPECT_EQ(got, table);
  EXPECT_EQ(changeNumber, std::optional<uint64_t>(9));

  // Without one, or for another type, the forms are the plain package and value.
  SetEntry fresh{oid, table, std::nullopt};
  EXPECT_EQ(EncodeSetRequest(fresh), EncodeSetPackage(fresh));
  SetEntry scalar{oid, number, 5};
  EXPECT_EQ(EncodeSetRequest(scalar), EncodeSetPackage(scalar));

  // Trailing bytes other than a table's eight are refused.
  auto bad = EncodeSetPackage(scalar);
  bad.insert(bad.end(), 8, 0);
  EXPECT_FALSE(DecodeSetRequest(bad.data(), bad.size(), back));
  request.push_back(0);
  EXPECT_FALSE(DecodeSetRequest(request.data(), request.size(), back));
  request.resize(request.size() - 3);
  EXPECT_FALSE(DecodeSetRequest(request.data(), request.size(), back));
  auto value = EncodeValue(number);
  value.insert(value.end(), 8, 0);
  EXPECT_FALSE(DecodeGetReply(value.data(), value.size(), got, changeNumber));
}

TEST(PolicyLibraryTest, StringsAreCutTerminatedAndReportedTooSmall) {
  ZbPolicyVar v = nullptr;
  ASSERT_EQ(ZbpCreatePolicyVar(&v), 0);
  ASSERT_EQ(ZbpSetStringW(v, "abcdefghij"), 0);
  char buf[4];
  EXPECT_EQ(ZbpGetStringW(v, buf, sizeof(buf)), ZBP_E_BUFFER);
  EXPECT_STREQ(buf, "abc");
  ASSERT_EQ(ZbpSetStringW(v, "\xC3\xA4\xC3\xA4"), 0);  // two 2-byte characters
  EXPECT_EQ(ZbpGetStringW(v, buf, sizeof(buf)), ZBP_E_BUFFER);
  EXPECT_STREQ(buf, "\xC3\xA4");  // not half a character
  int32_t n = 0;
  EXPECT_EQ(ZbpGetInt(v, &n), ZBP_E_TYPE);
  ZbpClose(v);
}

TEST(PolicyLibraryTest, TableOperations) {
  ZbPolicyVar t = nullptr;
  ASSERT_EQ(ZbpCreatePolicyTable(&t), 0);
  uint32_t rows = 9, cols = 9;
  EXPECT_EQ(ZbpGetTableDimensions(t, &rows, &cols), 0);
  EXPECT_EQ(rows, 0u);
  EXPECT_EQ(ZbpInsertRow(t, -1), 0);
  EXPECT_EQ(ZbpSetCellStringW(t, 0, 0, "task"), 0);
  EXPECT_EQ(ZbpSetCellInt(t, 0, 2, 5), 0);  // grows the columns
  EXPECT_EQ(ZbpSetCellInt(t, 0, 0, 1), ZBP_E_TYPE);
  EXPECT_EQ(ZbpInsertRow(t, 0), 0);
  EXPECT_EQ(ZbpGetTableDimensions(t, &rows, &cols), 0);
  EXPECT_EQ(rows, 2u);
  EXPECT_EQ(cols, 3u);
  int32_t v = 0;
  EXPECT_EQ(ZbpGetCellInt(t, 1, 2, &v), 0);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(ZbpGetCellInt(t, 0, 2, &v), ZBP_E_NO_DATA);
  EXPECT_EQ(ZbpGetCellInt(t, 5, 0, &v), ZBP_E_INDEX);
  EXPECT_EQ(ZbpRemoveRow(t, 0), 0);
  char buf[16];
  EXPECT_EQ(ZbpGetCellStringA(t, 0, 0, buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "task");
  ZbPolicyVar scalar = nullptr;
  ZbpCreatePolicyVar(&scalar);
  ZbpSetInt(scalar, 1);
  EXPECT_EQ(ZbpGetTableDimensions(scalar, &rows, &cols), ZBP_E_TABLE_SCALAR);
  ZbpClose(scalar);
  ZbpClose(t);
}

TEST(PolicyTextTest, ParsesValuesAndTables) {
  const char* text =
      "# settings\n"
      "1.3.6.1.4.1.6047.20.1.10 = -7\n"
      "1.3.6.1.4.1.6047.20.1.11 = \"a \\\"b\\\"\\n\"\r\n"
      "\n"
      "1.3.6.1.4.1.6047.20.1.12 = hex:00Ff\n"
      "1.3.6.1.4.1.6047.20.1.13 = table\n"
      "| \"x, y\", 1\n"
      "| \"z\"\n";
  std::vector<SetEntry> e;
  ParseError err;
  ASSERT_TRUE(ParsePolicyText(text, e, err)) << err.message << " line " << err.line;
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].value.i, -7);
  EXPECT_EQ(e[1].value.s, "a \"b\"\n");
  EXPECT_EQ(e[2].value.s, std::string("\0\xff", 2));
  ASSERT_EQ(e[3].value.table.rows.size(), 2u);
  EXPECT_EQ(e[3].value.table.rows[0][0].s, "x, y");
  EXPECT_EQ(e[3].value.table.rows[1][1].type, ValueType::None);
}

TEST(PolicyTextTest, ReportsTheFailingLine) {
  struct {
    const char* text;
    size_t line;
  } cases[] = {
      {"| 1\n", 1},
      {"1.2 = 1\n1.2 3\n", 2},
      {"1.2 = \"open\n", 1},
      {"1.2 = 99999999999\n", 1},
      {"1.2.* = 1\n", 1},
      {"1.2 = table\n| 1\n| \"s\"\n", 3},
      {"1.2 = hex:0\n", 1},
  };
  for (const auto& c : cases) {
    std::vector<SetEntry> e;
    ParseError err;
    EXPECT_FALSE(ParsePolicyText(c.text, e, err)) << c.text;
    EXPECT_EQ(err.line, c.line) << c.text;
    EXPECT_LT(err.status, 0);
  }
}

TEST(AlertWireTest, ParsesTheSmallestRecord) {
  // Source OID "1.2", name "N", alert 80, severity 3, no arguments: 48 bytes.
  std::vector<uint8_t> rec = {
      78, 0,                              // size marker
      4, 0, 0, 0, '1', '.', '2', 0,       // source OID
      2, 0, 0, 0, 'N', 0,                 // source name
      80, 0, 3, 0,                        // alert id, severity
      0, 0, 0, 0, 0, 0, 0, 0,             // texts A and B
      0, 0,                               // argument count
      0, 0, 0, 0,                         // text C
      1, 0,                               // flag
      0, 0, 0, 0, 0, 0, 0, 0,             // texts D and E
      0, 0, 0, 0};                        // extra value
  ASSERT_EQ(rec.size(), 48u);
  nvma_alert::WireAlert a;
  ASSERT_TRUE(nvma_alert::ParseWireAlert(rec.data(), rec.size(), a));
  EXPECT_EQ(a.sourceOid.value_or(""), "1.2");
  EXPECT_EQ(a.sourceName.value_or(""), "N");
  EXPECT_EQ(a.alertId, 80);
  EXPECT_EQ(a.severity, 3);
  EXPECT_EQ(a.flag, 1);
  EXPECT_EQ(nvma_alert::EncodeWireAlert(a), rec);
  rec.pop_back();
  EXPECT_FALSE(nvma_alert::ParseWireAlert(rec.data(), rec.size(), a));
}
