#pragma once
// SM_CONTEXT_IF: how the scan client reaches the object it scans. A scanner
// implements it on the object and hands it to zbsm_ScanContent; the client
// calls it only on the thread that called zbsm_ScanContent, without locking.
//
// Texts are 8-bit, NUL-terminated, owned by the implementation and valid
// until the scan call returns; a null text counts as none. Stream operations
// return HRESULT-style statuses (negative is a failure).
//
// Order of calls for one scan: the four first slots when the scan starts;
// ReadStream(0, 8 bytes) to learn whether the object is empty;
// GetScanOptions when the transaction starts (message version 0x105 on);
// ReadStream in 32768-byte blocks at rising offsets while the content goes
// out; Quarantine once with a verdict other than clean or error; NewStream
// and WriteStream (a last call of size 0 ends it) when cleaned content comes
// back; SetInteractionData at the end of a successful scan.
#include <cstdint>

#include "platform/types.h"

namespace velmoran::scanclient {

// The flags word of GetScanFlags (16 bits used).
constexpr uint32_t SM_SCAN_TYPE_MASK = 0x000F;         // 1 asks for disinfection
constexpr uint32_t SM_SCAN_TYPE_DISINFECT = 1;
constexpr uint32_t SM_FLAG_REPORT_SPAM_TESTS = 0x1000;  // with spam checking
constexpr uint32_t SM_FLAG_VOD = 0x2000;                // virus outbreak detection
constexpr uint32_t SM_FLAG_SPAM = 0x4000;               // spam checking
constexpr uint32_t SM_FLAG_VIRUS = 0x8000;              // virus check
// Virus checking is also on when no bit of this mask is set.
constexpr uint32_t SM_FLAG_CHECKS = 0xFFF0;

// Scan results the client reports (zbsm_ScanContent's result and the type
// given to Quarantine), the one list every scanner uses: the wire results 0
// to 6 (the same numbers, checked where the client reads them), -1 for a
// failed scan, and one the wire never carries: the object was not scanned
// and is let through because the administrator's error action says so.
namespace result {
constexpr int32_t kError = -1;
constexpr int32_t kClean = 0;
constexpr int32_t kInfected = 1;
constexpr int32_t kDisinfected = 2;
constexpr int32_t kReplaced = 3;  // the object's content was replaced
constexpr int32_t kSuspicious = 4;
constexpr int32_t kUnsafe = 5;
constexpr int32_t kGrayware = 6;
constexpr int32_t kPassedUnscanned = 7;
}  // namespace result

class SM_CONTEXT_IF {
 public:
  virtual ~SM_CONTEXT_IF() = default;
  virtual const char* GetObjectName() = 0;   // "unknown" when null or empty
  virtual const char* GetLogName() = 0;      // the first context text
  virtual const char* GetContextText() = 0;  // the second context text
  // The flags word; the client presets the two values to 0 and 1 and passes
  // them with the transaction.
  virtual uint32_t GetScanFlags(uint32_t* value1, uint32_t* value2) = 0;
  virtual const char* GetScanOptions() = 0;  // appended to the client's own options
  // Copies up to `size` bytes from `offset`; fewer (also 0) mark the end.
  virtual HRESULT ReadStream(uint32_t offset, void* buffer, uint32_t size, uint32_t* read) = 0;
  virtual HRESULT NewStream() = 0;
  virtual HRESULT WriteStream(uint32_t offset, const void* data, uint32_t size, uint32_t* written) = 0;
  // Result 1 to 6 with its text and the server that gave it.
  virtual void Quarantine(int32_t result, const char* text, const char* server) = 0;
  virtual void SetInteractionData(const char* server) = 0;
};

}  // namespace velmoran::scanclient
