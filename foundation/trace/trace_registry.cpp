// DebugReadRegistryConfig: the trace settings of a deliverable's Debug key.
// The values are read before the trace lock is taken, so the registry store
// may itself trace.
#include <optional>
#include <string>
#include <vector>

#include "foundation/trace/trace.h"
#include "foundation/trace/trace_internal.h"
#include "platform/registry/registry.h"
#include "platform/text.h"

namespace {

// String values are read into a buffer of 1024 bytes (UTF-16): a longer
// value counts as missing, as does one of another type.
constexpr size_t kStringValueBytes = 1024;

std::optional<DWORD> ReadDword(const plat::reg::Key& key, const char* name) {
  DWORD v = 0;
  if (key.GetDword(name, v) != ERROR_SUCCESS) return std::nullopt;
  return v;
}

std::optional<std::string> ReadString(const plat::reg::Key& key, const char* name) {
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (key.QueryValue(name, &type, &data) != ERROR_SUCCESS) return std::nullopt;
  if (type != plat::reg::REG_SZ && type != plat::reg::REG_EXPAND_SZ) return std::nullopt;
  if (data.size() > kStringValueBytes) return std::nullopt;
  return plat::Utf16LeBytesToUtf8(data.data(), data.size());
}

}  // namespace

void DebugReadRegistryConfig(const char* subkey) {
  using namespace velmoran::trace_detail;
  plat::reg::Key key;
  bool open = subkey != nullptr && plat::reg::Key::Open(plat::reg::Hive::LocalMachine, subkey, key) == ERROR_SUCCESS;
  std::optional<DWORD> output, level, severity;
  std::optional<std::string> logFile, include, exclude;
  if (open) {
    output = ReadDword(key, "DebugOutput");
    logFile = ReadString(key, "DebugLogFile");
    include = ReadString(key, "DebugInclude");
    exclude = ReadString(key, "DebugExclude");
    level = ReadDword(key, "DebugLevel");
    severity = ReadDword(key, "DebugSeverity");
  }

  std::lock_guard<std::mutex> lock(Lock());
  RestoreDefaultsLocked();
  if (output && *output != 0) g_debugOutput.store(true, std::memory_order_relaxed);
  if (logFile) SetLogFileSpecLocked(logFile->c_str());
  if (include) SetIncludeLocked(include->c_str());
  if (exclude) SetExcludeLocked(exclude->c_str());
  if (level) DebugSetLevel(static_cast<int32_t>(*level));
  if (severity) SetSeverityMaskLocked(*severity);
}
