#pragma once
// The small tests of the part walk: the TNEF and OLE signatures, an
// extension test, the name of a part, and the recogniser of the
// virus-information text that a scanner leaves in place of a removed
// attachment (lib/templates/virus_info.h). Which attachments a
// rule applies to is the scan client's attachment decision
// (scan-client/filetype/attachment_decision.h).
//
// Names and patterns are UTF-8. No state of its own. Traced under the sink's
// module name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mime/message.h"
#include "scan-client/filetype/attachment_decision.h"

namespace velmoran::smtpsink {

class NVItemScanner;

// Characters of a name's extension that MatchesExtension compares.
inline constexpr size_t kComparedExtensionMaxChars = 256;

// True when the text starts with the prefix, without regard to ASCII case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

// Names are compared as a client saves them (the scan client's attachment
// decision, which also decides which attachments a rule applies to).
using scanclient::ComparableFileName;

// The text is longer than the signature and starts with it: TNEF 78 9F 3E 22,
// OLE compound file D0 CF 11 E0 A1 B1 1A E1. False for null.
bool HasTnefSignature(const mime::CMfcString* text);
bool HasOleSignature(const mime::CMfcString* text);

// True when the name (its ComparableFileName) matches the pattern. A
// pattern with "*" or "?" is the
// foundation's extension wildcard test; any other is compared, without regard
// to case, with the text after the name's last "." (at most
// kComparedExtensionMaxChars characters, trimmed). False for an empty name or
// a null or empty pattern.
bool MatchesExtension(std::string_view name, const char* pattern);

// The part's name as GetAttachmentName gives it ("nameless_attachment_<index>"
// for a part without one; UTF-16LE for a TNEF message); empty for an index
// outside the message.
mime::CMfcString GetPartNameOrDefault(mime::CMfcMessage* message, int32_t index);

// What a virus-information text says (templates/virus_info.h), sizes and creator in
// decimal; valid once it was read.
struct VirusInfoRecord {
  std::string fileName;
  std::string fileSize;
  std::string type;
  std::string message;
  std::string server;
  std::string quarantineId;
  std::string creator;
  bool valid = false;
};

// True when the item is a virus-information text named `replacementName`
// (kDefaultReplacementName when empty; without regard to case) or an OLE
// package of one; `record` then holds it and `kind` its quarantine reason,
// from the start of its message: localised text 1013 scan failure, 1011
// disallowed attachment, 1017 suspicious, "grayware" or "greyware" grayware,
// anything else infection.
bool IsItVirusInfoFile(NVItemScanner& item, std::string_view replacementName, VirusInfoRecord& record, int& kind);

}  // namespace velmoran::smtpsink
