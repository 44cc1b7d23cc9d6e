#pragma once
// The one reader of a policy-change notification (CHN_POLICY_CHANGED): it
// walks the changed OIDs the message packs, in order, and hands each to the
// caller twice over: as its dotted text and as a policy variable (for OID
// comparisons). An OID whose text does not fit 256 bytes is handed over with
// an empty text and its variable. The text ends in a NUL (its data() is a C
// string) and lasts for the call.
//
// Trace lines, under `trace.module`: "Error %d in ZbpGetFirstChange\n"
// (error, level 1) when the message is no change notification; "Change
// notify #%d: %d entrie(s)\n" at `trace.noticeLevel` and "Changed oid - %s\n"
// per readable OID at `trace.oidLevel` (0: not traced).
//
// False when the message could not be read (nothing was handed over).
// No threads of its own: it runs on the caller's (the agent's pump).
#include <functional>
#include <string_view>

#include "standins/agent/nvma.h"
#include "standins/agent/nvpmapi.h"

namespace velmoran::policy {

struct ChangeTrace {
  const char* module = "";
  int noticeLevel = 0;
  int oidLevel = 0;
};

using ChangedOid = std::function<void(std::string_view oid, ZbPolicyVar var)>;

bool ReadPolicyChange(HNVMAMSG message, const ChangeTrace& trace, const ChangedOid& each);

}  // namespace velmoran::policy
