#pragma once
// Content-transfer codecs on CMfcString: base64, quoted-printable, RFC 2047
// encoded words, line-end conversion and whole-text uuencoding. Decoders
// never fail on content; they report what they skipped through the result.
#include <cstdint>

#include "mime/mfc_string.h"

namespace velmoran::mime {

// Base64 with 76-character lines, each ended by CR LF (the last one too).
int32_t EncodeBase64(const CMfcString& source, CMfcString& destination);
// Number of skipped characters outside the alphabet (blanks, line ends and
// "=" are passed over silently).
int32_t DecodeBase64(const CMfcString& source, CMfcString& destination);

// Quoted-printable: "=2E" for a leading dot, "=46" for a leading "From ",
// "=20" for a space before a line end, soft breaks once a line has 73 chars.
int32_t EncodeQuotedPrintable(const CMfcString& source, CMfcString& destination);
// Body decoding: 8-bit bytes are kept, "_" stays "_", only blanks and tabs
// are stripped at line ends. 0 clean, -1 a bad escape, 1 a line ending in
// "==", -2 the output did not fit.
int32_t DecodeQuotedPrintable(const CMfcString& source, CMfcString& destination);
// The "Q" form of an encoded word: as above, and "_" reads as a space.
int32_t DecodeQEncodedWord(const CMfcString& source, CMfcString& destination);

// One "=?charset?B|Q?text?=" word. 0 when the text holds no "=?", -1
// malformed or an unknown encoding letter, -2 charset not listed (unless
// skipCharsetCheck), else the decoder's result.
int32_t DecodeMimeWord(const CMfcString& word, CMfcString& destination, bool skipCharsetCheck);

int32_t ToCrLf(const CMfcString& source, CMfcString& destination);
int32_t ConvertToCrLf(const CMfcString& source, CMfcString& destination);  // same as ToCrLf
int32_t ToLf(const CMfcString& source, CMfcString& destination);
int32_t ToCr(const CMfcString& source, CMfcString& destination);

// Whole-text uuencode through CMfcUuencode: 0 done, -1 failed.
int32_t UuencodeString(const CMfcString& data, CMfcString& destination, const char* fileName,
                       int32_t option);
// Decodes with automatic choice of uu/xx; mode and end lines optional,
// NUL counts as blank, empty lines skipped. Result of CMfcUuencode::Decode.
int32_t UudecodeString(const CMfcString& text, CMfcString& destination, int32_t option1,
                       int32_t option2);

}  // namespace velmoran::mime
