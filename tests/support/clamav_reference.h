#pragma once
// clamd's view of clamav-testfiles: which of the package's samples libclamav
// finds when it scans them the way clamd does with its default settings
// (every parser on, its default limits, heuristic alerts on) over the
// project's own signature file (scanfw::WriteTestDatabaseFile: the test
// binary clam.exe). Tests hold the scan server to this list.
// Header-only; the user links tests_support_clamav_reference.
#include <clamav.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "standins/scanfw/signatures.h"
#include "tests/support/temp_folder.h"

namespace velmoran::test {

inline constexpr const char* kClamavTestfiles = "/usr/share/clamav-testfiles";

// A sample of the package: its file name and bytes.
struct ClamavSample {
  std::string name;
  std::string bytes;
};

// The samples libclamav detects with clamd's defaults, sorted by name; empty
// when the package or libclamav is missing.
inline std::vector<ClamavSample> ClamdDefaultDetections() {
  std::vector<ClamavSample> found;
  if (!std::filesystem::is_directory(kClamavTestfiles) || cl_init(CL_INIT_DEFAULT) != CL_SUCCESS) return found;
  TempFolder dir("clamav-reference");
  std::string error;
  if (!scanfw::WriteTestDatabaseFile(dir.path().string(), scanfw::kClamTestBinary, &error)) return found;
  cl_engine* engine = cl_engine_new();
  unsigned signatures = 0;
  cl_engine_set_str(engine, CL_ENGINE_TMPDIR, dir.path().c_str());
  if (cl_load((dir.path() / scanfw::kTestDatabaseName).c_str(), engine, &signatures, CL_DB_STDOPT) != CL_SUCCESS ||
      cl_engine_compile(engine) != CL_SUCCESS) {
    cl_engine_free(engine);
    return found;
  }
  std::vector<std::filesystem::path> paths;
  for (const auto& e : std::filesystem::directory_iterator(kClamavTestfiles))
    if (e.is_regular_file()) paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    cl_scan_options options{};
    options.parse = ~0u;
    options.general = CL_SCAN_GENERAL_HEURISTICS;
    const char* virname = nullptr;
    unsigned long scanned = 0;
    cl_fmap_t* map = cl_fmap_open_memory(bytes.data(), bytes.size());
    if (!map) continue;
    const cl_error_t rc =
        cl_scanmap_callback(map, path.filename().c_str(), &virname, &scanned, engine, &options, nullptr);
    cl_fmap_close(map);
    if (rc == CL_VIRUS) found.push_back({path.filename().string(), std::move(bytes)});
  }
  cl_engine_free(engine);
  return found;
}

}  // namespace velmoran::test
