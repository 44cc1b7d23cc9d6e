#pragma once
// The process's connection to the management agent as the parts that use it
// hold it (settings, statistics): the session handle comes first and is null
// while the process is not checked in at the agent.
#include <atomic>

#include "standins/agent/nvma.h"

struct NvmaConnection {
  std::atomic<HNVMAMODULE> m_hSession{nullptr};

  HNVMAMODULE session() const { return m_hSession.load(std::memory_order_acquire); }
};
