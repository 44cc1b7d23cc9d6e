#pragma once
// A module of the test itself registered with the test's agent under a given
// OID, whose pump answers every message with NVMA_OK after a delay (a scan
// server's module answering pings, on time or late). Registered while the
// object lives; its pump runs on a thread of its own.
#include <chrono>
#include <string>
#include <thread>

#include "standins/agent/nvma.h"

namespace velmoran::test {

class AnsweringModule {
 public:
  AnsweringModule(const std::string& oid, int delayMs) : m_delayMs(delayMs) {
    ZbPolicyVar var = nullptr;
    ZbpCreatePolicyOID(oid.c_str(), &var);
    NVMAInitialize(NVMA_API_VERSION, 0);
    m_ok = NVMARegisterModule(&m_module, var) == NVMA_OK && NVMAInitMessagePump(m_module, &m_pump) == NVMA_OK;
    ZbpClose(var);
    if (m_ok) m_thread = std::thread([this] { NVMARunMessagePump(m_pump, &AnsweringModule::Answer, this); });
  }
  ~AnsweringModule() {
    if (m_ok) NVMAStopMessagePump(m_pump);
    if (m_thread.joinable()) m_thread.join();
    if (m_module != nullptr) NVMAUnregisterModule(m_module);
    NVMAUninitialize();
  }
  AnsweringModule(const AnsweringModule&) = delete;
  AnsweringModule& operator=(const AnsweringModule&) = delete;
  bool ok() const { return m_ok; }

 private:
  static NVMASTATUS Answer(HNVMAMSG, void* self) {
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<AnsweringModule*>(self)->m_delayMs));
    return NVMA_OK;
  }
  int m_delayMs;
  bool m_ok = false;
  HNVMAMODULE m_module = nullptr;
  HNVMAPUMP m_pump = nullptr;
  std::thread m_thread;
};

}  // namespace velmoran::test
