#include "platform/modules/delay_load.h"

namespace plat::mod {

namespace {
// The delay-load lock; recursive so that a hook may bind another import.
std::recursive_mutex& Lock() {
  static std::recursive_mutex m;
  return m;
}
std::atomic<DelayLoadHook> g_notify{nullptr};
std::atomic<DelayLoadHook> g_failure{nullptr};
std::atomic<DelayLoadLoader> g_loader{nullptr};
DelayLoadLibrary* g_loaded = nullptr;  // under Lock()

void* Notify(DelayLoadHook hook, unsigned event, DelayLoadInfo& info) {
  return hook != nullptr ? hook(event, info) : nullptr;
}
}  // namespace

void SetDelayLoadHooks(DelayLoadHook notify, DelayLoadHook failure) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  g_notify.store(notify);
  g_failure.store(failure);
}

void SetDelayLoadLoader(DelayLoadLoader loader) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  g_loader.store(loader);
}

DelayLoadError::DelayLoadError(unsigned event, std::string library, std::string function, std::string detail)
    : m_event(event), m_library(std::move(library)), m_function(std::move(function)) {
  if (m_event == kDelayFailLoadLibrary) {
    m_what = "cannot load library " + m_library;
  } else {
    m_what = "cannot find function " + m_function + " in library " + m_library;
  }
  if (!detail.empty()) m_what += ": " + detail;
}

HMODULE DelayLoadLibrary::LoadLocked(DelayLoadInfo& info) {
  HMODULE h = m_module.load(std::memory_order_acquire);
  if (h != nullptr) return h;
  h = static_cast<HMODULE>(Notify(g_notify.load(), kDelayPreLoadLibrary, info));
  if (h == nullptr) {
    const DelayLoadLoader loader = g_loader.load();
    h = loader != nullptr ? loader(m_name) : LoadLibraryPath(m_name);
    if (h == nullptr) {
      info.error = loader != nullptr ? "not found by the library locator" : LastLoadError();
      h = static_cast<HMODULE>(Notify(g_failure.load(), kDelayFailLoadLibrary, info));
      if (h == nullptr) throw DelayLoadError(kDelayFailLoadLibrary, m_name, info.function, info.error);
    }
  }
  m_module.store(h, std::memory_order_release);
  if (!m_listed) {
    m_listed = true;
    m_nextLoaded = g_loaded;
    g_loaded = this;
  }
  return h;
}

void* DelayLoadLibrary::Resolve(const char* function) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  DelayLoadInfo info;
  info.library = m_name;
  info.function = function;
  DelayLoadHook notify = g_notify.load();
  Notify(notify, kDelayStartProcessing, info);
  info.module = LoadLocked(info);
  void* p = Notify(notify, kDelayPreGetProcAddress, info);
  if (p == nullptr) {
    p = GetProcAddress(info.module, function);
    if (p == nullptr) {
      info.error = LastLoadError();
      p = Notify(g_failure.load(), kDelayFailGetProc, info);
      if (p == nullptr) throw DelayLoadError(kDelayFailGetProc, m_name, function, info.error);
    }
  }
  info.address = p;
  Notify(notify, kDelayEndProcessing, info);
  return p;
}

bool DelayLoadLibrary::Unload() {
  std::lock_guard<std::recursive_mutex> g(Lock());
  HMODULE h = m_module.exchange(nullptr, std::memory_order_acq_rel);
  for (DelayImportBase* i = m_imports; i != nullptr; i = i->m_next) i->m_address.store(nullptr);
  if (h == nullptr) return false;
  FreeLibrary(h);
  return true;
}

bool UnloadAllDelayLoaded() {
  std::lock_guard<std::recursive_mutex> g(Lock());
  bool any = false;
  for (DelayLoadLibrary* l = g_loaded; l != nullptr; l = l->m_nextLoaded) {
    if (l->Unload()) any = true;
  }
  return any;
}

void* DelayImportBase::Bind() {
  std::lock_guard<std::recursive_mutex> g(Lock());
  void* p = m_address.load(std::memory_order_acquire);
  if (p != nullptr) return p;
  p = m_library->Resolve(m_name);
  if (!m_listed) {
    m_listed = true;
    m_next = m_library->m_imports;
    m_library->m_imports = this;
  }
  m_address.store(p, std::memory_order_release);
  return p;
}

}  // namespace plat::mod
