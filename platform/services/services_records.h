#pragma once
// The service stand-in's own records, shared by its sources (the manager
// side, services_manager.cpp, and the service side, services_dispatcher.cpp):
// the service records in the registry, the status files below
// <root>/run/services that the service publishes and starters read, the
// control socket's addresses and the fixed-size control messages on it.
// Not for other users: their API is services.h.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/registry/registry.h"
#include "platform/services/services.h"

namespace plat::svc::detail {

constexpr int kPollSliceMs = 20;
// A control request: u32 control, u32 event type (little-endian). Its reply:
// u32 result, then the service status as seven u32.
constexpr size_t kRequestBytes = 8;
constexpr size_t kReplyBytes = 4 + 7 * 4;

// ERROR_INVALID_NAME for a name the manager does not take.
LONG CheckName(std::string_view name);
std::string RecordPath(std::string_view name);
// Opens the record of a service (ERROR_SERVICE_DOES_NOT_EXIST when none).
LONG OpenRecord(std::string_view name, plat::reg::Key& k);
LONG ReadConfig(const plat::reg::Key& k, ServiceConfig& c);
LONG WriteConfig(const plat::reg::Key& k, const ServiceConfig& c);

std::filesystem::path RunDir();
std::filesystem::path StatusPath(std::string_view name);
std::filesystem::path LockPath(std::string_view name);
std::filesystem::path SocketPath(std::string_view name);

// The per-service lock that orders status writes between the starter and the
// service process.
class StatusLock {
 public:
  explicit StatusLock(std::string_view name);
  ~StatusLock();
  StatusLock(const StatusLock&) = delete;
  StatusLock& operator=(const StatusLock&) = delete;
  bool ok() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

bool WriteStatusFile(std::string_view name, const ServiceStatusProcess& s, uint64_t startTime);
bool ReadStatusFile(std::string_view name, ServiceStatusProcess& s, uint64_t& startTime);
// The status as published, with a dead publisher read as stopped.
ServiceStatusProcess EffectiveStatus(std::string_view name);

void EncodeStatus(uint8_t* p, const SERVICE_STATUS& s);
SERVICE_STATUS DecodeStatus(const uint8_t* p);

}  // namespace plat::svc::detail
