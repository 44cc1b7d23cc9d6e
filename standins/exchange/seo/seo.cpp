#include "standins/exchange/seo/seo.h"

#include <mutex>

#include "platform/com/inproc.h"
#include "platform/registry/registry.h"
#include "platform/text.h"

namespace velmoran::exchange::seo {

namespace {

using plat::reg::Hive;
using plat::reg::Key;

// Serialises the calls of this process, so a reader never sees a binding
// that a writer of this process has half saved.
std::mutex g_lock;

HRESULT FromRegistry(LONG rc) { return HResultFromWin32(static_cast<uint32_t>(rc)); }

// The GUID text as stored: braced and upper case.
bool Canonical(const std::string& text, std::string& out) {
  auto guid = plat::com::ParseGuid(text);
  if (!guid) return false;
  out = plat::com::GuidToString(*guid);
  return true;
}

std::string SourcesPath(const std::string& sourceType) {
  return std::string(kSeoRootKey) + "\\SourceTypes\\" + sourceType + "\\Sources";
}

// The key path of one event type's bindings of a source; false for a
// malformed GUID text.
bool BindingsPath(const EventSource& source, const std::string& eventType, std::string& path) {
  std::string type;
  std::string id;
  std::string event;
  if (!Canonical(source.sourceType, type) || !Canonical(source.id, id) || !Canonical(eventType, event)) return false;
  path = SourcesPath(type) + "\\" + id + "\\Bindings\\" + event;
  return true;
}

// A value that may be missing: ERROR_SUCCESS either way.
LONG Optional(LONG rc) { return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc; }

LONG ReadSourceProperties(const Key& binding, std::vector<SourceProperty>& properties) {
  Key key;
  LONG rc = binding.OpenSubKey("SourceProperties", key);
  if (rc != ERROR_SUCCESS) return Optional(rc);
  for (DWORD i = 0;; ++i) {
    SourceProperty p;
    DWORD type = 0;
    std::vector<uint8_t> data;
    rc = key.EnumValue(i, p.name, &type, &data);
    if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    p.isText = type != plat::reg::REG_DWORD;
    rc = p.isText ? plat::reg::DecodeString(type, data.data(), data.size(), p.text)
                  : plat::reg::DecodeDword(type, data.data(), data.size(), p.number);
    if (rc == ERROR_SUCCESS) properties.push_back(std::move(p));  // a value of another type is no property
  }
}

LONG ReadBinding(const Key& bindings, const std::string& name, Binding& binding) {
  Key key;
  LONG rc = bindings.OpenSubKey(name, key);
  if (rc != ERROR_SUCCESS) return rc;
  binding = Binding{};
  if (!Canonical(name, binding.id)) binding.id = name;
  DWORD enabled = 0;
  rc = Optional(key.GetString("DisplayName", binding.displayName));
  if (rc == ERROR_SUCCESS) rc = Optional(key.GetString("SinkClass", binding.sinkClass));
  if (rc == ERROR_SUCCESS) rc = Optional(key.GetDword("Enabled", enabled));
  binding.enabled = enabled != 0;
  return rc == ERROR_SUCCESS ? ReadSourceProperties(key, binding.sourceProperties) : rc;
}

}  // namespace

HRESULT OpenEventManager(const plat::com::CLSID& clsid) {
  return clsid == CLSID_CSeoEventManager ? S_OK : plat::com::REGDB_E_CLASSNOTREG;
}

HRESULT GetSources(const std::string& sourceType, std::vector<EventSource>& sources) {
  std::string type;
  if (!Canonical(sourceType, type)) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(g_lock);
  sources.clear();
  Key key;
  LONG rc = Key::Open(Hive::LocalMachine, SourcesPath(type), key);
  if (rc == ERROR_FILE_NOT_FOUND) return S_OK;
  for (DWORD i = 0; rc == ERROR_SUCCESS; ++i) {
    EventSource source{type, "", ""};
    std::string name;
    Key sourceKey;
    rc = key.EnumKey(i, name);
    if (rc == ERROR_NO_MORE_ITEMS) return S_OK;
    if (rc == ERROR_SUCCESS) rc = key.OpenSubKey(name, sourceKey);
    if (rc == ERROR_SUCCESS) rc = Optional(sourceKey.GetString("DisplayName", source.displayName));
    if (!Canonical(name, source.id)) source.id = name;
    if (rc == ERROR_SUCCESS) sources.push_back(std::move(source));
  }
  return FromRegistry(rc);
}

HRESULT AddSource(const std::string& sourceType, const std::string& sourceId, const std::string& displayName) {
  std::string type;
  std::string id;
  if (!Canonical(sourceType, type) || !Canonical(sourceId, id)) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(g_lock);
  Key key;
  LONG rc = Key::Create(Hive::LocalMachine, SourcesPath(type) + "\\" + id, key);
  if (rc == ERROR_SUCCESS) rc = key.SetString("DisplayName", displayName);
  return FromRegistry(rc);
}

HRESULT GetBindings(const EventSource& source, const std::string& eventType, std::vector<Binding>& bindings) {
  std::string path;
  if (!BindingsPath(source, eventType, path)) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(g_lock);
  bindings.clear();
  Key key;
  LONG rc = Key::Open(Hive::LocalMachine, path, key);
  if (rc == ERROR_FILE_NOT_FOUND) return S_OK;
  for (DWORD i = 0; rc == ERROR_SUCCESS; ++i) {
    std::string name;
    Binding binding;
    rc = key.EnumKey(i, name);
    if (rc == ERROR_NO_MORE_ITEMS) return S_OK;
    if (rc == ERROR_SUCCESS) rc = ReadBinding(key, name, binding);
    if (rc == ERROR_SUCCESS) bindings.push_back(std::move(binding));
  }
  return FromRegistry(rc);
}

HRESULT FindBinding(const EventSource& source, const std::string& eventType, const std::string& bindingId,
                    Binding& binding) {
  std::string path;
  std::string id;
  if (!BindingsPath(source, eventType, path) || !Canonical(bindingId, id)) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(g_lock);
  Key key;
  LONG rc = Key::Open(Hive::LocalMachine, path, key);
  if (rc == ERROR_SUCCESS) rc = ReadBinding(key, id, binding);
  return rc == ERROR_FILE_NOT_FOUND ? S_FALSE : FromRegistry(rc);
}

HRESULT SaveBinding(const EventSource& source, const std::string& eventType, const Binding& binding) {
  std::string path;
  std::string id;
  if (!BindingsPath(source, eventType, path) || !Canonical(binding.id, id)) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(g_lock);
  Key key;
  Key properties;
  LONG rc = Key::Create(Hive::LocalMachine, path + "\\" + id, key);
  if (rc == ERROR_SUCCESS) rc = key.SetString("DisplayName", binding.displayName);
  if (rc == ERROR_SUCCESS) rc = key.SetString("SinkClass", binding.sinkClass);
  if (rc == ERROR_SUCCESS) rc = key.SetDword("Enabled", binding.enabled ? 1 : 0);
  if (rc == ERROR_SUCCESS) rc = Optional(key.DeleteSubKeyTree("SourceProperties"));
  if (rc == ERROR_SUCCESS) rc = key.CreateSubKey("SourceProperties", properties);
  for (const auto& p : binding.sourceProperties) {
    if (rc != ERROR_SUCCESS) break;
    rc = p.isText ? properties.SetString(p.name, p.text) : properties.SetDword(p.name, p.number);
  }
  return FromRegistry(rc);
}

HRESULT FindVirtualServer(uint32_t instance, EventSource& source) {
  std::vector<EventSource> sources;
  HRESULT hr = GetSources(plat::com::GuidToString(kSmtpSourceType), sources);
  if (FAILED(hr)) return hr;
  const std::string name = "SMTPSVC" + std::to_string(instance);
  for (auto& s : sources) {
    if (plat::IEquals(s.displayName, name)) {
      source = std::move(s);
      return S_OK;
    }
  }
  return S_FALSE;
}

}  // namespace velmoran::exchange::seo
