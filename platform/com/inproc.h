#pragma once
// In-process servers: the class keys a library writes when it is
// registered, and activation of a class by loading its library.
//
// Class keys under HKEY_CLASSES_ROOT:
//   <ProgID>                 default value: description; CLSID: the CLSID
//                            text; the version-independent one also CurVer
//   CLSID\{clsid}            default value: description; ProgID,
//                            VersionIndependentProgID; InprocServer32:
//                            default value the library's absolute path,
//                            value ThreadingModel
// Unregistering removes the CLSID's own key, the two ProgID keys, and
// nothing else.
//
// Activation follows ProgID -> CLSID (through CurVer when the ProgID has
// one) -> InprocServer32, loads that library by its absolute path (once per
// process; it stays loaded), takes its DllGetClassObject export and asks the
// class factory for an object. A library is loaded only from a regular
// file owned by root or by this process's account that neither group nor
// others may write, in a folder of the same kind; anything else is refused
// with E_ACCESSDENIED (what a hostile account could replace is never
// loaded). REGDB_E_CLASSNOTREG when a key is missing, CO_E_DLLNOTFOUND when
// the library cannot be loaded, CO_E_ERRORINDLL when it has no
// DllGetClassObject.
#include <string>

#include "platform/com/guid.h"
#include "platform/com/unknown.h"
#include "platform/modules/module.h"
#include "platform/types.h"

namespace plat::com {

constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHr(0x80040154u);
constexpr HRESULT CO_E_DLLNOTFOUND = MakeHr(0x800401F8u);
constexpr HRESULT CO_E_ERRORINDLL = MakeHr(0x800401F9u);

struct InprocClass {
  CLSID clsid;
  std::string description;               // "SmtpHook Class"
  std::string progId;                    // versioned: "X.Y.1"
  std::string versionIndependentProgId;  // "X.Y", CurVer -> progId
  std::string threadingModel;            // "free", "both", "apartment"
  std::string modulePath;                // absolute
};

// E_INVALIDARG when either ProgID is empty (each names a key of its own).
HRESULT RegisterInprocClass(const InprocClass& cls);
HRESULT UnregisterInprocClass(const InprocClass& cls);

// The CLSID of a ProgID (its CurVer followed once).
HRESULT CLSIDFromProgID(const std::string& progId, CLSID& clsid);
// The library registered for a class (InprocServer32's default value).
HRESULT InprocServerPath(const CLSID& clsid, std::string& path);
// A new object of the class from its library, answering `iid`.
HRESULT CoCreateInprocInstance(const CLSID& clsid, const IID& iid, void** out);

// Loads an in-process server library by the rules above (what activation
// and the regsvr32 program use): S_OK and `module`, E_ACCESSDENIED for a
// relative path or an unsafe file or folder, CO_E_DLLNOTFOUND when it cannot
// be loaded (`why`, when given, says what failed). Each path is loaded once
// per process and stays loaded. Thread-safe; the loader's own lock is not
// held while the library's constructors run.
HRESULT LoadInprocServer(const std::string& path, plat::mod::HMODULE& module, std::string* why = nullptr);

// The absolute path of the library that holds `address` (for a library
// writing its own InprocServer32 value); empty when unknown.
std::string ModulePathOf(const void* address);

}  // namespace plat::com
