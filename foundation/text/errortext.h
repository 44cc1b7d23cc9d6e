#pragma once
// Fixed English texts of error codes for traces and alerts: one formatter for
// every facility, each facility's text from its own constant table. No state,
// no locks; the caller owns the buffer.
#include <cstddef>
#include <cstdint>

// Facilities of NvFormatErrorText.
constexpr int NV_FACILITY_SYSTEM = 0;     // system error codes
constexpr int NV_FACILITY_CRT = 1;        // run-time library error numbers
constexpr int NV_FACILITY_SOCKET = 2;     // socket error numbers (10004 ...)
constexpr int NV_FACILITY_SCIP = 3;       // scan protocol
constexpr int NV_FACILITY_NVMA = 4;       // management agent
constexpr int NV_FACILITY_POLICY = 5;     // policy library
constexpr int NV_FACILITY_FM = 6;         // scan engine framework
constexpr int NV_FACILITY_CDO = 8;        // mail message objects
constexpr int NV_FACILITY_EXCEPTION = 10; // hardware exceptions

// Minimum buffer size that NvFormatErrorText writes into.
constexpr size_t kNvErrorTextMinBuffer = 20;

// Writes the text of `code` in `facility` into `buffer` (UTF-8, cut at a
// character boundary to fit `size` bytes with its NUL) and returns `buffer`.
// A null buffer or one smaller than 20 bytes gives null (a small buffer is
// emptied). A system code without a known text leaves the buffer empty.
char* NvFormatErrorText(int facility, int32_t code, char* buffer, size_t size);

// The table text of a code, "Unknown error" when the facility's table has no
// row for it; null for a facility without a table (system, run-time library).
const char* NvErrorTableText(int facility, int32_t code);
