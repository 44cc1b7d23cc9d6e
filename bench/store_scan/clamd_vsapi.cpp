// The benchmark's peer scanning library: the same exports the store host
// loads, each part sent whole to clamd with INSTREAM on a connection of its
// own (as clamd's own client does), clamd's port taken from
// STORE_SCAN_CLAMD_PORT in the host's environment at VirusScanInit2. It
// decides nothing per item (no filters, no cleaning): an infected part is
// answered VIRUS_PRESENT, a clean one NO_VIRUS, anything else a failure.
// Reentrant: one connection per call, no shared state but the port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "standins/exchange/infostore/vsapi.h"

namespace {

namespace vsapi = velmoran::vsapi;

constexpr uint32_t kChunk = 64 * 1024;
constexpr uint32_t kPeerVersion = 1;
std::atomic<uint16_t> g_port{0};
int g_context = 0;

bool SendAll(int d, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n) {
    ssize_t w = ::send(d, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int Connect(uint16_t port) {
  int d = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (d < 0) return -1;
  int one = 1;
  ::setsockopt(d, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval limit{60, 0};
  ::setsockopt(d, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(d, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(d, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(d);
    return -1;
  }
  return d;
}

// The part streamed to clamd; its answer ("stream: OK"), empty on failure.
std::string Instream(vsapi::IVirusScanItem* item) {
  int d = Connect(g_port.load());
  if (d < 0) return "";
  bool ok = SendAll(d, "zINSTREAM", 10);
  static thread_local char buffer[4 + kChunk];
  for (uint32_t offset = 0; ok;) {
    uint32_t got = 0;
    if (FAILED(item->ReadStream(offset, buffer + 4, kChunk, &got))) ok = false;
    const uint32_t be = htonl(got);
    std::memcpy(buffer, &be, 4);
    ok = ok && SendAll(d, buffer, 4 + got);
    if (got == 0) break;
    offset += got;
  }
  std::string out;
  char answer[256];
  while (ok) {
    ssize_t r = ::recv(d, answer, sizeof answer, 0);
    if (r <= 0) break;
    out.append(answer, static_cast<size_t>(r));
    if (out.find('\0') != std::string::npos) break;
  }
  ::close(d);
  const size_t nul = out.find('\0');
  return nul == std::string::npos ? std::string() : out.substr(0, nul);
}

}  // namespace

#define PEER_EXPORT __attribute__((visibility("default")))

extern "C" {
PEER_EXPORT HRESULT VirusScanInit2(const char*, uint32_t, vsapi::IVirusScanHost*, uint32_t, char*, uint32_t*, void**);
PEER_EXPORT HRESULT VirusScanAndClean2(void*, vsapi::IVirusScanItem*, uint32_t*, uint32_t, char*);
PEER_EXPORT void VirusScanTerm2(void*);
}

extern "C" {

HRESULT VirusScanInit2(const char*, uint32_t interfaceVersion,
                                                               vsapi::IVirusScanHost*, uint32_t vendorSize,
                                                               char* vendor, uint32_t* version, void** context) {
  const char* port = std::getenv("STORE_SCAN_CLAMD_PORT");
  if (interfaceVersion < vsapi::kInterfaceVersion2 || !port || !context) return vsapi::VSAPI_E_NOT_STARTED;
  g_port = static_cast<uint16_t>(std::atoi(port));
  if (vendor && vendorSize) std::snprintf(vendor, vendorSize, "%s", "clamd-peer");
  if (version) *version = kPeerVersion;
  *context = &g_context;
  return S_OK;
}

HRESULT VirusScanAndClean2(void*, vsapi::IVirusScanItem* item,
                                                                   uint32_t* result, uint32_t nameSize, char* name) {
  const std::string answer = Instream(item);
  if (answer.size() > 3 && answer.compare(answer.size() - 3, 3, " OK") == 0) {
    *result = vsapi::VIRSCAN_NO_VIRUS;
    return S_OK;
  }
  const size_t found = answer.rfind(" FOUND");
  if (found == std::string::npos) return E_FAIL;
  *result = vsapi::VIRSCAN_VIRUS_PRESENT;
  const size_t colon = answer.find(": ");
  if (name && nameSize)
    std::snprintf(name, nameSize, "%s",
                  answer.substr(colon == std::string::npos ? 0 : colon + 2, found - (colon + 2)).c_str());
  return S_OK;
}

void VirusScanTerm2(void*) {}

}  // extern "C"
