#pragma once
// A program's policy table: one row per OID or subtree the program reacts
// to, with the flags a change there raises (bits of the program's own). The
// OIDs a part declares to the frame (DeclaredOids) and the meaning of the
// changed OIDs it is then handed (FlagsOf, FirstRowReaching) both come from
// the one table, so each OID and its reaction are written once.
//
// A row reaches its OID alone, or its OID and the subtree below it, or only
// the OIDs below it (at any depth, or right below it). A row reaching below
// its OID declares the whole subtree: the OID itself is handed over then,
// and raises nothing.
//
// Two readings of a table: FlagsOf joins the flags of every row that
// reaches an OID; FirstRowReaching takes the first such row, for a table
// read in order where an earlier row stands in for the later ones.
//
// Tables are constant data; the functions are pure, any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/program/program_parts.h"

namespace velmoran::program {

enum class Reach : uint8_t {
  Oid,       // the OID alone
  Subtree,   // the OID and every OID below it
  Below,     // every OID below it
  Children,  // the OIDs right below it
};

struct PolicyRow {
  const char* oid = nullptr;
  Reach reach = Reach::Oid;
  uint32_t flags = 0;
};
using PolicyTable = std::span<const PolicyRow>;

// Whether a change of `oid` reaches `row`.
bool Reaches(const PolicyRow& row, std::string_view oid);
// The OIDs to declare: every row's, or those of the rows that raise one of
// `flags`, in table order.
std::vector<PolicyOid> DeclaredOids(PolicyTable table);
std::vector<PolicyOid> DeclaredOids(PolicyTable table, uint32_t flags);
// The flags of every row that reaches `oid` (of any of `oids`), together.
uint32_t FlagsOf(PolicyTable table, std::string_view oid);
uint32_t FlagsOf(PolicyTable table, const std::vector<std::string>& oids);
// The first row that reaches `oid`, or null.
const PolicyRow* FirstRowReaching(PolicyTable table, std::string_view oid);

// One table made of two, `a`'s rows first: a library's rows with a
// program's own (whose own flags take bits the library's do not use).
template <size_t N, size_t M>
constexpr std::array<PolicyRow, N + M> JoinPolicyRows(const PolicyRow (&a)[N], const PolicyRow (&b)[M]) {
  std::array<PolicyRow, N + M> rows{};
  for (size_t i = 0; i < N; ++i) rows[i] = a[i];
  for (size_t i = 0; i < M; ++i) rows[N + i] = b[i];
  return rows;
}

}  // namespace velmoran::program
