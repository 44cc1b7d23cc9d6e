#pragma once
// Small edits of message objects (standins/exchange/cdo/cdo.h) around the
// item scanner's walk: a non-MIME message switched to MIME, signed or
// encrypted content recognised, a named text attachment presented as
// binary, the HTML alternative made from a text body removed, and a body
// part deleted or emptied into a blank text/plain part.
//
// Every operation but the two text tests runs under the exception guard
// (scan_common.h). Objects belong to the caller's thread; nothing is kept.
// Texts are UTF-8.
#include <string>

#include "platform/types.h"
#include "standins/exchange/cdo/cdo.h"

namespace velmoran::ods {

namespace cdo = exchange::cdo;

// The marker comment of an HTML body made from a text body, and where it
// stands after the start of "<BODY>".
constexpr const char kFakeHtmlMarker[] = "<!-- Converted from text/plain format -->";
constexpr size_t kFakeHtmlMarkerOffset = 8;

// A header parameter value for a file name: quotes and backslashes escaped,
// CR, LF and control characters dropped; a name with non-ASCII characters is
// given as an RFC 2231 extended value instead (`extended` set: write it as
// name*=value, without quotes).
std::string FileNameParameter(const std::string& name, bool& extended);
// `parameter`="value" or `parameter`*=utf-8''value for a file name.
std::string FileNameAssignment(const char* parameter, const std::string& name);

void CheckForAttachAsText(cdo::IBodyPart* part);
// Lower-cases `contentType` in place.
bool IsSignedOrCryptedContent(std::string& contentType);
void SwitchOnMimeFormatted(cdo::IMessage* message);
bool IsThereHtmlBody(cdo::IMessage* message);
bool IsItFakeHtmlBody(const std::string& html);
void RemoveFakeHtmlBody(cdo::IMessage* message);
// Deletes part `index` (1-based) of `parts`, or empties it when asked to
// leave the last one or when the deletion fails; the failure of both is
// returned.
HRESULT DeleteAttachment(cdo::IMessage* message, cdo::IBodyParts* parts, LONG index, bool leaveLastAttachment);
HRESULT TruncateAttachmentContent(cdo::IBodyPart* part);
HRESULT ConvertToPlainTextPart(cdo::IBodyPart* part);

}  // namespace velmoran::ods
