#pragma once
// The one settings mechanism of every program: a values struct whose member
// initialisers are the defaults, a table of rows that says which policy
// variable fills which member, and a published snapshot of the values.
//
// - A `Row` names the variable (a full OID from the policy catalogue), the
//   label it carries in traces and dumps, the member it fills, the unit the
//   policy gives it in and whether it is a secret.
// - `ReadRows` reads the rows in table order into a copy the caller owns; a
//   row whose variable does not exist yet, or cannot be read, takes the
//   member's default (the value a default-constructed struct holds, or the
//   caller's defaults where one group is read with two sets of them). Only a
//   failed read is handed to the caller's error sink: a variable nobody has
//   set is no failure. Units convert once, here: policy hundredths of a
//   second become whole seconds, policy kilobytes become bytes, a non-zero
//   flag becomes true.
// - A group read under several bases (the same settings for two modes) has
//   rows whose OIDs are suffixes; `BasedSource` puts the base in front.
// - `FindRow` and `MemberOf` find a row by its label and the member it fills,
//   for stores that answer lookups by policy name.
// - A secret's value never leaves the struct through this header: its trace
//   and dump text is "(set)" or "(not set)".
// - `DumpRows` prints "label: value" per row, in table order.
// - `Snapshot` publishes one whole read: readers take a shared pointer to an
//   immutable struct that a later publish never changes, so no reader sees
//   half of a read or holds a pointer into replaced values.
//
// Values struct requirements: default-constructible and copyable; members
// of the kinds `Field` lists. Tables are arrays of rows with static storage
// (the labels and OIDs are string literals or catalogue constants).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "foundation/policy/policy_client.h"

namespace velmoran::settings {

// How a policy value maps onto its member.
enum class Unit : uint8_t {
  Plain,       // as the policy gives it
  Hundredths,  // policy: 1/100 s; member: whole seconds (the remainder is dropped)
  Kilobytes,   // policy: KB; member: bytes (modulo 2^32, as an unsigned 32-bit product)
};

template <class V>
using Field = std::variant<int32_t V::*, uint32_t V::*, bool V::*, std::string V::*>;

template <class V>
struct Row {
  const char* oid;    // full OID, a constant of the policy catalogue
  const char* label;  // its name in traces and dumps
  Field<V> field;     // the member read into; its initialiser is the default
  Unit unit = Unit::Plain;
  bool secret = false;
};

// A policy table's column as an export names it: its index and its
// element name. Tables are read by code; this describes them.
struct TableColumn {
  uint32_t index = 0;
  std::string_view name;
};

// Where a read takes its values from: the agent's policy, or a test double.
// Both calls give 0 or a policy error (ZBP_E_NO_OID for a variable that does
// not exist); on an error the value is untouched.
class IPolicySource {
 public:
  virtual ~IPolicySource() = default;
  virtual int32_t GetInt(const char* oid, int32_t& value, int32_t defaultValue) = 0;
  virtual int32_t GetText(const char* oid, std::string& value, const std::string& defaultText) = 0;
};

// Limits of one text read: the buffer handed to the policy client, in bytes
// (with its NUL), and, when not 0, the UTF-16 units a text must stay below
// (a longer one fails with ZBP_E_BUFFER, as if it had not fit).
struct TextLimit {
  uint32_t bytes;
  uint32_t units = 0;
};

// The agent's policy through one session (null: every read fails with the
// policy client's error for a missing session).
class PolicySource : public IPolicySource {
 public:
  PolicySource(PolicySession session, TextLimit limit) : m_session(session), m_limit(limit) {}
  int32_t GetInt(const char* oid, int32_t& value, int32_t defaultValue) override;
  int32_t GetText(const char* oid, std::string& value, const std::string& defaultText) override;

 private:
  PolicySession m_session;
  TextLimit m_limit;
};

// A secret's text in traces and dumps.
inline const char* SetOrNotSet(const std::string& secret) { return secret.empty() ? "(not set)" : "(set)"; }

// The policy value that stands for a member value (the inverse of a row's
// unit), and the member value a policy value gives.
int32_t ToPolicyUnit(Unit unit, int64_t memberValue);
int64_t FromPolicyUnit(Unit unit, int32_t policyValue);

// Reads a text row into `value`, which takes `fallback` when the read fails;
// 0 or the policy error. Out of line: a values struct without texts never
// has its string accesses inlined (gcc's bounds checks would look at them).
int32_t ReadTextRow(const char* oid, IPolicySource& source, std::string& value, const std::string& fallback);

template <class V>
const V& Defaults() {
  static const V defaults{};
  return defaults;
}

// Reads the rows of a group under a base: a row's OID is the suffix that
// follows the base.
class BasedSource : public IPolicySource {
 public:
  BasedSource(IPolicySource& inner, std::string base) : m_inner(inner), m_base(std::move(base)) {}
  int32_t GetInt(const char* oid, int32_t& value, int32_t defaultValue) override {
    return m_inner.GetInt((m_base + oid).c_str(), value, defaultValue);
  }
  int32_t GetText(const char* oid, std::string& value, const std::string& defaultText) override {
    return m_inner.GetText((m_base + oid).c_str(), value, defaultText);
  }

 private:
  IPolicySource& m_inner;
  std::string m_base;
};

// Reads one row into `values`; 0 when the variable was read or does not
// exist yet, else the policy error. Unless read, the member holds its value
// in `defaults`.
template <class V>
int32_t ReadRow(const Row<V>& row, IPolicySource& source, V& values, const V& defaults = Defaults<V>()) {
  const int32_t result = std::visit(
      [&](auto member) -> int32_t {
        using M = std::remove_cvref_t<decltype(values.*member)>;
        if constexpr (std::is_same_v<M, std::string>) {
          return ReadTextRow(row.oid, source, values.*member, defaults.*member);
        } else {
          const M& fallback = defaults.*member;
          int32_t raw = 0;
          const int32_t rc = source.GetInt(row.oid, raw, ToPolicyUnit(row.unit, static_cast<int64_t>(fallback)));
          if (rc != 0) {
            values.*member = fallback;
          } else if constexpr (std::is_same_v<M, bool>) {
            values.*member = raw != 0;
          } else {
            values.*member = static_cast<M>(FromPolicyUnit(row.unit, raw));
          }
          return rc;
        }
      },
      row.field);
  return PolicyVariableMissing(result) ? 0 : result;
}

// Receives a row whose variable could not be read, with the policy error.
template <class V>
using ReadErrorSink = std::function<void(const Row<V>& row, int32_t error)>;

// Reads the rows in order into `values`, a row that is not read taking its
// value in `defaults`; returns how many failed (a missing variable does not).
template <class V>
size_t ReadRows(std::span<const Row<V>> rows, IPolicySource& source, V& values, const V& defaults,
                const ReadErrorSink<V>& onError) {
  size_t failed = 0;
  for (const Row<V>& row : rows) {
    const int32_t rc = ReadRow(row, source, values, defaults);
    if (rc == 0) continue;
    ++failed;
    if (onError) onError(row, rc);
  }
  return failed;
}

// The same with the defaults of a default-constructed struct.
template <class V>
size_t ReadRows(std::span<const Row<V>> rows, IPolicySource& source, V& values, const ReadErrorSink<V>& onError) {
  return ReadRows(rows, source, values, Defaults<V>(), onError);
}

// The row with this label, or null.
template <class V>
const Row<V>* FindRow(std::span<const Row<V>> rows, std::string_view label) {
  for (const Row<V>& row : rows)
    if (label == row.label) return &row;
  return nullptr;
}

// The member a row fills when it is of type T, else null.
template <class T, class V>
T V::*MemberOf(const Row<V>& row) {
  const auto* member = std::get_if<T V::*>(&row.field);
  return member ? *member : nullptr;
}

// A row's value as traces and dumps show it.
template <class V>
std::string ValueText(const Row<V>& row, const V& values) {
  return std::visit(
      [&](auto member) -> std::string {
        const auto& value = values.*member;
        using M = std::remove_cvref_t<decltype(value)>;
        if constexpr (std::is_same_v<M, std::string>) {
          return row.secret ? SetOrNotSet(value) : value;
        } else {
          if (row.secret) return value != M{} ? "(set)" : "(not set)";
          if constexpr (std::is_same_v<M, bool>)
            return value ? "1" : "0";
          else
            return std::to_string(value);
        }
      },
      row.field);
}

// "label: value" for each row, in table order.
template <class V>
void DumpRows(std::span<const Row<V>> rows, const V& values, const std::function<void(const std::string&)>& line) {
  for (const Row<V>& row : rows) line(std::string(row.label) + ": " + ValueText(row, values));
}

// The published values of one store. Every call is thread-safe.
template <class V>
class Snapshot {
 public:
  Snapshot() : m_values(std::make_shared<const V>()) {}

  // The current values; they never change while the pointer is held.
  std::shared_ptr<const V> get() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_values;
  }
  // Replaces the values as one whole.
  void publish(V values) {
    auto next = std::make_shared<const V>(std::move(values));
    std::lock_guard<std::mutex> lock(m_lock);
    m_values = std::move(next);
    ++m_generation;
  }
  // Counts the publishes: a reader that keeps a copy takes a new one when
  // this has moved since.
  uint64_t generation() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_generation;
  }

 private:
  mutable std::mutex m_lock;
  std::shared_ptr<const V> m_values;
  uint64_t m_generation = 0;
};

}  // namespace velmoran::settings
