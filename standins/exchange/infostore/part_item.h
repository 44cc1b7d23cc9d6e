#pragma once
// One part of a stored item as the scanning library sees it
// (IVirusScanItem): the host's own copy of the part's content, which
// ReadStream, WriteStream and NewStream work on, and the item's properties
// with the part's own (name, length, type), or the whole message as the
// store hands it over after its parts (vsapi.h). PartHost is the host services
// table: plain heap memory; property arrays come from GetProps.
//
// A PartItem is used by the one worker thread that scans it.
#include <cstdint>
#include <map>
#include <string>

#include "standins/exchange/infostore/item_builder.h"
#include "standins/exchange/infostore/vsapi.h"

namespace velmoran::exchange::infostore {

// Largest offset plus size a write may reach.
constexpr uint64_t kMaxPartBytes = 256u << 20;

class PartHost : public vsapi::IVirusScanHost {
 public:
  virtual ~PartHost() = default;
  void* Allocate(uint32_t size) override;
  void* Reallocate(void* block, uint32_t size) override;
  void Free(void* block) override;
  void FreePropValues(uint32_t count, vsapi::SPropValue* values) override;
};

class PartItem : public vsapi::IVirusScanItem {
 public:
  // `whole`: the item is the whole message (vsapi::PROPTAG_WHOLE_ITEM).
  PartItem(ItemPart part, const std::map<uint32_t, std::string>& itemProperties, bool whole = false);
  virtual ~PartItem() = default;

  HRESULT ReadStream(uint32_t offset, void* buffer, uint32_t size, uint32_t* read) override;
  HRESULT WriteStream(uint32_t offset, const void* buffer, uint32_t size, uint32_t* written) override;
  HRESULT NewStream() override;
  HRESULT GetProps(uint32_t count, const uint32_t* tags, vsapi::SPropValue** values) override;
  HRESULT SetProp(const vsapi::SPropValue& value) override;

  bool modified() const { return m_modified; }
  const std::string& content() const { return m_content; }
  // The file name and content type the library set (SetProp of the
  // attachment file name or the content type); empty when it set neither.
  bool renamed() const { return m_renamed; }
  std::string fileName() const;
  std::string contentType() const;

 private:
  std::string m_content;
  std::map<uint32_t, std::string> m_texts;
  bool m_whole = false;
  bool m_modified = false;
  bool m_renamed = false;
};

}  // namespace velmoran::exchange::infostore
