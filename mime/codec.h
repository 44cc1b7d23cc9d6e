#pragma once
// Content-transfer codecs on CMfcString: base64, quoted-printable, RFC 2047
// encoded words, line-end conversion and whole-text uuencoding. Decoders
// never fail on content; they report what they skipped through the result,
// with the offset of the first irregular input byte.
#include <cstddef>
#include <cstdint>

#include "mime/codec_result.h"
#include "mime/mfc_string.h"

namespace velmoran::mime {

// Base64 with 76-character lines, each ended by CR LF (the last one too).
MfcCodecResult EncodeBase64(const CMfcString& source, CMfcString& destination);
// The same from bytes the caller holds (a mapped file), without a copy.
MfcCodecResult EncodeBase64(const void* data, size_t length, CMfcString& destination);
// Count (and first offset) of the characters DecodeBase64 would skip, without
// decoding.
MfcCodecResult CheckBase64(const CMfcString& source);
// Number of skipped characters outside the alphabet (blanks, line ends and
// "=" are passed over silently); errorAt is the first of them.
MfcCodecResult DecodeBase64(const CMfcString& source, CMfcString& destination);
// base64 read line by line, as readers that pass over lines that are no
// base64 do: a line holding a character outside the alphabet (besides "="
// padding at its end, blanks and the line end), or a count of characters
// that is no multiple of four before the last line kept, is left out, and
// the lines kept are decoded as one text. The count of lines left out;
// errorAt is where the first of them begins.
MfcCodecResult DecodeBase64Lines(const CMfcString& source, CMfcString& destination);
// The count (and first offset) of the lines DecodeBase64Lines would leave
// out, without decoding.
MfcCodecResult CheckBase64Lines(const CMfcString& source);

// Quoted-printable: "=2E" for a leading dot, "=46" for a leading "From ",
// "=20" for a space before a line end, soft breaks once a line has 73 chars.
MfcCodecResult EncodeQuotedPrintable(const CMfcString& source, CMfcString& destination);
// Body decoding: 8-bit bytes are kept, "_" stays "_", only blanks and tabs
// are stripped at line ends. 0 clean, -1 a bad escape, 1 a line ending in
// "==", -2 the output did not fit.
MfcCodecResult DecodeQuotedPrintable(const CMfcString& source, CMfcString& destination);
// One body's text, decoded as above. For content that is not text (RFC
// 2045: its encoding holds no hard line breaks) a line break that ends the
// text is the line end before the next delimiter or at the end of the
// message, and no part of the content.
MfcCodecResult DecodeQuotedPrintableBody(const CMfcString& source, CMfcString& destination, bool text);
// Encodes one body so that DecodeQuotedPrintableBody gives the content back
// byte for byte: content that is not text and ends with CR LF gets a
// closing soft line break ("=") after that line break.
MfcCodecResult EncodeQuotedPrintableBody(const CMfcString& source, CMfcString& destination, bool text);
// The "Q" form of an encoded word: as above, and "_" reads as a space.
MfcCodecResult DecodeQEncodedWord(const CMfcString& source, CMfcString& destination);

// One "=?charset?B|Q?text?=" word. 0 when the text holds no "=?", -1
// malformed or an unknown encoding letter, -2 charset not listed (unless
// skipCharsetCheck), else the decoder's result.
MfcCodecResult DecodeMimeWord(const CMfcString& word, CMfcString& destination,
                              bool skipCharsetCheck);

// The value of a hexadecimal digit (either case), -1 for any other byte.
int HexValue(unsigned char c);

MfcCodecResult ToCrLf(const CMfcString& source, CMfcString& destination);
// Same as ToCrLf.
MfcCodecResult ConvertToCrLf(const CMfcString& source, CMfcString& destination);
MfcCodecResult ToLf(const CMfcString& source, CMfcString& destination);
MfcCodecResult ToCr(const CMfcString& source, CMfcString& destination);

// Whole-text uuencode through CMfcUuencode: 0 done, -1 failed.
MfcCodecResult UuencodeString(const CMfcString& data, CMfcString& destination,
                              const char* fileName, int32_t option);
// Decodes with automatic choice of uu/xx; mode and end lines optional,
// NUL counts as blank, empty lines skipped. Result of CMfcUuencode::Decode,
// errorAt its first problem.
MfcCodecResult UudecodeString(const CMfcString& text, CMfcString& destination,
                              int32_t option1, int32_t option2);

}  // namespace velmoran::mime
