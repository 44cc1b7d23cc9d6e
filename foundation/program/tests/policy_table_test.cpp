// A policy table read both ways: what each row reaches, the flags of every
// row that reaches an OID or of the first, and the OIDs a part declares from
// it, which reach every OID a row does.
#include "foundation/program/policy_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/running_program.h"

namespace velmoran::program {
namespace {

constexpr PolicyRow kRows[] = {
    {"1.2.3", Reach::Oid, 1u << 0},      {"1.2", Reach::Subtree, 1u << 1}, {"1.2.4", Reach::Below, 1u << 2},
    {"1.2.5", Reach::Children, 1u << 3}, {"1.9", Reach::Oid, 0},
};

TEST(PolicyTable, FlagsOfEveryRowOrOfTheFirst) {
  const struct {
    const char* oid;
    uint32_t every;
    const char* first;
  } cases[] = {
      {"1.2.3", 0x3, "1.2.3"}, {"1.2", 0x2, "1.2"},     {"1.2.4", 0x2, "1.2"},     {"1.2.4.7.1", 0x6, "1.2"},
      {"1.2.5", 0x2, "1.2"},   {"1.2.5.1", 0xA, "1.2"}, {"1.2.5.1.1", 0x2, "1.2"}, {"1.23", 0, nullptr},
      {"1.2.34", 0x2, "1.2"},  {"1.9", 0, "1.9"},       {"1", 0, nullptr},         {"", 0, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FlagsOf(kRows, c.oid), c.every) << c.oid;
    const PolicyRow* first = FirstRowReaching(kRows, c.oid);
    EXPECT_STREQ(first != nullptr ? first->oid : nullptr, c.first) << c.oid;
  }
  EXPECT_EQ(FlagsOf(kRows, std::vector<std::string>{"1.2.3", "1.2.5.9"}), 0xBu);
}

TEST(PolicyTable, TheDeclarationReachesWhatTheRowsReach) {
  const std::vector<std::string> changed{"1.2.3", "1.2.5.1", "1.9", "1.8", "1.2.4.1"};
  std::vector<std::string> all, below, exact;
  const auto taking = [](std::vector<std::string>& taken) {
    return [&taken](const std::vector<std::string>& oids) { taken = oids; };
  };
  velmoran::test::PolicyPart allRows(DeclaredOids(kRows), taking(all));
  velmoran::test::PolicyPart belowRows(DeclaredOids(kRows, 1u << 2 | 1u << 3), taking(below));
  velmoran::test::PolicyPart exactRows(DeclaredOids(kRows, 1u << 0), taking(exact));
  PartList parts({&allRows, &belowRows, &exactRows});
  parts.policyChanged(changed);
  EXPECT_EQ(all, (std::vector<std::string>{"1.2.3", "1.2.5.1", "1.9", "1.2.4.1"}));
  EXPECT_EQ(below, (std::vector<std::string>{"1.2.5.1", "1.2.4.1"}));
  EXPECT_EQ(exact, std::vector<std::string>{"1.2.3"});
}

}  // namespace
}  // namespace velmoran::program
