#pragma once
// Putting a quarantined item back into the mail flow, and recognising it
// when it comes back through the routing sink.
//
// RevertQuarantinedObject carries out one release (request type 32) or
// reprocess (16) request of VLT_Out: the request header and its bag (the
// storage path 0xFFFF0001 first, then optional forward recipients
// 0xFFFF0000, then the item's metadata). It forks a new message from the
// internal request mail, fills and commits it and submits it through the
// server object:
// - a whole mail (0x33333333) is the stored mail with a new Message-ID
//   (the release mark, quarantine-client/release) and Date, the stored
//   message properties (bag 0x0FFF) put back, and the stored recipients
//   (bags 0x1FFF, those already delivered left out) or the forward list;
// - an attachment (0xCCCCCCCC) comes back as a new mail from
//   NotificationSenderAddress: the returned-quarantine template's
//   explanation and the stored bytes (the shared builder of
//   quarantine-client/release, To folded before column kToFoldWidth), to
//   the forward list or the item's recipients. "ex:" and "x500:" addresses
//   are recipients but not in To.
// The new message carries product properties 0 (1), 1 (the id), 2 (5 mail,
// 10 attachment) and, for a release only, 3 (1: pass unscanned).
//
// The stored file is read only through the shared confinement of
// quarantine-client/release/stored_file.h, below the quarantine store or the
// working directory (or the same name in the working directory).
//
// The new message is submitted from the run's own thread, so the host routes
// it (through this sink too) and re-injects it before it answers (a mail of
// its own, mailmsg.h): the answer is the copy's outcome. While it submits,
// the item's reports are held (HoldReport): what the routing sink reports
// on the copy's way (a release at once, a reprocess with its scan's
// outcome) is sent once the host has taken the copy, and dropped when it
// has not.
//
// The outcome is reported to the quarantine manager (completion, with the
// status), spooled when the manager cannot take it: a report held on the
// copy's way, else 0 for an attachment submitted; the failure status when
// nothing is submitted (CannotBeDelivered with no recipient left;
// SourceFileNotFound for a stored file missing or refused; InternalError for
// the rest). A copy the host did not take is not reported: the result is
// kRevertTryLater and the request is to stay for a later run.
//
// One request at a time (the single run over VLT_Out); IsReleasedFromQuarantine
// runs on any SMTP thread and writes at most product property 3.
#include <cstdint>

#include "platform/types.h"
#include "quarantine-client/property_bag.h"
#include "quarantine-client/quarantine_client.h"
#include "quarantine-client/spool_request.h"
#include "standins/exchange/mailmsg/mailmsg.h"

namespace velmoran::smtpsink {

// Values of product property 2.
constexpr DWORD kRecreatedMail = 5;
constexpr DWORD kRecreatedAttachment = 10;
// An address in To that would start at this line length goes to a new line.
constexpr size_t kToFoldWidth = 100;
// Addresses taken from one stored recipient.
constexpr size_t kMaxRecipientAddresses = 22;

// What RevertQuarantinedObject answers when the host did not take the new
// message: nothing was reported, the request waits for a later run.
constexpr HRESULT kRevertTryLater = E_PENDING;

// Returns the status it reported (S_OK also for a whole mail submitted whose
// copy reported nothing on its way); kRevertTryLater; E_POINTER without a
// manager, when nothing is reported.
HRESULT RevertQuarantinedObject(const VltRequestHeader& header, CPropertyBag& bag, IMailMsgProperties* templateMessage,
                                ISMTPServer* server, CQuarantineManager* manager);

// A report on a re-created item (NotifyVLT's arguments) made while the run
// submits its copy: kept for the run, which sends it once the host has
// taken the copy. False, and nothing kept, for an item not being submitted.
bool HoldReport(uint64_t quarantineId, bool processCompleted, int32_t processStatus, const char* reasonDetails);

// True for a message the sink re-created (product property 0 non-zero,
// property 2 kRecreatedMail or kRecreatedAttachment, which `kind` receives,
// and a digits-only id in property 1) or, with `checkMessageId`, one whose
// Message-ID is a release mark of this installation for its envelope
// sender: then product property 3 is set to 1 and `kind` is kRecreatedMail.
// `quarantineId` receives the item's id.
bool IsReleasedFromQuarantine(IMailMsgProperties* message, DWORD& kind, bool checkMessageId, uint64_t& quarantineId);

}  // namespace velmoran::smtpsink
