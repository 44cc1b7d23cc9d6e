// The event binding database: sources per type, bindings per source and
// event type, and the malformed GUID texts it refuses.
#include "standins/exchange/seo/seo.h"

#include <gtest/gtest.h>

#include <cctype>

#include "platform/com/inproc.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

using namespace velmoran::exchange::seo;

namespace {

const std::string kSmtp = plat::com::GuidToString(kSmtpSourceType);
const std::string kRouting = plat::com::GuidToString(kRoutingEventType);
const std::string kOtherType = "{0B6E1C2A-58D3-4F0E-8A1B-2C3D4E5F6A7B}";
const std::string kServer1 = "{1A2B3C4D-0000-4000-8000-000000000001}";
const std::string kServer2 = "{1A2B3C4D-0000-4000-8000-000000000002}";
const std::string kBinding = "{9E8D7C6B-1111-4000-8000-00000000000A}";

class SeoTest : public ::testing::Test {
 protected:
  void SetUp() override { plat::reg::ResetForTests(); }
  void TearDown() override { plat::reg::ResetForTests(); }
  velmoran::test::TempRoot m_root;
};

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The sources of a type as "id=name" lines.
std::vector<std::string> Listed(const std::string& type) {
  std::vector<EventSource> sources;
  EXPECT_EQ(GetSources(type, sources), S_OK);
  std::vector<std::string> lines;
  for (const auto& s : sources) {
    EXPECT_EQ(s.sourceType, plat::com::GuidToString(*plat::com::ParseGuid(type)));
    lines.push_back(s.id + "=" + s.displayName);
  }
  return lines;
}

SourceProperty Text(const std::string& name, const std::string& text) { return {name, true, text, 0}; }
SourceProperty Number(const std::string& name, uint32_t number) { return {name, false, "", number}; }

// A binding and its properties as one comparable text.
std::string Describe(const Binding& b) {
  std::string text = b.id + "|" + b.displayName + "|" + b.sinkClass + "|" + (b.enabled ? "on" : "off");
  for (const auto& p : b.sourceProperties)
    text += "|" + p.name + "=" + (p.isText ? "'" + p.text + "'" : std::to_string(p.number));
  return text;
}

}  // namespace

TEST_F(SeoTest, SourcesListInTheOrderAddedPerTypeAndAddingAgainRenames) {
  EXPECT_EQ(OpenEventManager(CLSID_CSeoEventManager), S_OK);
  EXPECT_EQ(OpenEventManager(kSmtpSourceType), plat::com::REGDB_E_CLASSNOTREG);

  ASSERT_EQ(AddSource(Lower(kSmtp), Lower(kServer2), "SMTPSVC2"), S_OK);
  ASSERT_EQ(AddSource(kSmtp, kServer1, "smtpsvc1"), S_OK);
  ASSERT_EQ(AddSource(kOtherType, kServer1, "Other"), S_OK);
  EXPECT_EQ(Listed(kSmtp), (std::vector<std::string>{kServer2 + "=SMTPSVC2", kServer1 + "=smtpsvc1"}));
  EXPECT_EQ(Listed(kOtherType), (std::vector<std::string>{kServer1 + "=Other"}));
  EXPECT_TRUE(Listed(kRouting).empty());

  ASSERT_EQ(AddSource(kSmtp, Lower(kServer2), "SMTPSVC10"), S_OK);
  EXPECT_EQ(Listed(Lower(kSmtp)), (std::vector<std::string>{kServer2 + "=SMTPSVC10", kServer1 + "=smtpsvc1"}));

  // The virtual server by its number, without regard to case; "SMTPSVC10" is not number 1.
  EventSource found;
  ASSERT_EQ(FindVirtualServer(1, found), S_OK);
  EXPECT_EQ(found.id, kServer1);
  EXPECT_EQ(found.sourceType, kSmtp);
  ASSERT_EQ(FindVirtualServer(10, found), S_OK);
  EXPECT_EQ(found.id, kServer2);
  EXPECT_EQ(FindVirtualServer(2, found), S_FALSE);
}

TEST_F(SeoTest, SaveBindingAddsThenReplacesWhole) {
  ASSERT_EQ(AddSource(kSmtp, kServer1, "SMTPSVC1"), S_OK);
  const EventSource source{kSmtp, kServer1, "SMTPSVC1"};
  Binding found;
  EXPECT_EQ(FindBinding(source, kRouting, kBinding, found), S_FALSE);

  Binding first{Lower(kBinding),
                "Hook",
                "Velmoran.Hook",
                true,
                {Text("Rule", "rcpt to=*"), Number("Priority", 256), Text("Extra", "x")}};
  ASSERT_EQ(SaveBinding(source, kRouting, first), S_OK);
  ASSERT_EQ(FindBinding(source, Lower(kRouting), Lower(kBinding), found), S_OK);
  EXPECT_EQ(Describe(found), kBinding + "|Hook|Velmoran.Hook|on|Rule='rcpt to=*'|Priority=256|Extra='x'");

  // Saved again: one binding, its properties replaced as a whole, Enabled as written.
  Binding second{kBinding, "Hook 2", "Velmoran.Hook", false, {Number("Priority", 100)}};
  ASSERT_EQ(SaveBinding(source, kRouting, second), S_OK);
  const Binding other{"{9E8D7C6B-1111-4000-8000-00000000000B}", "Other", "Velmoran.Other", true, {}};
  ASSERT_EQ(SaveBinding(source, kRouting, other), S_OK);
  std::vector<Binding> bindings;
  ASSERT_EQ(GetBindings(source, kRouting, bindings), S_OK);
  ASSERT_EQ(bindings.size(), 2u);
  EXPECT_EQ(Describe(bindings[0]), kBinding + "|Hook 2|Velmoran.Hook|off|Priority=100");
  EXPECT_EQ(Describe(bindings[1]), other.id + "|Other|Velmoran.Other|on");

  plat::reg::Key key;
  DWORD enabled = 7;
  ASSERT_EQ(plat::reg::Key::Open(plat::reg::Hive::LocalMachine,
                                 std::string(kSeoRootKey) + "\\SourceTypes\\" + kSmtp + "\\Sources\\" + kServer1 +
                                     "\\Bindings\\" + kRouting + "\\" + kBinding,
                                 key),
            ERROR_SUCCESS);
  ASSERT_EQ(key.GetDword("Enabled", enabled), ERROR_SUCCESS);
  EXPECT_EQ(enabled, 0u);

  // Other event types and sources have none.
  ASSERT_EQ(GetBindings(source, kOtherType, bindings), S_OK);
  EXPECT_TRUE(bindings.empty());
  ASSERT_EQ(GetBindings({kSmtp, kServer2, ""}, kRouting, bindings), S_OK);
  EXPECT_TRUE(bindings.empty());
}

TEST_F(SeoTest, MalformedGuidTextsAreRefused) {
  const EventSource good{kSmtp, kServer1, "SMTPSVC1"};
  const std::string bad = "{9E8D7C6B-1111-4000-8000-00000000000}";
  const Binding binding{kBinding, "Hook", "Velmoran.Hook", true, {}};
  Binding badId = binding;
  badId.id = "";
  std::vector<EventSource> sources;
  std::vector<Binding> bindings;
  Binding found;
  struct Case {
    const char* name;
    HRESULT hr;
  };
  const Case cases[] = {
      {"GetSources type", GetSources(bad, sources)},
      {"AddSource type", AddSource("", kServer1, "SMTPSVC1")},
      {"AddSource id", AddSource(kSmtp, "SMTPSVC1", "SMTPSVC1")},
      {"GetBindings source type", GetBindings({bad, kServer1, ""}, kRouting, bindings)},
      {"GetBindings source id", GetBindings({kSmtp, bad, ""}, kRouting, bindings)},
      {"GetBindings event type", GetBindings(good, "routing", bindings)},
      {"FindBinding id", FindBinding(good, kRouting, bad, found)},
      {"FindBinding empty id", FindBinding(good, kRouting, "", found)},
      {"SaveBinding event type", SaveBinding(good, bad, binding)},
      {"SaveBinding empty id", SaveBinding(good, kRouting, badId)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.hr, E_INVALIDARG) << c.name;
  EXPECT_TRUE(Listed(kSmtp).empty());  // nothing was written
}
