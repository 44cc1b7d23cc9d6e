// nvmcsctl: the managed-code support class from the command line, as a
// transport agent uses it.
//   nvmcsctl ping
//   nvmcsctl settings all|store|transport
//   nvmcsctl health
//   nvmcsctl alert SEV ID [ARG...]
//   nvmcsctl stats IN OUT INT        three files of 308-byte records
//   nvmcsctl listen STYPE            prints each notification until SIGTERM
// Exit status 0 when the call answered S_OK, 1 otherwise (the HRESULT on
// standard error), 2 for a usage error.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/service/managed_api/nvmcs/nvmcs.h"

namespace {

int Usage() {
  fprintf(stderr,
          "usage: nvmcsctl ping | settings all|store|transport | health | alert SEV ID [ARG...] |\n"
          "       stats IN OUT INT | listen STYPE\n");
  return 2;
}

int Result(int32_t hr) {
  if (hr == 0) return 0;
  fprintf(stderr, "nvmcsctl: 0x%08X\n", static_cast<unsigned>(hr));
  return 1;
}

int PrintText(int32_t hr, char* text) {
  if (hr == 0) {
    if (text != nullptr) fputs(text, stdout);
    else fputs("(null)", stdout);
    fputc('\n', stdout);
  }
  nvmcs_free(text);
  return Result(hr);
}

bool Number(const char* text, uint32_t& out) {
  char* end = nullptr;
  unsigned long long v = strtoull(text, &end, 0);
  if (end == text || *end != '\0' || v > 0xFFFFFFFFull) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool ReadRecord(const char* path, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return in.good() || in.eof() ? out.size() == NVMCS_STATISTICS_SIZE : false;
}

volatile sig_atomic_t g_stop = 0;

int32_t OnSettings(void*, uint32_t mask, const char* settings) {
  printf("settingsChanged 0x%08X %zu\n%s\n", mask, strlen(settings), settings);
  fflush(stdout);
  return 0;
}

int32_t OnReset(void*, uint32_t type, uint32_t mask) {
  printf("resetStatistics %u %u\n", type, mask);
  fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string verb = argv[1];
  if (verb == "ping" && argc == 2) return Result(nvmcs_ping());
  if (verb == "health" && argc == 2) {
    char* text = nullptr;
    const int32_t hr = nvmcs_get_health(&text);  // before `text` is read
    return PrintText(hr, text);
  }
  if (verb == "settings" && argc == 3) {
    const std::string which = argv[2];
    uint32_t stype = which == "all"         ? NVMCS_STYPE_ALL
                     : which == "store"     ? NVMCS_STYPE_STORE
                     : which == "transport" ? NVMCS_STYPE_TRANSPORT
                                            : 1;
    if (stype == 1) return Usage();
    char* text = nullptr;
    const int32_t hr = nvmcs_get_settings(stype, &text);  // before `text` is read
    return PrintText(hr, text);
  }
  if (verb == "alert" && argc >= 4) {
    uint32_t severity = 0, id = 0;
    if (!Number(argv[2], severity) || !Number(argv[3], id)) return Usage();
    return Result(nvmcs_send_alert(severity, id, argv + 4, static_cast<size_t>(argc - 4)));
  }
  if (verb == "stats" && argc == 5) {
    std::vector<uint8_t> records[3];
    for (int i = 0; i < 3; ++i) {
      if (!ReadRecord(argv[2 + i], records[i])) {
        fprintf(stderr, "nvmcsctl: %s: not a %d-byte record\n", argv[2 + i], NVMCS_STATISTICS_SIZE);
        return 2;
      }
    }
    return Result(nvmcs_update_transport_statistics(records[0].data(), records[1].data(), records[2].data()));
  }
  if (verb == "listen" && argc == 3) {
    uint32_t stype = 0;
    if (!Number(argv[2], stype)) return Usage();
    struct sigaction sa {};
    sa.sa_handler = [](int) { g_stop = 1; };
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    nvmcs_listener* listener = nullptr;
    int32_t hr = nvmcs_set_listener(stype, OnSettings, OnReset, nullptr, &listener);
    if (hr != 0) return Result(hr);
    printf("listening\n");
    fflush(stdout);
    while (!g_stop) pause();
    nvmcs_release_listener(listener);
    return 0;
  }
  return Usage();
}
