#pragma once
// Charset names of encoded words, a bounded case-insensitive search for raw
// header text, and the repair of badly quoted parameter values.
#include <cstdint>

#include "mime/mfc_string.h"

namespace velmoran::mime {

struct MfcCharsetEntry {
  char name[64];
  int32_t number;
};

// Number given by CharsetIdOf to a charset outside the table that the
// converter knows (utf-8, iso-8859-15, gb2312, ...).
constexpr int32_t kCharsetOtherKnown = 15;

// Number of the first table entry whose name equals name (case ignored) over
// the whole name (n == -1) or its first n bytes; -1 when none; 0 for null.
int32_t CharsetIdByName(const char* name, int32_t n);
// The table number of the charset, or kCharsetOtherKnown when the table does
// not list it but the converter knows the name; -1 otherwise.
int32_t CharsetIdOf(const CMfcString& name);
// True when the converter knows the charset name.
bool IsKnownCharset(const CMfcString& name);
const MfcCharsetEntry& CharsetByNumber(int32_t number);

// First place within the first n bytes of the NUL-terminated text where the
// needle occurs, case ignored; the text for an empty needle; null otherwise.
const char* FindNoCase(const char* text, const char* needle, uint32_t n);

// The field text with the named parameter's value enclosed in quotes.
CMfcString QuoteParameterValue(const CMfcString& fieldText, const char* parameterName);

}  // namespace velmoran::mime
