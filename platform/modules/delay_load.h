#pragma once
// Late binding of outside libraries: each import is a function pointer that
// is resolved at its first call. Resolving loads the library when needed,
// asking the installed notification hook first (which may load it from a
// directory of its choice), then the installed loader, or dlopen by name
// when there is none; a library or function that
// cannot be found goes to the failure hook, and when that supplies nothing a
// DelayLoadError is thrown to the caller.
//
// Libraries and imports are meant to be objects of static storage duration
// (constinit), so that they can be used before and after main.
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>

#include "platform/modules/module.h"

namespace plat::mod {

// What a hook is told.
enum DelayLoadEvent : unsigned {
  kDelayStartProcessing = 0,   // a resolution begins
  kDelayPreLoadLibrary = 1,    // the library is about to be loaded
  kDelayPreGetProcAddress = 2, // the function is about to be looked up
  kDelayFailLoadLibrary = 3,   // the library could not be loaded
  kDelayFailGetProc = 4,       // the function could not be found
  kDelayEndProcessing = 5,     // the resolution ends
};

struct DelayLoadInfo {
  const char* library = nullptr;   // file name of the library
  const char* function = nullptr;  // name of the import
  HMODULE module = nullptr;        // the library once loaded
  void* address = nullptr;         // the function once found
  std::string error;               // the loader's message after a failure
};

// A hook returns a module for kDelayPreLoadLibrary and kDelayFailLoadLibrary,
// a function address for kDelayPreGetProcAddress and kDelayFailGetProc, or
// null to let the default happen. Hooks run under the delay-load lock.
using DelayLoadHook = void* (*)(unsigned event, DelayLoadInfo& info);

void SetDelayLoadHooks(DelayLoadHook notify, DelayLoadHook failure);

// Loads a library by its import name when no hook supplied a module; null
// when it cannot. Without one the support loads it with dlopen by name.
using DelayLoadLoader = HMODULE (*)(const char* library);
void SetDelayLoadLoader(DelayLoadLoader loader);

// Thrown when a library or function cannot be bound.
class DelayLoadError : public std::exception {
 public:
  DelayLoadError(unsigned event, std::string library, std::string function, std::string detail);
  // kDelayFailLoadLibrary or kDelayFailGetProc.
  unsigned Event() const { return m_event; }
  const std::string& Library() const { return m_library; }
  const std::string& Function() const { return m_function; }
  const char* what() const noexcept override { return m_what.c_str(); }

 private:
  unsigned m_event;
  std::string m_library;
  std::string m_function;
  std::string m_what;
};

class DelayImportBase;

class DelayLoadLibrary {
 public:
  constexpr explicit DelayLoadLibrary(const char* name) : m_name(name) {}
  DelayLoadLibrary(const DelayLoadLibrary&) = delete;
  DelayLoadLibrary& operator=(const DelayLoadLibrary&) = delete;

  const char* Name() const { return m_name; }
  // The library's handle, null while it is not loaded.
  HMODULE Handle() const { return m_module.load(std::memory_order_acquire); }
  // Loads the library (when needed) and finds a function; throws
  // DelayLoadError.
  void* Resolve(const char* function);
  // Unloads the library when it was loaded here, and forgets every import
  // resolved from it, so the next call binds again. False when it was not
  // loaded.
  bool Unload();

 private:
  friend class DelayImportBase;
  friend bool UnloadAllDelayLoaded();
  HMODULE LoadLocked(DelayLoadInfo& info);

  const char* m_name;
  std::atomic<HMODULE> m_module{nullptr};
  DelayLoadLibrary* m_nextLoaded = nullptr;  // chain of loaded libraries
  DelayImportBase* m_imports = nullptr;      // chain of bound imports
  bool m_listed = false;
};

// Unloads every library loaded through this support; false when none was.
bool UnloadAllDelayLoaded();

class DelayImportBase {
 public:
  constexpr DelayImportBase(DelayLoadLibrary& library, const char* name) : m_library(&library), m_name(name) {}
  DelayImportBase(const DelayImportBase&) = delete;
  DelayImportBase& operator=(const DelayImportBase&) = delete;
  const char* Name() const { return m_name; }
  DelayLoadLibrary& Library() const { return *m_library; }
  // Binds the import now; throws DelayLoadError.
  void* Bind();

 protected:
  void* Address() {
    void* p = m_address.load(std::memory_order_acquire);
    return p != nullptr ? p : Bind();
  }

 private:
  friend class DelayLoadLibrary;
  DelayLoadLibrary* m_library;
  const char* m_name;
  std::atomic<void*> m_address{nullptr};
  DelayImportBase* m_next = nullptr;
  bool m_listed = false;
};

template <typename Signature>
class DelayImport;

// A late-bound function: calling it binds it first.
template <typename R, typename... Args>
class DelayImport<R(Args...)> : public DelayImportBase {
 public:
  using Function = R (*)(Args...);
  constexpr DelayImport(DelayLoadLibrary& library, const char* name) : DelayImportBase(library, name) {}
  R operator()(Args... args) { return reinterpret_cast<Function>(Address())(args...); }
};

}  // namespace plat::mod
