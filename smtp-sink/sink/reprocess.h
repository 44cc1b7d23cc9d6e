#pragma once
// Release and reprocess requests through internal mail. The hook layer
// writes each request as a file into "VLT_Out" of the quarantine working
// directory and then sends one stamped internal mail; the routing sink
// stops that mail's delivery and, when IsReprocessRequest accepts it, has
// AccomplishReprocessRequests carry out every file waiting in VLT_Out.
//
// IsReprocessRequest: the subject carries a fresh stamp of this
// installation (quarantine-client/mark/internal_request.h), so does the
// Message-ID, From equals To
// and, when NotificationSenderAddress is set, equals that too.
//
// AccomplishReprocessRequests: one run at a time per machine (the named
// event kReprocessEventName) and per process (a busy flag). A run walks
// VLT_Out (only when it is confined: spool_request.h's CheckSpoolFolder)
// for "NVAVMSE*.VLT" in name order, checking the shutdown event before
// each file: a release (32) or reprocess (16) goes to
// RevertQuarantinedObject, other kinds and unreadable files are dropped.
// A request file is deleted only once its item is reported: its copy taken
// by the host, or its failure. The run submits from a thread of its own
// (the calling thread waits for it), so each copy is a mail of its own
// whose submission answers once it is re-injected (the host lets such a
// copy of the request mail in within that mail's share of its routing
// budget, whatever its size); a request whose copy
// the host did not take stays in VLT_Out, and the result is false: the
// request mail is then deferred, and its retry carries the request out (so
// does a run that the shutdown event stopped before its last file).
// Files that are not this account's own regular files are moved into
// kRefusedRequestsFolder with a trace line; a file that cannot be deleted
// is moved there too, or else skipped for the rest of the run. The walk is
// repeated while a pass handled a file or a request mail came in during the
// run (a mail that finds the run busy asks for one more walk), at most
// kMaxRequestPasses times.
//
// Threads: any SMTP thread may call both; the run itself is one thread's.
#include <cstdint>
#include <functional>

#include "platform/kobj/kobj.h"
#include "platform/types.h"
#include "quarantine-client/property_bag.h"
#include "quarantine-client/quarantine_client.h"
#include "quarantine-client/spool_request.h"
#include "standins/exchange/mailmsg/mailmsg.h"

namespace velmoran::smtpsink {

constexpr const char kReprocessEventName[] = "C854D8C6-6EDD-4ca2-958F-46B03B0C9E4F";
constexpr const char kRefusedRequestsFolder[] = "Refused";
constexpr int kMaxRequestPasses = 16;
// Message texts read for the check: at most this many characters.
constexpr DWORD kRequestFieldChars = 511;

bool IsReprocessRequest(IMailMsgProperties* message);

// False when a request waits for a retry (see above).
bool AccomplishReprocessRequests(IMailMsgProperties* request, ISMTPServer* server, plat::Handle shutdownEvent);

namespace test {
// Replaces what a run does with each release or reprocess request (null:
// RevertQuarantinedObject again).
using RevertCall = std::function<HRESULT(const VltRequestHeader&, CPropertyBag&, IMailMsgProperties*, ISMTPServer*,
                                         CQuarantineManager*)>;
void SetRevertCall(RevertCall call);
}  // namespace test

}  // namespace velmoran::smtpsink
