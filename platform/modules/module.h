#pragma once
// Loaded modules: libraries are loaded by absolute path with dlopen; a module
// handle is the dlopen handle, and the null handle stands for the executable.
#include <string>

namespace plat::mod {

using HMODULE = void*;

// Loads a library by path (RTLD_NOW | RTLD_LOCAL). A name without '/' is
// searched the way the dynamic loader searches. Null on failure; the reason
// is in LastLoadError() of the calling thread.
HMODULE LoadLibraryPath(const std::string& path);
// Drops one reference; false when the handle was not open.
bool FreeLibrary(HMODULE module);
// Null when the module does not export the name.
void* GetProcAddress(HMODULE module, const char* name);
// Sets `function` to the export `name` of `module`; false when it is missing.
template <class F>
bool BindProc(HMODULE module, const char* name, F*& function) {
  function = reinterpret_cast<F*>(GetProcAddress(module, name));
  return function != nullptr;
}
// The dynamic loader's message of the last failed call on this thread.
std::string LastLoadError();

// The file path of a module (the executable for the null handle); empty when
// it cannot be found.
std::string ModuleFileName(HMODULE module);
// The folder of that file with its trailing '/'; empty when there is none.
std::string ModuleDirectory(HMODULE module);
// The module holding an address (a function or data of that module), or null
// when the address is in no module. The handle stays valid while the module
// is loaded; it holds no reference of its own.
HMODULE ModuleOfAddress(const void* address);

// True while a library of that file name (its soname or path) is loaded.
bool IsLibraryLoaded(const char* name);
// Drops one reference of a loaded library found by name; false when none is
// loaded or the loader refused.
bool FreeLoadedLibrary(const char* name);

}  // namespace plat::mod
