#include "foundation/program/policy_table.h"

#include "foundation/policy/oid_text.h"

namespace velmoran::program {

bool Reaches(const PolicyRow& row, std::string_view oid) {
  switch (row.reach) {
    case Reach::Oid: return oid == row.oid;
    case Reach::Subtree: return oid == row.oid || policy::OidBelow(oid, row.oid);
    case Reach::Below: return policy::OidBelow(oid, row.oid);
    case Reach::Children: return policy::OidBelow(oid, row.oid, true);
  }
  return false;
}

std::vector<PolicyOid> DeclaredOids(PolicyTable table) {
  std::vector<PolicyOid> oids;
  oids.reserve(table.size());
  for (const PolicyRow& row : table) oids.push_back({row.oid, row.reach != Reach::Oid});
  return oids;
}

std::vector<PolicyOid> DeclaredOids(PolicyTable table, uint32_t flags) {
  std::vector<PolicyOid> oids;
  for (const PolicyRow& row : table)
    if ((row.flags & flags) != 0) oids.push_back({row.oid, row.reach != Reach::Oid});
  return oids;
}

uint32_t FlagsOf(PolicyTable table, std::string_view oid) {
  uint32_t flags = 0;
  for (const PolicyRow& row : table)
    if (Reaches(row, oid)) flags |= row.flags;
  return flags;
}

uint32_t FlagsOf(PolicyTable table, const std::vector<std::string>& oids) {
  uint32_t flags = 0;
  for (const std::string& oid : oids) flags |= FlagsOf(table, oid);
  return flags;
}

const PolicyRow* FirstRowReaching(PolicyTable table, std::string_view oid) {
  for (const PolicyRow& row : table)
    if (Reaches(row, oid)) return &row;
  return nullptr;
}

}  // namespace velmoran::program
