#pragma once
// One attachment quarantined from an ADO Stream
// (standins/exchange/store/ado_stream.h): its bytes go to a new work file in
// the quarantine client's working directory, and the file is committed
// with CQuarantineManager::commitAttachment, which spools it when the
// manager cannot be reached.
//
// The work file holds a binary stream's bytes from position 0 (read in
// blocks of kAdoReadBlock bytes until a short block or one that is not a
// byte array), or a text stream's text as UTF-16LE without a terminator.
// The metadata is a PBAG of type 0xCCCCCCCC with the attachment bag ids of
// spool_request.h: 0x2000 objectId, 0x2005 sender, 0x2006 recipients,
// 0x200A subject, 0x2007 mailBoxName, 0x2008 parentFolder, 0x2002
// reasonDetails and 0x2003 the size in bytes (32-bit).
//
// The call fails only when neither the commit nor the spool took the
// attachment; no work file is then left behind. E_INVALIDARG for a null
// stream or texts; E_OUTOFMEMORY without a quarantine client or when the
// bag fails; 0x8007010B without a working directory; the stream's, the
// writer's or the commit's failure as it came; E_FAIL for an exception.
#include <cstdint>
#include <string>

#include "platform/types.h"
#include "standins/exchange/store/ado_stream.h"

namespace velmoran::quarantine {

constexpr LONG kAdoReadBlock = 8192;

// `texts`: objectId (the attachment's file name), sender, recipients,
// subject, mailBoxName, parentFolder; a null text is empty. `quarantineId`
// is the id in decimal, or localised text 1003 when the request was
// spooled; `size` the bytes written.
HRESULT QuarantineADOAttachment(exchange::ado::Stream* stream, const char* const* texts, int reasonIndex,
                                const char* reasonDetails, std::string& quarantineId, uint32_t& size);

}  // namespace velmoran::quarantine
