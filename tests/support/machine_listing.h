#pragma once
// A text listing of a machine root for before-and-after comparisons: every
// folder, file (with its contents) and link below the root, every registry
// key and value of every hive (service records among them) and every
// security record. The stores' own files (registry/, security/), run/ and
// the folders a test names in `skip` (relative to the root) are left out,
// as are the logs ("*.log") in the Windows directory.
#include <filesystem>
#include <string>
#include <vector>

namespace velmoran::test {

std::string MachineListing(const std::vector<std::string>& skip = {});

}  // namespace velmoran::test
