#pragma once
// A scan request over bytes in memory: what a scanner with its object at
// hand gives to zbsm_ScanContent. It keeps what the client hands back (the
// verdict, the server, cleaned content) for the caller to read afterwards.
// Used by one thread at a time.
#include <algorithm>
#include <cstring>
#include <string>

#include "scan-client/manager/sm_context.h"

namespace velmoran::scanclient {

class MemoryScanRequest : public SM_CONTEXT_IF {
 public:
  MemoryScanRequest(std::string name, std::string content, uint32_t flags = SM_FLAG_VIRUS)
      : m_name(std::move(name)), m_content(std::move(content)), m_flags(flags) {}

  const char* GetObjectName() override { return m_name.c_str(); }
  const char* GetLogName() override { return m_logName.c_str(); }
  const char* GetContextText() override { return m_contextText.c_str(); }
  uint32_t GetScanFlags(uint32_t*, uint32_t*) override { return m_flags; }
  const char* GetScanOptions() override { return m_options.c_str(); }
  HRESULT ReadStream(uint32_t offset, void* buffer, uint32_t size, uint32_t* read) override {
    size_t n = offset >= m_content.size() ? 0 : std::min<size_t>(size, m_content.size() - offset);
    if (n) std::memcpy(buffer, m_content.data() + offset, n);
    *read = static_cast<uint32_t>(n);
    return S_OK;
  }
  HRESULT NewStream() override {
    m_returned.clear();
    m_returnedComplete = false;
    return S_OK;
  }
  HRESULT WriteStream(uint32_t offset, const void* data, uint32_t size, uint32_t* written) override {
    if (size == 0) {
      m_returnedComplete = true;
    } else {
      m_returned.resize(offset);
      m_returned.append(static_cast<const char*>(data), size);
    }
    *written = size;
    return S_OK;
  }
  void Quarantine(int32_t result, const char* text, const char* server) override {
    ++m_quarantineCalls;
    m_verdict = result;
    m_verdictText = text ? text : "";
    m_verdictServer = server ? server : "";
  }
  void SetInteractionData(const char* server) override { m_server = server ? server : ""; }

  // Set by the caller before the scan.
  std::string m_logName = " ";
  std::string m_contextText = " ";
  std::string m_options;
  // What the client handed back.
  int m_quarantineCalls = 0;
  int32_t m_verdict = 0;
  std::string m_verdictText;
  std::string m_verdictServer;
  std::string m_server;
  std::string m_returned;
  bool m_returnedComplete = false;

 protected:
  std::string m_name;
  std::string m_content;
  uint32_t m_flags;
};

}  // namespace velmoran::scanclient
