#pragma once
// Subjects, header words and encoded words: subject edits, removal of the
// MIME fields, RFC 2047 encoded words decoded into UTF-16 or UTF-8 text,
// quoted-printable texts folded into encoded words, a quoted-printable
// encoder for header texts, line wrappers, the file-name part of a path, and
// the safe form of a text put into a header field.
//
// Encoded word: "=?" charset "?" B|Q "?" text "?=". Plain text around and
// between encoded words is kept; white space between two adjacent encoded
// words is dropped. Any charset ICU knows is decoded.
#include <cstdint>
#include <string>

#include "mime/message.h"

namespace velmoran::mime {

// False for a null message or an empty text.
bool ChangeSubject(CMfcMessage* message, const CMfcString& text);
bool AddToSubject(CMfcMessage* message, const CMfcString& text);
// Removes every field whose name begins with "content-" or "mime-version".
void RemoveMimeFields(CMfcBasicMessage& message);

// Appends the decoded word (or the whole text when it is no word that
// decodes) to out. 0 decoded, -1 no well-formed B or Q word, else the
// decoder's result.
int32_t DecodeEncodedWord(const CMfcString& word, std::u16string& out, uint32_t defaultCodePage);
// The charset of the first encoded word, when the text starts one at its
// first "=?"; else empty.
CMfcString GetEncodedWordCharset(const CMfcString& text);
// A header text with its encoded words decoded; plain text in the default
// code page.
void DecodeEncodedWordsToWide(const CMfcString& text, std::u16string& out,
                              uint32_t defaultCodePage);
// An 8-bit file name with its encoded words decoded to UTF-8 and line
// breaks removed; the whole name (unfolded) when a word does not decode.
void DecodeFileNameWords(const CMfcString& name, CMfcString& out);
// The same into a buffer, always ending with a zero byte.
void DecodeFileNameToBuffer(const CMfcString& name, char* buffer, uint32_t size);
// The name with its encoded words decoded (the name itself when none is
// there or one does not decode), cut to maximum bytes at a character
// boundary.
void DecodeEncodedFileName(const CMfcString& name, CMfcString& out, uint32_t maximum);

// Folds a quoted-printable text into "unknown-8bit" Q words of 50
// characters.
void QPHeaderWrap(CMfcString& text);
// Cuts a Q-encoded text into words of the charset, never inside an escape.
void FormatIntoEncodedWords(CMfcString& text, const char* charset);
// Quoted-printable for header texts (no soft breaks). Always 0.
int32_t EncodeQuotedPrintableText(const CMfcString& text, CMfcString& out);
void WrapLines(CMfcString& text, uint32_t width);
void WrapFlowed(CMfcString& text, uint32_t width, uint32_t breakLength);
// True when the text is empty or made of blanks only.
bool IsBlank(const CMfcString& text);
// The path's last component, or with levels more of its parents.
const char* get_filename(const char* path, int32_t levels);

// A text made safe for a header field: no NUL, line breaks unfolded or
// turned into blanks, and encoded as UTF-8 B words (or "unknown-8bit" ones
// for other bytes) when it holds anything but printable ASCII.
CMfcString EncodeHeaderText(const CMfcString& text);

}  // namespace velmoran::mime
