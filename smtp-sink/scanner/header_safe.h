#pragma once
// Header-safe text: a field value built from text of outside origin (a
// decoded subject, a sender's name, test names a server sent) with C0
// controls (CR and LF among them) and DEL dropped, and anything but
// printable ASCII written as RFC 2047 UTF-8 words. With `address`, an
// address in angle brackets at the end stays as written, outside the words.
// Texts are UTF-8; nothing here keeps state.
#include <string_view>

#include "mime/mfc_string.h"

namespace velmoran::smtpsink {

mime::CMfcString HeaderSafe(std::string_view text, bool address = false);

}  // namespace velmoran::smtpsink
