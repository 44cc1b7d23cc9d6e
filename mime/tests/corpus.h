#pragma once
// Test-time fixtures from Debian packages (clamav-testfiles, spamassassin,
// libpython3.11-testsuite): read when present, the test skips otherwise.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velmoran::mime::testing {

inline const char kClamFiles[] = "/usr/share/clamav-testfiles";

inline bool ReadWholeFile(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

// Mail files of the corpora that are installed.
inline std::vector<std::string> CorpusMessages() {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  std::error_code ec;
  for (const char* dir : {"/usr/lib/python3.11/test/test_email/data",
                          "/usr/share/doc/spamassassin/examples"}) {
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename().string();
      if (e.is_regular_file() && (name.rfind("msg_", 0) == 0 || name.rfind("sample-", 0) == 0))
        files.push_back(e.path().string());
    }
  }
  for (const char* name : {"clam.mail", "clam.exe.mbox.base64", "clam.exe.mbox.uu"}) {
    const std::string p = std::string(kClamFiles) + "/" + name;
    if (fs::exists(p, ec)) files.push_back(p);
  }
  return files;
}

}  // namespace velmoran::mime::testing

#define MIME_READ_OR_SKIP(path, out)                                          \
  do {                                                                        \
    if (!::velmoran::mime::testing::ReadWholeFile((path), (out)))             \
      GTEST_SKIP() << "fixture " << (path) << " not installed (setup.sh)";    \
  } while (0)
