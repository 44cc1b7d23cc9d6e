#pragma once
// The RTF body of TNEF messages: a text (the disclaimer) appended to the
// end of the compressed RTF body with the synchronisation properties
// adjusted, a small RTF document built from a text (the TNEF warnings), and
// the body turned into plain UTF-16 text for content filtering through the
// messaging library, which stays initialised exactly while such a call runs
// (one process-wide use count under a lock).
//
// Texts to insert are UTF-16; RTF text is 8-bit. Every call works on its own
// data; several threads may call at once.
#include <string>

#include "mime/mfc_string.h"
#include "mime/tnef_message.h"
#include "platform/types.h"

namespace velmoran::smtpsink {

// The body kinds of an RTF text.
enum RtfBodyKind : int { kRtfBodyText = 1, kRtfBodyHtml = 2, kRtfBodyRtf = 3 };

// The use count of the messaging library.
HRESULT mapi_initialize();
void mapi_cleanup();

// HTML when the text holds "\fromhtml", TEXT when "\fromtext", else RTF.
RtfBodyKind GetRtfBodyKind(const mime::CMfcString& rtf);
// The fragment that carries `text` into an RTF body of `kind`; false (and
// nothing built) for an empty text.
bool prepare_text_to_insert_into_rtf(const std::u16string& text, RtfBodyKind kind, mime::CMfcString& fragment);
// Puts the fragment of `text` before the last "}" of `rtf`; one zero byte
// is appended either way. False when nothing was placed.
bool add_text_to_rtf(mime::CMfcString& rtf, const std::u16string& text);
// Appends `text` to the message's RTF body (a default one when it has none)
// and stores it back; false when the message is unchanged.
bool AddTextToTnefRtfBody(mime::CMfcTnefMessage* message, const std::u16string& text);
// An RTF document of a text (null: none), for the TNEF warnings.
const char* BuildRtfFromText(const char16_t* text, mime::CMfcString& rtf);
// The text of a PR_RTF_COMPRESSED value; false when nothing was obtained.
bool GetANSIBodyFromRTF(const mime::CMfcString& compressed, std::u16string& text);

}  // namespace velmoran::smtpsink
