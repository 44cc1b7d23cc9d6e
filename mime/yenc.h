#pragma once
// yEnc, the 8-bit encoding newsreaders decode from plain text. A block is a
// "=ybegin" line (keywords line=, size=, part=, total= and last name=, which
// runs to the end of the line), for a piece of a file a "=ypart begin= end="
// line, the data lines and a "=yend" line (size=, part=, crc32=). A data
// byte is the file's byte plus 42 (mod 256); a byte that would come out as
// NUL, LF, CR or "=" (and any other an encoder chooses, such as a blank or
// a dot at a line's start) is written as "=" and that byte plus 64 more.
// Line ends are no data.
#include <cstdint>

#include "mime/codec_result.h"
#include "mime/mfc_string.h"

namespace velmoran::mime {

// Decodes the first block of text (its "=ybegin" line at the start of the
// text or of a line); the output is never longer than the text. A negative
// code (-1): no "=ybegin" line, or the text ends before the block's "=yend"
// line (a truncated block, or one cut by another "=ybegin"); destination
// holds what was decoded, and the caller scans the text as it stands or
// treats it as content it cannot decode, as it does a uuencoded block that
// fails. Else the count of non-fatal problems, the data decoded whole as a
// newsreader gives it: a size that is not the decoded length (size= of the
// "=ybegin" line for a whole file, the "=ypart" range for a piece, size= of
// the "=yend" line), no size or name on the "=ybegin" line, an "=" that ends
// a line, a "=ypart" line elsewhere than after the "=ybegin" line, a part
// number on the "=yend" line unlike the one on the "=ybegin" line. errorAt:
// the first problem. With name, the block's file name (empty without one).
MfcCodecResult DecodeYenc(const CMfcString& text, CMfcString& destination, CMfcString* name = nullptr);

// One block holding data as a whole file under fileName, in lines of 128
// encoded bytes ended by CR LF; always 0.
MfcCodecResult EncodeYenc(const CMfcString& data, CMfcString& destination, const char* fileName);

// Whether the line [p, p + n) (without its line end) is the yEnc keyword
// line "=y" + keyword ("begin", "part", "end"): the keyword followed by a
// blank or the line's end.
bool IsYencLine(const char* p, uint32_t n, const char* keyword);
// The name= of a "=ybegin" line (empty without one), at most 255 bytes.
CMfcString YencLineName(const char* p, uint32_t n);

}  // namespace velmoran::mime
