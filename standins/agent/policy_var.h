#pragma once
// Inside of a policy variable handle (shared by the agent's client libraries).
#include <cstdint>
#include <optional>

#include "standins/agent/policy_data.h"

struct ZbPolicyVarObj {
  bool hasOid = false;
  nvpolicy::Oid oid;
  nvpolicy::Value value;
  // The change number a table was read at (ZbpGetPolicy); none for a value
  // made by the caller or replaced since.
  std::optional<uint64_t> readAt;
};
