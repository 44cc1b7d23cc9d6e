#pragma once
// The Information Store's virus-scanning interface (version 2.x) as a
// scanning library sees it: the host services and the item interface the
// store hands over, the property values an item gives, the result codes and
// the library's exports, looked up by name.
//
// Both interfaces are plain tables of operations without reference counting:
// the store owns them and keeps them alive for the call they are given to
// (the host services from VirusScanInit2 to VirusScanTerm2). Property values
// come from GetProps in an array the store allocates; the library gives it
// back with FreePropValues and the same count. Texts of property values are
// UTF-8 and owned by that array; a text value may carry a null pointer.
//
// The store calls the exports on many threads at once; each item interface
// is used by the one thread it was given to.
//
// Besides its bodies, attachments and embedded objects, the store hands
// over each message whole, once its parts are scanned: an item of its own
// whose content is the message's MIME text as the store would serve it, with
// the message's properties, the content type kWholeItemType and
// PROPTAG_WHOLE_ITEM set to 1. A library that finds anything in it makes the
// store refuse the message (it cannot be cleaned in place); a failed scan
// leaves it unserved. No item, whole or part, is larger than kMaxItemBytes.
#include <cstddef>
#include <cstdint>

#include "platform/types.h"

namespace velmoran::vsapi {

// Property types (low 16 bits of a tag).
constexpr uint32_t PT_LONG = 0x0003;
constexpr uint32_t PT_ERROR = 0x000A;
constexpr uint32_t PT_STRING8 = 0x001E;
constexpr uint32_t PT_UNICODE = 0x001F;
constexpr uint32_t PT_SYSTIME = 0x0040;
constexpr uint32_t PT_BINARY = 0x0102;
constexpr uint32_t PropType(uint32_t tag) { return tag & 0xFFFFu; }
constexpr uint32_t PropId(uint32_t tag) { return tag >> 16; }
// The tag a missing property comes back with.
constexpr uint32_t ErrorTag(uint32_t tag) { return (tag & 0xFFFF0000u) | PT_ERROR; }
constexpr HRESULT MAPI_E_NOT_FOUND = MakeHr(0x8004010Fu);

// One property value: the field its type selects holds the value.
struct SPropValue {
  uint32_t ulPropTag = 0;
  int32_t l = 0;                // PT_LONG, PT_ERROR
  const char* lpsz = nullptr;   // PT_UNICODE, PT_STRING8
  uint64_t ft = 0;              // PT_SYSTIME: 100 ns since 1601-01-01
  uint32_t cb = 0;              // PT_BINARY
  const uint8_t* lpb = nullptr;
};

// Results written through VirusScanAndClean2's result pointer.
constexpr uint32_t VIRSCAN_NO_VIRUS = 0;
constexpr uint32_t VIRSCAN_VIRUS_PRESENT = 1;
constexpr uint32_t VIRSCAN_VIRUS_CLEANED = 2;

// The mark of the whole message (PT_LONG, 1), which parts do not carry, and
// its content type.
constexpr uint32_t PROPTAG_WHOLE_ITEM = 0xD0020003;
constexpr const char kWholeItemType[] = "message/rfc822";
// The largest item the store keeps and hands over.
constexpr size_t kMaxItemBytes = 64u << 20;

// The lowest interface version a 2.x library accepts.
constexpr uint32_t kInterfaceVersion2 = 0x20000;
// The answer to a refused start or interface version.
constexpr HRESULT VSAPI_E_NOT_STARTED = MakeHr(0x80040110u);

class IVirusScanHost {
 public:
  virtual void* Allocate(uint32_t size) = 0;                       // slot 0
  virtual void* Reallocate(void* block, uint32_t size) = 0;         // slot 1
  virtual void Free(void* block) = 0;                               // slot 2
  virtual void FreePropValues(uint32_t count, SPropValue* values) = 0;  // slot 3

 protected:
  ~IVirusScanHost() = default;
};

class IVirusScanItem {
 public:
  virtual HRESULT ReadStream(uint32_t offset, void* buffer, uint32_t size, uint32_t* read) = 0;
  virtual HRESULT WriteStream(uint32_t offset, const void* buffer, uint32_t size, uint32_t* written) = 0;
  // Gives the item a new, empty content that later writes fill.
  virtual HRESULT NewStream() = 0;
  // Values in the order of the tags; a missing property comes back with
  // ErrorTag(tag) and MAPI_E_NOT_FOUND.
  virtual HRESULT GetProps(uint32_t count, const uint32_t* tags, SPropValue** values) = 0;
  virtual HRESULT SetProp(const SPropValue& value) = 0;

 protected:
  ~IVirusScanItem() = default;
};

// The exports, by name.
using PFN_VirusScanInit2 = HRESULT (*)(const char* host, uint32_t interfaceVersion, IVirusScanHost* services,
                                       uint32_t vendorSize, char* vendor, uint32_t* version, void** context);
using PFN_VirusScanAndClean2 = HRESULT (*)(void* context, IVirusScanItem* item, uint32_t* result, uint32_t nameSize,
                                           char* name);
using PFN_VirusScanTerm2 = void (*)(void* context);
using PFN_PXS_Context_Changed = uint32_t (*)(void* unused);
constexpr const char* kExportInit = "VirusScanInit2";
constexpr const char* kExportScan = "VirusScanAndClean2";
constexpr const char* kExportTerm = "VirusScanTerm2";
constexpr const char* kExportContextChanged = "PXS_Context_Changed";

// The Information Store's keys and the program name the library tests for.
constexpr const char kServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS";
constexpr const char kVirusScanKey[] = "SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS\\VirusScan";
constexpr const char kServiceName[] = "MSExchangeIS";
// The host program's name as the library compares it (without regard to case).
constexpr const char kStoreProgramName[] = "exchis";

}  // namespace velmoran::vsapi
