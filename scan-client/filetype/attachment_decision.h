#pragma once
// The attachment decision every scanner of mail takes (the SMTP sink, the
// real-time store scanner and the on-demand scanner): whether a rule's pair
// of file lists (include, exclude) applies to an attachment, by its name and,
// when recognition is on, by the real types the file-type recogniser finds
// in its content. A rule either selects what is scanned (AttachmentRule::kScan)
// or what is stripped (AttachmentRule::kStrip).
//
// The sender controls both the name and the content, so:
// - names are compared as a client saves them (ComparableFileName: trailing
//   dots and blanks dropped), for the lists and for the extension;
// - content the recogniser cannot name (status kFtrNotRecognised, a status
//   with no extension) and any recogniser failure are scanned whatever the
//   name, and never stripped by type: for stripping, the name alone decides.
//
// The recogniser reads the content through FTR_EXTERNAL_IF (the caller's
// stream, used only during the call), made known to it under a handle of the
// process's table of live streams (FtrStream), never under an address
// printed into a name; ftr_initialize must have run for it to read streams.
// Or the caller recognises its content its own way (RecognitionOf).
//
// Names are UTF-8. Thread-safe; no state of its own, the lists are only
// read. Decisions are traced under "evsi".
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/settings/entries.h"
#include "scan-client/filetype/ftr.h"

namespace velmoran::scanclient {

// Recogniser statuses that count as an answer (2: nothing recognised); any
// other is a failure.
constexpr int32_t kFtrOk = 0;
constexpr int32_t kFtrNotRecognised = 2;
// Characters of the pseudo name of a stream.
constexpr size_t kFtrPseudoNameMax = 63;
// Characters of the recogniser's type text that are read.
constexpr size_t kRecognisedTypesMaxChars = 256;

// Status and the recognised extensions, in the recogniser's order (empty
// unless the status is kFtrOk).
struct Recognition {
  int32_t status = kFtrNotRecognised;
  std::vector<std::string> extensions;
};
// Recognises the attachment's content; a decision calls it at most once, and
// only when the name alone does not decide.
using Recogniser = std::function<Recognition()>;

enum class AttachmentRule { kScan, kStrip };

// The recogniser over typerec, reading the stream (null: not recognised).
Recognition RecogniseStream(FTR_EXTERNAL_IF* stream);
// A recogniser's status and type text as a Recognition: the text split
// (SplitRecognisedExtensions) when the status is kFtrOk.
Recognition RecognitionOf(int32_t status, const char* types);

// A file name as the receiving file system stores it: trailing dots and
// blanks removed ("evil.exe. " is saved as "evil.exe").
std::string_view ComparableFileName(std::string_view name);

// The recogniser's extensions in the order of its text: the text cut to
// kRecognisedTypesMaxChars characters, split at blanks, each token trimmed of
// white space, empty tokens dropped. Empty for a null text or one that is
// not UTF-8.
std::vector<std::string> SplitRecognisedExtensions(const char* types);

// The include list of a scanning rule as it decides: `included`, or every
// file ("*") when the rule names no defined file list (a fresh installation
// defines none): a list that matches nothing would pass every attachment
// unscanned.
const CMatchlistEntry& ScanListOrEveryFile(const CMatchlistEntry& included);

// True when the rule applies to the attachment. An empty name applies.
// Without recognition the exclude list wins over the include list and a
// name on neither does not apply. With it, an included name that is not
// excluded applies without recognition; otherwise the content is recognised:
// - nothing recognised or a failure: kScan applies, kStrip does not;
// - an excluded name stays out only when a recognised type equals its
//   extension (without regard to ASCII case);
// - the rule applies when the name's stem (up to its last ".", or the whole
//   name and a ".") followed by one of the types, tried in order, is
//   included.
bool AttachmentRuleApplies(AttachmentRule rule, std::string_view name, const CMatchlistEntry& included,
                           const CMatchlistEntry& excluded, bool useRecogniser, const Recogniser& recognise);

}  // namespace velmoran::scanclient
