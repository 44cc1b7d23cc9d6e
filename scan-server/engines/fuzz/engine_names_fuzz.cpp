// Names and texts that reach the engine layer from outside: object and member
// names (pseudo-name recognition, extension exclusion, in-memory names) and
// engine event texts (detection names with extra parts, spam test names).
#include <cstddef>
#include <cstdint>
#include <string>

#include "scan-server/engines/engine_files.h"
#include "scan-server/engines/scan_module.h"
#include "scan-server/scan/scan_request.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nvavsd;
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t cut = input.find('\n');
  std::string name = input.substr(0, cut);
  std::string rest = cut == std::string::npos ? std::string() : input.substr(cut + 1);
  std::string cname = name.c_str();  // what a C caller sees

  IsExtensionExcluded(name, rest);
  FindCachedFile(cname.c_str());
  MemoryObjectClientName(cname);
  FMemoryDataSource source(rest);
  FMemoryObject object(source, name);
  // Names in the in-memory form never reach the disk; others are not opened
  // here so the fuzzer cannot wander the file system.
  if (IsInMemoryName(cname.c_str())) {
    EMX_HANDLE h = theEmxFileTable().pfnOpen(0, cname.c_str(), EMX_OPEN_READ, 0, 0, 0);
    if (h != EMX_INVALID_HANDLE) theEmxFileTable().pfnClose(h);
  }

  FScanRequest request(1);
  request.options().parse("-greyware-check=1 -report-spam-tests=1");
  request.setObjectName(object.pseudoName());
  EMX_REQUEST_CONTEXT ctx{&request, EMX_CONTEXT_SCAN};
  std::string text = rest.c_str();
  uint32_t flags = size > 0 ? data[0] : 0;
  emxCallback(EMX_EVENT_DETECTION, flags & 1, (flags << 2) & (EMX_DETECT_GREYWARE | EMX_DETECT_EXTRA), text.c_str(),
              &ctx);
  request.setEngineId(kEngineIdSpamScanner);
  emxCallback(EMX_EVENT_SPAM, EMX_SPAM_TESTS, 0, text.c_str(), &ctx);
  emxCallback(EMX_EVENT_SPAM, EMX_SPAM_LEVEL, 0, text.c_str(), &ctx);
  return 0;
}
