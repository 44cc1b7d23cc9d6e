#pragma once
// The benchmarks' scan client, as the SMTP sink's: connected to the scan
// servers `servers` in network mode, or local mode (`local`), with the
// settings' default shared memory size, a 600 s connection time-out and
// reconnection after 5 s. False unless it starts with exactly one server
// reached.
// Header-only; the user links the scan client.
#include <cstdint>
#include <string>

#include "foundation/settings/settings.h"
#include "scan-client/manager/nvcip_startup.h"
#include "scan-client/manager/scan_manager.h"

namespace velmoran::bench {

inline bool StartBenchScanClient(const std::string& servers, bool local) {
  namespace sc = velmoran::scanclient;
  sc::zbsm_Destroy();
  sc::ZBSM_INIT_PARAMS p;
  p.clientType = sc::kSmtpClientType;
  p.servers = servers.c_str();
  p.defaultService = sc::kDefaultService;
  p.connectionTimeoutSec = 600;
  p.reconnectIntervalSec = 5;
  p.directMode = local;
  p.sharedMemoryDataSize = uint64_t{1024} * settings::ScipSettings{}.scipMaxSizeInMemoryData;
  if (FAILED(sc::zbsm_Init(&p))) return false;
  return sc::zbsm_ActiveClnts(nullptr) == 1;
}

}  // namespace velmoran::bench
