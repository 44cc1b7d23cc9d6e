#pragma once
// A text (the disclaimer) appended to the text bodies of a MIME message:
// the text/plain and text/html bodies of a single-part or multipart message
// (one multipart/alternative level searched), or a new text/plain part when
// it has none. A body whose charset is known becomes UTF-8 with the text;
// one of unknown charset keeps its bytes and gets the text in the ANSI code
// page. HTML bodies get the text before their end ("</body>" or "</html>",
// whichever comes first), lines ended by "<br>", without escaping.
//
// Each call works only on the message of its call.
#include <cstdint>
#include <string>

#include "mime/body.h"
#include "mime/mfc_string.h"

namespace velmoran::smtpsink {

bool AddTextToSinglePartBody(mime::CMfcMessage* message, const std::u16string& text);
bool AddTextToMultiPartBody(mime::CMfcMessage* message, const std::u16string& text);
bool FindTextBodyParts(mime::CMfcEntity* message, mime::CMfcEntity*& plain, mime::CMfcEntity*& html);
// `kind` 1 plain, 2 HTML; `codePage` 0 for an unknown charset.
bool InsertTextIntoBodyString(mime::CMfcString& body, const std::u16string& text, int kind, uint32_t codePage);

// The HTML placement, on UTF-16 and on 8-bit text alike.
bool InsertIntoHtmlBody(std::u16string& body, const std::u16string& text);
bool InsertIntoHtmlBody(std::string& body, const std::string& text);
// Position of the first "</body>" or "</html>" (without regard to case);
// npos when there is neither.
size_t FindHtmlBodyEnd(const std::u16string& body);
size_t FindHtmlBodyEnd(const std::string& body);
std::u16string TextToHtml(const std::u16string& text);
std::string TextToHtml(const std::string& text);
std::u16string WrapTextInHtml(const std::u16string& text);
std::string WrapTextInHtml(const std::string& text);

void SetCharsetParameter(mime::CMfcEntity* entity, const char* charset);
void Promote7BitTo8Bit(mime::CMfcEntity* entity);

}  // namespace velmoran::smtpsink
