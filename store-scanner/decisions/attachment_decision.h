#pragma once
// Whether a store scanner processes an attachment: by its name against an
// include and an exclude file list and, when recognition is on, by the real
// types the file-type recogniser finds in its content. The real-time store
// scanner and the on-demand item scanner both decide with it; it keeps no
// state of its own, so any program can link it without the store scanner's
// globals.
//
// The recogniser reads the content through FTR_EXTERNAL_IF (the caller's
// stream, used only during the call). The stream is made known to the
// recogniser under a handle of the process's table of live streams
// (scanclient::FtrStream), never under an address printed into a name.
// ftr_initialize must have run for recognition to read streams; a recogniser
// that has nothing loaded answers "not recognised".
//
// Names are UTF-8. Thread-safe. Decisions are traced under "evsi".
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/settings/entries.h"
#include "scan-client/filetype/ftr.h"

namespace velmoran::storescan {

using scanclient::FTR_EXTERNAL_IF;

// Recogniser statuses that count as an answer (2: nothing recognised).
constexpr int32_t kFtrOk = 0;
constexpr int32_t kFtrNotRecognised = 2;
// Characters of the pseudo name and of the recogniser's extension text.
constexpr size_t kFtrPseudoNameMax = 63;
constexpr size_t kFtrExtensionTextMax = 256;

// Status and the recognised extensions, in the recogniser's order (empty
// unless the status is kFtrOk).
struct Recognition {
  int32_t status = kFtrNotRecognised;
  std::vector<std::string> extensions;
};
using Recogniser = std::function<Recognition(FTR_EXTERNAL_IF* stream)>;

// The recogniser over typerec (the default).
Recognition RecogniseStream(FTR_EXTERNAL_IF* stream);
// The recogniser's text split at blanks, at most kFtrExtensionTextMax
// characters read; empty tokens dropped.
std::vector<std::string> SplitExtensions(const char* text);

// The include list of a scanning rule as it decides: `included`, or every
// file ("*") when the rule names no defined file list (a fresh installation
// defines none): a list that matches nothing would pass every attachment
// unscanned.
const CMatchlistEntry& ScanListOrEveryFile(const CMatchlistEntry& included);

// True when the attachment is to be processed. An empty name is processed.
// Without recognition the exclude list wins over the include list and a name
// on neither is not processed. With it, an excluded name is skipped only when
// a recognised type confirms its extension; a name not included is processed
// when its stem followed by a recognised extension is included; a recogniser
// failure (status other than 0 and 2) processes the attachment.
bool AttachmentShouldBeProcessed(const std::string& name, const CMatchlistEntry& included,
                                 const CMatchlistEntry& excluded, FTR_EXTERNAL_IF* stream, bool useRecogniser,
                                 const Recogniser& recogniser = RecogniseStream);

}  // namespace velmoran::storescan
