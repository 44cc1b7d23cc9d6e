#include "platform/com/inproc.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/com/access.h"
#include "platform/local_socket.h"
#include "platform/registry/registry.h"

namespace plat::com {

namespace {

using plat::reg::Hive;
using plat::reg::Key;

// A registry result as an HRESULT: a missing key or value means the class is
// not registered.
HRESULT ClassResult(LONG rc) {
  if (rc == ERROR_SUCCESS) return S_OK;
  if (rc == ERROR_FILE_NOT_FOUND) return REGDB_E_CLASSNOTREG;
  return HResultFromWin32(static_cast<uint32_t>(rc));
}

// Creates `path` below HKEY_CLASSES_ROOT with its default value.
LONG WriteKey(const std::string& path, const std::string& value, Key& key) {
  LONG rc = Key::Create(Hive::ClassesRoot, path, key);
  return rc != ERROR_SUCCESS ? rc : key.SetString("", value);
}

LONG WriteKey(const std::string& path, const std::string& value) {
  Key key;
  return WriteKey(path, value, key);
}

// The default value of `path` below HKEY_CLASSES_ROOT.
LONG ReadKey(const std::string& path, std::string& value) {
  Key key;
  LONG rc = Key::Open(Hive::ClassesRoot, path, key);
  return rc != ERROR_SUCCESS ? rc : key.GetString("", value);
}

// A ProgID's own CLSID key.
HRESULT ReadClsid(const std::string& progId, CLSID& clsid) {
  std::string text;
  HRESULT hr = ClassResult(ReadKey(progId + "\\CLSID", text));
  if (FAILED(hr)) return hr;
  auto parsed = ParseGuid(text);
  if (!parsed) return REGDB_E_CLASSNOTREG;
  clsid = *parsed;
  return S_OK;
}

// Whether a library file and its folder are safe to load: regular files and
// folders of root or this account that neither group nor others may write.
HRESULT CheckLibraryFile(const std::string& path, std::string& why) {
  if (path.empty() || path[0] != '/') {
    why = "the path is not absolute";
    return E_ACCESSDENIED;
  }
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    why = std::strerror(errno);
    return CO_E_DLLNOTFOUND;
  }
  if (!S_ISREG(st.st_mode) || !plat::TrustedAccount(st.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = "not a regular file of root or this account closed to others for writing";
    return E_ACCESSDENIED;
  }
  if (!FolderIsConfined(std::filesystem::path(path).parent_path(), plat::TrustedAccount, false)) {
    why = "its folder is not one of root or this account closed to others for writing";
    return E_ACCESSDENIED;
  }
  return S_OK;
}

// The libraries loaded so far, by path; never unloaded.
class LoadedLibraries {
 public:
  static LoadedLibraries& Instance() {
    static LoadedLibraries* libraries = new LoadedLibraries();  // lives as long as the process
    return *libraries;
  }
  plat::mod::HMODULE Find(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_modules.find(path);
    return it == m_modules.end() ? nullptr : it->second;
  }
  // Keeps the first handle of a path; a second load of it by a racing thread
  // gave the same handle with one more reference, which is dropped.
  plat::mod::HMODULE Keep(const std::string& path, plat::mod::HMODULE module) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto [it, added] = m_modules.emplace(path, module);
    if (!added) plat::mod::FreeLibrary(module);
    return it->second;
  }

 private:
  std::mutex m_mutex;
  std::map<std::string, plat::mod::HMODULE> m_modules;
};

// Both ProgIDs name keys of their own (an empty one would name the hive).
bool HasProgIds(const InprocClass& cls) { return !cls.progId.empty() && !cls.versionIndependentProgId.empty(); }

}  // namespace

HRESULT RegisterInprocClass(const InprocClass& cls) {
  if (!HasProgIds(cls)) return E_INVALIDARG;
  const std::string clsid = GuidToString(cls.clsid);
  const std::string clsKey = "CLSID\\" + clsid;
  Key inproc;
  LONG rc = WriteKey(clsKey, cls.description);
  if (rc == ERROR_SUCCESS) rc = WriteKey(clsKey + "\\ProgID", cls.progId);
  if (rc == ERROR_SUCCESS) rc = WriteKey(clsKey + "\\VersionIndependentProgID", cls.versionIndependentProgId);
  if (rc == ERROR_SUCCESS) rc = WriteKey(clsKey + "\\InprocServer32", cls.modulePath, inproc);
  if (rc == ERROR_SUCCESS) rc = inproc.SetString("ThreadingModel", cls.threadingModel);
  for (const std::string* progId : {&cls.progId, &cls.versionIndependentProgId}) {
    if (rc == ERROR_SUCCESS) rc = WriteKey(*progId, cls.description);
    if (rc == ERROR_SUCCESS) rc = WriteKey(*progId + "\\CLSID", clsid);
  }
  if (rc == ERROR_SUCCESS) rc = WriteKey(cls.versionIndependentProgId + "\\CurVer", cls.progId);
  return HResultFromWin32(static_cast<uint32_t>(rc));
}

HRESULT UnregisterInprocClass(const InprocClass& cls) {
  if (!HasProgIds(cls)) return E_INVALIDARG;
  for (const std::string& path : {"CLSID\\" + GuidToString(cls.clsid), cls.progId, cls.versionIndependentProgId}) {
    LONG rc = Key::DeleteTree(Hive::ClassesRoot, path);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return HResultFromWin32(static_cast<uint32_t>(rc));
  }
  return S_OK;
}

HRESULT CLSIDFromProgID(const std::string& progId, CLSID& clsid) {
  if (progId.empty()) return REGDB_E_CLASSNOTREG;
  std::string current;
  LONG rc = ReadKey(progId + "\\CurVer", current);
  if (rc == ERROR_SUCCESS && !current.empty()) return ReadClsid(current, clsid);
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return ClassResult(rc);
  return ReadClsid(progId, clsid);
}

HRESULT InprocServerPath(const CLSID& clsid, std::string& path) {
  HRESULT hr = ClassResult(ReadKey("CLSID\\" + GuidToString(clsid) + "\\InprocServer32", path));
  if (SUCCEEDED(hr) && path.empty()) hr = REGDB_E_CLASSNOTREG;
  return hr;
}

HRESULT LoadInprocServer(const std::string& path, plat::mod::HMODULE& module, std::string* why) {
  auto& loaded = LoadedLibraries::Instance();
  module = loaded.Find(path);
  if (module != nullptr) return S_OK;
  std::string reason;
  HRESULT hr = CheckLibraryFile(path, reason);
  if (SUCCEEDED(hr)) {
    plat::mod::HMODULE fresh = plat::mod::LoadLibraryPath(path);
    if (fresh != nullptr) {
      module = loaded.Keep(path, fresh);
      return S_OK;
    }
    reason = plat::mod::LastLoadError();
    hr = CO_E_DLLNOTFOUND;
  }
  if (why != nullptr) *why = reason;
  return hr;
}

HRESULT CoCreateInprocInstance(const CLSID& clsid, const IID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  std::string path;
  HRESULT hr = InprocServerPath(clsid, path);
  plat::mod::HMODULE module = nullptr;
  if (SUCCEEDED(hr)) hr = LoadInprocServer(path, module);
  if (FAILED(hr)) return hr;
  auto getClassObject = reinterpret_cast<PFN_DllGetClassObject>(plat::mod::GetProcAddress(module, "DllGetClassObject"));
  if (getClassObject == nullptr) return CO_E_ERRORINDLL;
  ComPtr<IClassFactory> factory;
  hr = getClassObject(clsid, IID_IClassFactory, factory.put_void());
  if (FAILED(hr)) return hr;
  if (!factory) return E_UNEXPECTED;
  return factory->CreateInstance(nullptr, iid, out);
}

std::string ModulePathOf(const void* address) {
  plat::mod::HMODULE module = plat::mod::ModuleOfAddress(address);
  return module == nullptr ? std::string() : plat::mod::ModuleFileName(module);
}

}  // namespace plat::com
