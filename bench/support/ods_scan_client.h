#pragma once
// The on-demand benchmarks' scan client: connected to the scan server at
// `address` with shared memory up to 1024 KB, a 600 s connection time-out,
// reconnection after 5 s and every error action "1". False when it cannot
// start. Header-only; the user links the item scanner's library.
#include <string>

#include "ondemand/item_scan/scan_client.h"

namespace velmoran::bench {

inline bool StartOdsScanClient(const std::string& address) {
  ods::ScanClientSettings client;
  client.serverAddress = address;
  client.connectionTimeout = 600;
  client.reconnectInterval = 5;
  client.sharedMemoryKb = 1024;
  client.errorActions = {1, 1, 1, 1, 1, 1};
  return ods::StartScanClient(client);
}

}  // namespace velmoran::bench
