#pragma once
// The request both walk fuzz targets drive: the bytes as a client's object,
// scanned with archives and mails opened (or one kind kept plain) by the
// scripted test engine, which reads every object it is given.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "scan-server/engines/engine_files.h"
#include "scan-server/engines/engine_loading.h"
#include "scan-server/engines/file_scan.h"
#include "scan-server/scan/scan_request.h"
#include "tests/support/temp_folder.h"

namespace nvavsd::fuzz {

// Loads the scripted test engine once, from a folder of this process.
inline void LoadTestEngine() {
  static bool loaded = [] {
    // Made before the unloading below is registered, so removed after it.
    static const velmoran::test::TempFolder folder("walkfuzz");
    if (folder.empty()) std::abort();
    const std::filesystem::path module = folder / "libnvepx32.so";
    std::filesystem::copy_file(SCANFW_TESTEMX, module);
    std::ofstream(module.string() + ".script") << "on testfile detect Found.Test\n";
    EngineLoadConfig config;
    config.programDirectory = folder.string();
    config.engineSelection = "h";
    load_emx_scanners(config);
    // Unloaded before the module's own statics end.
    std::atexit([] { unload_emx_scanners(); });
    return true;
  }();
  (void)loaded;
}

// `options`: the request's option string (which kinds are opened).
inline void ScanBytes(const uint8_t* data, size_t size, const char* options) {
  LoadTestEngine();
  FMemoryDataSource source(std::string(reinterpret_cast<const char*>(data), size));
  FMemoryObject object(source, "object.bin");
  FScanRequest request(NextScanRequestId());
  request.options().parse(options);
  request.setObjectName(object.pseudoName());
  request.setTimeout(60);
  scan_file_for_viruses(&request);
  if (test::OpenContainerObjects() != 0 || CachedHandleCount() != 0) std::abort();
}

}  // namespace nvavsd::fuzz
