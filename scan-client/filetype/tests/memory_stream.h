#pragma once
// A recogniser stream over bytes in memory, for the file-type tests.
#include <algorithm>
#include <cstring>
#include <string>

#include "scan-client/filetype/ftr.h"

namespace velmoran::scanclient::test {

class MemoryStream : public FTR_EXTERNAL_IF {
 public:
  explicit MemoryStream(std::string data) : m_data(std::move(data)) {}
  int32_t GetPosition(uint32_t* position) override {
    *position = static_cast<uint32_t>(m_at);
    return 0;
  }
  int32_t Seek(int32_t offset, uint16_t origin) override {
    m_at = origin == 0 ? static_cast<size_t>(offset) : origin == 1 ? m_at + offset : m_data.size() + offset;
    return 0;
  }
  int32_t GetSize(uint32_t* size) override {
    *size = static_cast<uint32_t>(m_data.size());
    return 0;
  }
  int32_t Read(void* buffer, uint32_t count, uint32_t* read) override {
    size_t n = m_at >= m_data.size() ? 0 : std::min<size_t>(count, m_data.size() - m_at);
    std::memcpy(buffer, m_data.data() + m_at, n);
    m_at += n;
    *read = static_cast<uint32_t>(n);
    return 0;
  }

 private:
  std::string m_data;
  size_t m_at = 0;
};
}  // namespace velmoran::scanclient::test
