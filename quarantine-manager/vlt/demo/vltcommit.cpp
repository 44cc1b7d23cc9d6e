// vltcommit: commits a file to the running quarantine manager as a scanner
// does (an infected attachment through the quarantine client), for the run
// command. The file is copied to the client's work folder first, so the
// original stays.
//
//   vltcommit <file> <work folder> [detection]
#include <cstdio>
#include <filesystem>
#include <string>

#include "quarantine-client/quarantine_client.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vltcommit <file> <work folder> [detection]\n");
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path source = argv[1];
  const fs::path work = fs::path(argv[2]) / "NVAVMSE20240101000000000001";
  std::error_code ec;
  if (!fs::copy_file(source, work, fs::copy_options::overwrite_existing, ec)) {
    std::fprintf(stderr, "vltcommit: %s: %s\n", source.c_str(), ec.message().c_str());
    return 1;
  }
  const std::string name = source.filename().string();
  const char* strings[6] = {name.c_str(), "sender@example.test", "rcpt@example.test", "Quarterly figures", "", ""};
  QuarantineClientOptions options;
  options.replayThread = false;
  if (!CreateQuarantineManager(options)) return 1;
  uint64_t id = 0;
  HRESULT hr = E_FAIL;
  {
    CQarantManagerGuard guard;
    if (guard)
      hr = guard->commitAttachment(work.c_str(), static_cast<uint32_t>(fs::file_size(source)), strings, 2,
                                   argc > 3 ? argv[3] : "Eicar-Test-Signature", nullptr, 0, &id, true);
  }
  DestroyQuarantineManager();
  if (FAILED(hr)) {
    std::fprintf(stderr, "vltcommit: the quarantine manager refused: 0x%08X\n", static_cast<unsigned>(hr));
    return 1;
  }
  std::printf("quarantined as item %llu\n", static_cast<unsigned long long>(id));
  return 0;
}
