#pragma once
// Inside of a policy variable handle (shared by the agent's client libraries).
#include "standins/agent/policy_data.h"

struct ZbPolicyVarObj {
  bool hasOid = false;
  nvpolicy::Oid oid;
  nvpolicy::Value value;
};
