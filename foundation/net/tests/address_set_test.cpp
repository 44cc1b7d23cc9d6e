// Address sets: every entry form, the box semantics of an element, list
// separators per list kind, duplicates and the loopback entry.
#include "foundation/net/address_set.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using Octets = CAddressSet::Octets;

TEST(AddressSet, EntryForms) {
  struct Row {
    const char* entry;
    bool valid;
    Octets low, high;
  };
  const Row rows[] = {
      {"10.0.0.1", true, {10, 0, 0, 1}, {10, 0, 0, 1}},
      {"10.*.*.*", true, {10, 0, 0, 0}, {10, 255, 255, 255}},
      {"172.16-31.*.*", true, {172, 16, 0, 0}, {172, 31, 255, 255}},
      {"1.2.3.4-1", true, {1, 2, 3, 1}, {1, 2, 3, 4}},  // reversed range swapped
      {"192.168.1.77/24", true, {192, 168, 1, 0}, {192, 168, 1, 255}},
      {"10.0.0.0/8", true, {10, 0, 0, 0}, {10, 255, 255, 255}},
      {"10.1.2.3/32", true, {10, 1, 2, 3}, {10, 1, 2, 3}},
      {"0.0.0.0/1", true, {0, 0, 0, 0}, {127, 255, 255, 255}},
      {"10.0.0.0/255.255", true, {10, 0, 0, 0}, {10, 0, 255, 255}},
      {"10.9.9.9/255.255.255", true, {10, 9, 9, 0}, {10, 9, 9, 255}},
      {"10.9.9.9/255.", true, {10, 0, 0, 0}, {10, 255, 255, 255}},
      {"10.9.9.9/255.255.", true, {10, 9, 0, 0}, {10, 9, 255, 255}},
      {"10.9.9.9/255.255.255.0", true, {10, 9, 9, 0}, {10, 9, 9, 255}},
      {"10.9.9.9/not.a.mask", true, {10, 9, 9, 9}, {10, 9, 9, 9}},  // unconvertible: nothing widened
      {"10.9.9.9/255.255.255.", true, {10, 9, 9, 9}, {10, 9, 9, 9}},  // three dots are not completed
      {"0010.0.0.1", true, {10, 0, 0, 1}, {10, 0, 0, 1}},
      {"10.0.\t0.1", true, {10, 0, 0, 1}, {10, 0, 0, 1}},
      {"10.0.0.0/0", false, {}, {}},
      {"10.0.0.0/33", false, {}, {}},
      {"10.0.0.1/", false, {}, {}},
      {"10.0.0.1/x", false, {}, {}},
      {"192.168.1", false, {}, {}},
      {"192.168.1.256", false, {}, {}},
      {"192.168.*.1-", false, {}, {}},
      {"192.168.x.1", false, {}, {}},
      {"192.168.*-3.1", false, {}, {}},
      {"1.2.3.4.5", false, {}, {}},
      {"1..2.3", false, {}, {}},
      {"1.2.3.4-", false, {}, {}},
      {"99999999999999999999.1.1.1", false, {}, {}},
      {"/24", false, {}, {}},
      {"", false, {}, {}},
  };
  for (const Row& r : rows) {
    CAddressSet::Element e;
    ASSERT_EQ(CAddressSet::makeElement(r.entry, e), r.valid) << r.entry;
    EXPECT_EQ(e.low, r.low) << r.entry;
    EXPECT_EQ(e.high, r.high) << r.entry;
  }
}

TEST(AddressSet, ElementsAreBoxesOfOctetRanges) {
  CAddressSet set;
  set.load("10.1-2.0-200.0, 192.168.1.0/24");
  struct Row {
    const char* address;
    bool in;
  };
  const Row rows[] = {
      {"10.1.100.0", true},   {"10.2.200.0", true},  {"10.1.250.0", false},  // not a numeric interval
      {"10.1.100.1", false},  {"192.168.1.0", true}, {"192.168.1.255", true},
      {"192.168.2.0", false}, {"127.0.0.1", true},   {"127.0.0.2", false},
      {"10.1.100", false},    {"010.1.100.0", false}, {" 10.1.100.0", false},
      {"", false},
  };
  for (const Row& r : rows) EXPECT_EQ(set.contains(r.address), r.in) << r.address;
  EXPECT_FALSE(set.contains(static_cast<const char*>(nullptr)));
}

TEST(AddressSet, ZeroAndAllOnesNeverBelong) {
  CAddressSet set;
  set.load("*.*.*.*");
  EXPECT_TRUE(set.contains("8.8.8.8"));
  EXPECT_FALSE(set.contains("0.0.0.0"));
  EXPECT_FALSE(set.contains("255.255.255.255"));
}

TEST(AddressSet, ListsPerSeparatorKind) {
  using S = CAddressSet::Separators;
  struct Row {
    S separators;
    const char* list;
    size_t entries;  // non-empty entries seen
    std::vector<CAddressSet::Element> elements;
  };
  const CAddressSet::Element loop{{127, 0, 0, 1}, {127, 0, 0, 1}};
  const CAddressSet::Element a{{10, 0, 0, 1}, {10, 0, 0, 1}};
  const CAddressSet::Element b{{10, 0, 0, 2}, {10, 0, 0, 2}};
  const Row rows[] = {
      {S::CommaOrBlank, "", 0, {loop}},
      {S::CommaOrBlank, "10.0.0.1,10.0.0.1 10.0.0.2", 3, {a, b, loop}},
      // A blank separates: "192.168." and "1.5" are both invalid.
      {S::CommaOrBlank, "192.168. 1.5", 2, {loop}},
      {S::CommaOrBlank, "10.0.0.1;10.0.0.2", 1, {loop}},
      {S::Comma, " 10.0.0.1 , 10.0.0.2 ,, ", 2, {a, b, loop}},
      {S::Comma, "10.0.0.1 10.0.0.2", 1, {loop}},  // blanks removed: one invalid entry
      {S::CommaSemicolonOrWhiteSpace, "10.0.0.1;10.0.0.2\n\t127.0.0.1", 3, {a, b, loop}},
  };
  for (const Row& r : rows) {
    CAddressSet set(CAddressSet::Options{r.separators, true, "IP list"});
    EXPECT_EQ(set.load(r.list), r.entries) << r.list;
    EXPECT_EQ(set.elements(), r.elements) << r.list;
  }
}

TEST(AddressSet, LoadReplacesAndKeepsInvalidEntries) {
  CAddressSet set(CAddressSet::Options{CAddressSet::Separators::CommaSemicolonOrWhiteSpace, false, "allowed hosts"});
  set.load("10.0.0.1 bad.entry");
  EXPECT_TRUE(set.contains("10.0.0.1"));
  EXPECT_FALSE(set.contains("127.0.0.1"));  // no loopback entry for this list
  EXPECT_EQ(set.invalidEntries(), std::vector<std::string>{"bad.entry"});
  EXPECT_EQ(set.load(""), 0u);
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.contains("10.0.0.1"));
  EXPECT_TRUE(set.invalidEntries().empty());
}

TEST(AddressSet, QueriesDuringReloads) {
  CAddressSet set;
  set.load("10.0.0.0/8");
  std::thread loader([&] {
    for (int i = 0; i < 200; ++i) set.load(i % 2 ? "10.0.0.0/8" : "10.0.0.0/8, 192.168.0.0/16");
  });
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(set.contains("10.20.30.40"));
  loader.join();
}

}  // namespace
