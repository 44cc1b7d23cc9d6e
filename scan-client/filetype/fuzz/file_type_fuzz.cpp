// Object heads through the type database, and the name tests with the real
// extensions found: the first line of the input is the file name, the
// second the extension list, the rest the object.
#include <cstddef>
#include <cstdint>
#include <string>

#include "scan-client/filetype/ftr.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = velmoran::scanclient::ftr_initialize() &&
                      velmoran::scanclient::ftr_updateMagicDatabase(velmoran::scanclient::FtrDatabasePath().c_str());
  if (!ready) __builtin_trap();
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t a = in.find('\n');
  size_t b = a == std::string::npos ? std::string::npos : in.find('\n', a + 1);
  std::string name = in.substr(0, a);
  std::string list = a == std::string::npos ? "exe com" : in.substr(a + 1, b == std::string::npos ? b : b - a - 1);
  std::string object = b == std::string::npos ? in : in.substr(b + 1);
  for (bool all : {false, true}) {
    velmoran::scanclient::ftr_doesMatchExtListMem(name.c_str(), object.data(), object.size(), list.c_str(), all);
    velmoran::scanclient::ftr_doesMatchNameListMem(name.c_str(), object.data(), object.size(), list.c_str(), all);
  }
  return 0;
}
