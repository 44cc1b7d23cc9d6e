#pragma once
// The mails the sink sends itself (warnings to senders, recipients and
// administrators): SendIMailMessage composes one through the CDO message
// objects and hands it to the SMTP service's pickup folder (sendusing 1),
// with a Message-ID of the sink's own making (MakeMessageIdText) and the
// own-message stamp kOwnStampField (own_stamp.h), so that the sink passes
// the mail when the service routes it back.
//
// Texts are UTF-8; a null text counts as empty. Failures are only traced:
// SendIMailMessage always returns S_OK and the caller never retries. An
// empty recipient sends nothing; a failing From or Subject leaves the
// field out; a failing To, text body or text body part sends nothing; a
// failing identifier or stamp step sends the mail with CDO's own
// identifier or without the stamp. Every call has its own CDO objects, so
// threads may call at once.
#include <string>

#include "platform/types.h"
#include "standins/exchange/cdo/cdo.h"

namespace velmoran::smtpsink {

HRESULT SendIMailMessage(const char* sender, const char* recipient, const char* subject, const char* body);
// Sets the message's Message-ID field and appends (or, when it exists,
// sets) the stamp field for the mail's one recipient, then updates the
// fields.
void SetCdoMessageIdAndTs(exchange::cdo::IMessage* message, const std::string& recipient);

}  // namespace velmoran::smtpsink
