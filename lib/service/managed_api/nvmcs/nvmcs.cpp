// libnvmcs: the C ABI over the managed-code support proxy.
#include "lib/service/managed_api/nvmcs/nvmcs.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib/service/managed_api/managed_interfaces.h"

#define NVMCS_EXPORT extern "C" __attribute__((visibility("default")))

using namespace velmoran::managed;

struct nvmcs_listener {
  std::unique_ptr<IFManagedCodeSupport> object;
  std::unique_ptr<ListenerEndpoint> endpoint;
  std::filesystem::path folder;
};

namespace {

class CallbackListener final : public IFSettingsChangeListener {
 public:
  CallbackListener(nvmcs_settings_changed_fn changed, nvmcs_reset_statistics_fn reset, void* context)
      : m_changed(changed), m_reset(reset), m_context(context) {}
  HRESULT settingsChanged(uint32_t mask, const std::string& settings) override {
    return m_changed ? m_changed(m_context, mask, settings.c_str()) : S_OK;
  }
  HRESULT resetStatistics(uint32_t type, uint32_t mask) override {
    return m_reset ? m_reset(m_context, type, mask) : S_OK;
  }

 private:
  nvmcs_settings_changed_fn m_changed;
  nvmcs_reset_statistics_fn m_reset;
  void* m_context;
};

char* Copy(const Bstr& text) {
  if (!text) return nullptr;
  char* out = static_cast<char*>(malloc(text->size() + 1));
  if (out != nullptr) memcpy(out, text->c_str(), text->size() + 1);
  return out;
}

template <class F>
int32_t WithObject(F&& body) {
  std::unique_ptr<IFManagedCodeSupport> object;
  HRESULT hr = CoCreateManagedCodeSupport(object);
  return FAILED(hr) ? hr : body(*object);
}

template <class Get>
int32_t GetText(char** out, Get get) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  return WithObject([&](IFManagedCodeSupport& o) {
    Bstr text;
    HRESULT hr = get(o, &text);
    *out = Copy(text);
    return hr;
  });
}

// A folder of this account only (mode 0700) for a listener's socket.
bool MakePrivateFolder(std::filesystem::path& folder) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/nvmcs-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) return false;
  folder = buffer.data();
  return true;
}

}  // namespace

NVMCS_EXPORT int32_t nvmcs_ping(void) {
  return WithObject([](IFManagedCodeSupport& o) { return o.ping(); });
}

NVMCS_EXPORT int32_t nvmcs_get_settings(uint32_t stype, char** out) {
  return GetText(out, [stype](IFManagedCodeSupport& o, Bstr* text) { return o.getSettings(stype, text); });
}

NVMCS_EXPORT int32_t nvmcs_get_health(char** out) {
  return GetText(out, [](IFManagedCodeSupport& o, Bstr* text) { return o.getHealthStatus(text); });
}

NVMCS_EXPORT int32_t nvmcs_send_alert(uint32_t severity, uint32_t id, const char* const* args, size_t count) {
  if (count > 0 && args == nullptr) return E_INVALIDARG;
  std::vector<Bstr> elements;
  for (size_t i = 0; i < count; ++i) elements.push_back(args[i] ? Bstr(args[i]) : std::nullopt);
  SafeArray array = SafeArray::OfStrings(std::move(elements));
  return WithObject([&](IFManagedCodeSupport& o) { return o.sendAlert(severity, id, &array); });
}

NVMCS_EXPORT int32_t nvmcs_update_transport_statistics(const uint8_t* inbound, const uint8_t* outbound,
                                                       const uint8_t* internal) {
  tagTRANSPORT_STATISTICS records[3];
  const uint8_t* given[3] = {inbound, outbound, internal};
  for (int i = 0; i < 3; ++i)
    if (given[i] == nullptr || !ReadTransportStatistics(given[i], kTransportStatisticsSize, records[i]))
      return E_INVALIDARG;
  return WithObject(
      [&](IFManagedCodeSupport& o) { return o.updateTransportStatistics(&records[0], &records[1], &records[2]); });
}

NVMCS_EXPORT int32_t nvmcs_set_listener(uint32_t stype, nvmcs_settings_changed_fn settings_changed,
                                        nvmcs_reset_statistics_fn reset_statistics, void* context,
                                        nvmcs_listener** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  auto listener = std::make_unique<nvmcs_listener>();
  if (!MakePrivateFolder(listener->folder)) return E_FAIL;
  HRESULT hr = ListenerEndpoint::Start(listener->folder / "listener.sock",
                                       std::make_shared<CallbackListener>(settings_changed, reset_statistics, context),
                                       listener->endpoint);
  if (SUCCEEDED(hr)) hr = CoCreateManagedCodeSupport(listener->object);
  if (SUCCEEDED(hr)) hr = listener->object->setSettingsListener(stype, listener->endpoint->Path().string());
  if (FAILED(hr)) {
    nvmcs_release_listener(listener.release());
    return hr;
  }
  *out = listener.release();
  return S_OK;
}

NVMCS_EXPORT void nvmcs_release_listener(nvmcs_listener* listener) {
  if (listener == nullptr) return;
  listener->object.reset();  // the final release unregisters
  listener->endpoint.reset();
  std::error_code ec;
  std::filesystem::remove_all(listener->folder, ec);
  delete listener;
}

NVMCS_EXPORT void nvmcs_free(char* text) { free(text); }
