#pragma once
// The on-demand scanner's scan client: started once per process with the
// connection settings (client id 2), told about changed settings, stopped
// at the end; and the callback through which the scan client reports
// connection changes and scan errors, which become alerts of the scan
// client's catalogue (scan-client/manager/alerts.h) carrying
// kOdsProductName last.
//
// Threads: start and stop on the program's main thread; the updates on the
// settings-change thread (the scan client locks for itself);
// OnScanClientEvent on the scan client's threads. Texts are UTF-8.
#include <array>
#include <cstdint>
#include <string>

namespace velmoran::ods {

constexpr const char kOdsProductName[] = "Norvane Exchange Storage On-Demand Scanner";
constexpr uint16_t kOdsClientId = 2;
constexpr uint32_t kBytesPerKilobyte = 1024;
// Bytes of the error text buffer.
constexpr size_t kErrorTextBuffer = 258;

// The process settings the scan client reads, copied under the settings lock.
struct ScanClientSettings {
  std::string serverAddress;
  uint32_t serverPort = 0;
  bool directMode = false;
  uint32_t sharedMemoryKb = 0;
  uint32_t reconnectInterval = 0;
  uint32_t connectionTimeout = 0;
  std::string tempDirectory;
  std::array<int32_t, 6> errorActions{};
};

bool StartScanClient(const ScanClientSettings& settings);
void StopScanClient();
void UpdateScanClientParams(const ScanClientSettings& settings);
void UpdateScanServers(const ScanClientSettings& settings, bool paramsChanged);
void UpdateScanErrorActions(const ScanClientSettings& settings);
// The scan client's report callback.
void OnScanClientEvent(int event, uint32_t code, const char* text1, const char* text2);

}  // namespace velmoran::ods
