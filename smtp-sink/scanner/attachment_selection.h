#pragma once
// Attachment selection: whether a rule's pair of file lists (include,
// exclude) applies to an attachment, by its name and, when the file-type
// recogniser found real types in its content, by those; and the small tests
// of the part walk: the TNEF and OLE signatures, an extension test, the
// name of a part, and the recogniser of the virus-information text that a
// scanner leaves in place of a removed attachment
// (quarantine-client/templates/virus_info.h).
//
// Names, patterns and the recognised-type text are UTF-8 (a null text is
// taken as empty). No state of its own; the lists are only read. Decisions
// are traced under the sink's module name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/settings/entries.h"
#include "mime/message.h"

namespace velmoran::smtpsink {

class NVItemScanner;

// Characters of the recognised-type text that are read.
inline constexpr size_t kRecognisedTypesMaxChars = 256;
// Characters of a name's extension that MatchesExtension compares.
inline constexpr size_t kComparedExtensionMaxChars = 256;

// True when the text starts with the prefix, without regard to ASCII case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

// A file name as the receiving file system stores it: trailing dots and
// blanks removed ("evil.exe. " is saved as "evil.exe"). File lists and
// extension tests compare this form.
std::string_view ComparableFileName(std::string_view name);

// The recogniser's extensions in the order of its text: the text cut to
// kRecognisedTypesMaxChars characters, split at blanks, each token trimmed of
// white space, empty tokens dropped. Empty for a null text or one that is
// not UTF-8.
std::vector<std::string> SplitRecognisedExtensions(const char* types);

// True when the rule applies to the attachment (its ComparableFileName).
// Without recognised types (null,
// empty or only blanks) the name decides: excluded names never, included ones
// always. With them, an excluded name stays excluded only when a recognised
// type equals its extension (without regard to case), and a name that is not
// included is included when its base followed by "." and one of the types,
// tried in order, is.
bool attachmentShouldBeProcessed(const char* fileName, const CMatchlistEntry& include, const CMatchlistEntry& exclude,
                                 const char* recognisedTypes);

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
