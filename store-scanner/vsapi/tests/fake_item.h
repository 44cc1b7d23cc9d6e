#pragma once
// A store item in memory for the store scanner's tests: content bytes, the
// properties GetProps answers (by tag; missing ones come back with their
// error tag), and a host whose property arrays are counted.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "standins/exchange/infostore/vsapi.h"

namespace velmoran::storescan::test {

class FakeHost : public vsapi::IVirusScanHost {
 public:
  virtual ~FakeHost() = default;
  void* Allocate(uint32_t size) override { return ::operator new(size); }
  void* Reallocate(void*, uint32_t) override { return nullptr; }
  void Free(void* block) override { ::operator delete(block); }
  void FreePropValues(uint32_t, vsapi::SPropValue* values) override {
    ++freed;
    delete[] values;
  }
  int freed = 0;
};

class FakeItem : public vsapi::IVirusScanItem {
 public:
  virtual ~FakeItem() = default;
  std::string content;
  std::map<uint32_t, std::string> texts;  // tag -> text
  std::map<uint32_t, int32_t> numbers;    // tag -> PT_LONG
  bool failNewStream = false;
  bool failReads = false;
  int newStreams = 0;

  void Set(uint32_t tag, std::string text) { texts[tag] = std::move(text); }

  HRESULT ReadStream(uint32_t offset, void* buffer, uint32_t size, uint32_t* read) override {
    if (failReads) return E_FAIL;
    uint32_t n = offset >= content.size() ? 0 : std::min<uint32_t>(size, uint32_t(content.size() - offset));
    if (n) std::memcpy(buffer, content.data() + offset, n);
    *read = n;
    return S_OK;
  }
  HRESULT WriteStream(uint32_t offset, const void* buffer, uint32_t size, uint32_t* written) override {
    if (content.size() < offset + size) content.resize(offset + size);
    std::memcpy(content.data() + offset, buffer, size);
    *written = size;
    return S_OK;
  }
  HRESULT NewStream() override {
    ++newStreams;
    if (failNewStream) return E_FAIL;
    content.clear();
    return S_OK;
  }
  HRESULT GetProps(uint32_t count, const uint32_t* tags, vsapi::SPropValue** values) override {
    auto* out = new vsapi::SPropValue[count];
    for (uint32_t i = 0; i < count; ++i) {
      if (auto t = texts.find(tags[i]); t != texts.end()) {
        out[i].ulPropTag = tags[i];
        out[i].lpsz = t->second.c_str();
      } else if (auto n = numbers.find(tags[i]); n != numbers.end()) {
        out[i].ulPropTag = tags[i];
        out[i].l = n->second;
      } else {
        out[i].ulPropTag = vsapi::ErrorTag(tags[i]);
        out[i].l = vsapi::MAPI_E_NOT_FOUND;
      }
    }
    *values = out;
    return S_OK;
  }
  HRESULT SetProp(const vsapi::SPropValue& value) override {
    if (value.lpsz != nullptr) texts[value.ulPropTag] = value.lpsz;
    return S_OK;
  }
};

}  // namespace velmoran::storescan::test
