#pragma once
// The on-demand scanner's item scanner: one stored message (a CDO message,
// standins/exchange/cdo/cdo.h) walked part by part, every text body and
// attachment sent to the scan server (stream_scan.h), each verdict turned
// into an action (verdicts.h), the message changed in place, its
// detections handed to the task report and counted in the task statistics.
//
// The walk visits a collection's parts from the last to the first; embedded
// messages are opened through their data source and written back into
// their part when changed. Nesting is bounded by the task's maximum depth,
// and always by the MIME library's nesting limit (a maximum of 0 means that
// limit): a part not entered (a multipart or an embedded message), a
// multipart that the parser kept whole, an embedded message that cannot be
// opened and a part whose encoding does not decode are each scanned whole,
// as stored, like an attachment (removed or replaced on a verdict, never
// cleaned in place); the depth-exceeded flag is set.
// The parts of a collection that lie past the parser's part budget are cut
// off (mime/limits.h): they are walked as a message of their own; when they
// are clean the item is too, when one of them needs a change the item
// cannot be handled in place and the walk fails with kItemOverLimit, as it
// does past MaxItemParts parts in all (scan_context.h).
// Every type of enclosed mail (message/rfc822, message/global,
// message/news, the first piece of a partial mail) is opened as one, and so
// are a multipart sent in a transfer encoding and the entity an
// opaque-signed S/MIME part carries (what needs a change in them removes the
// part). A part whose body readers decode otherwise than the message object
// does (mime/decodings.h; a text read in its charset, whose bytes a reader
// saves) is scanned in each such decoding too, and one found there takes
// the part with it. Files uuencoded, xxencoded or in BinHex
// inside a body or a text or BinHex attachment are scanned as files, and
// one that is found takes its part with it. What the message object's parts
// do not show is read from the item's text: the other reading of a header
// block that gives a content field twice (walked like parts past the
// budget; several such blocks: kItemOverLimit), and files encoded in a
// preamble or an epilogue (one that is found: kItemOverLimit).
// Under the walk, the item as it would be saved goes once to the engines
// with their own mail, archive and encoding parsing (when the walk changed
// nothing, the item as read): a detection there is in what the walk leaves,
// so the item as read is quarantined and the message emptied to one blank
// text part, which is scanned once more and must come back clean, else the
// item fails with kItemOverLimit; a failed scan fails the item.
// An object is removed only once its quarantine, when one is asked for,
// has succeeded; a failed one ends the walk with its failure.
// A failure of one part ends the walk and the message counts as unchanged:
// the caller saves the message only when pChanged is 1.
//
// Threads: HrODScanMessage runs on many pool threads at once; each call owns
// its context, strategy (with its copy of the task settings), result list
// and message objects. Shared state is reached only through its owners: the
// statistics under their lock, the report and quarantine hooks, which lock
// for themselves. Texts are UTF-8.
#include <cstdint>
#include <string>

#include "mime/limits.h"
#include "ondemand/item_scan/scan_context.h"
#include "standins/exchange/cdo/cdo.h"

namespace velmoran::ods {

// The deepest nesting the walk enters, whatever the task asks for.
inline uint32_t MaxWalkDepth() { return static_cast<uint32_t>(mime::DefaultLimits().nestingDepth); }
// The walk's answer for an item it cannot handle in place: parts past the
// part budget that need a change, or more parts than MaxItemParts.
constexpr HRESULT kItemOverLimit = HResultFromWin32(ERROR_FILE_TOO_LARGE);

class ItemScanner {
 public:
  explicit ItemScanner(ItemScanEnvironment environment) : m_env(std::move(environment)) {}

  // Scans one item. `reserved` is not read; pQuarantined is always 0.
  HRESULT HrODScanMessage(exchange::cdo::IMessage* message, bool allowStripping, uint32_t* pChanged,
                          uint32_t* pQuarantined, HANDLE stopEvent, std::string itemUrl, uint32_t storageIndex,
                          uint64_t reserved, bool inMailbox);

  const ItemScanEnvironment& Environment() const { return m_env; }

 private:
  ItemScanEnvironment m_env;
};

// The walk, for tests that drive it with a context of their own.
HRESULT HrScanMessageEx(exchange::cdo::IMessage* message, SCAN_MESSAGE_CONTEXT* context, bool& changed,
                        bool leaveLastAttachment);

}  // namespace velmoran::ods
