// One transaction of the scan channel: its request state, the content it
// sends (data connection, shared-memory section or spool file), the result
// and the content the server gives back; and the sections kept for reuse.
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "lib/scan/protocol/sockets.h"
#include "platform/named/named.h"
#include "platform/paths.h"
#include "platform/timers/clock.h"
#include "scan-client/channel/channel_internal.h"

namespace velmoran::nvcipc::detail {

namespace scip = nvavsd::scip;

namespace {

std::atomic<uint32_t> g_nameCounter{0};

// A name no other process can guess: process, counter and random bits.
std::string UniqueSuffix() {
  uint64_t random = 0;
  if (::getrandom(&random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random))) {
    random = plat::TickCount64() ^ reinterpret_cast<uintptr_t>(&random);
  }
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%d_%u_%016llx", static_cast<int>(::getpid()), ++g_nameCounter,
                static_cast<unsigned long long>(random));
  return buf;
}

bool WaitFd(int fd, short events, uint32_t timeoutSec) {
  pollfd p{fd, events, 0};
  uint64_t deadline = plat::DeadlineAfter(timeoutSec * 1000);
  for (;;) {
    uint32_t left = plat::RemainingMs(deadline);
    int n = ::poll(&p, 1, static_cast<int>(std::min<uint32_t>(left, INT_MAX)));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

}  // namespace

SectionPool::~SectionPool() {
  for (Section& s : m_idle) close(s);
}

bool SectionPool::take(uint64_t size, uint64_t limit, Section& out) {
  Section tooSmall;
  {
    std::lock_guard<std::mutex> g(m_lock);
    auto best = m_idle.end();
    for (auto it = m_idle.begin(); it != m_idle.end(); ++it) {
      if (it->capacity >= size && (best == m_idle.end() || it->capacity < best->capacity)) best = it;
    }
    if (best != m_idle.end()) {
      out = std::move(*best);
      m_idle.erase(best);
      return true;
    }
    // None holds it: the largest idle one makes way for a larger one.
    if (!m_idle.empty()) {
      auto largest = std::max_element(m_idle.begin(), m_idle.end(),
                                      [](const Section& a, const Section& b) { return a.capacity < b.capacity; });
      tooSmall = std::move(*largest);
      m_idle.erase(largest);
    }
  }
  close(tooSmall);
  const uint64_t capacity = std::max(size, std::min(limit, std::bit_ceil(std::max(size, kSmallestSection))));
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string name = std::string(scip::kSharedMemoryPrefix) + UniqueSuffix();
    HANDLE h = plat::CreateFileMapping(name, capacity);
    if (!h) return false;
    if (plat::GetLastError() == ERROR_ALREADY_EXISTS) {
      plat::CloseHandle(h);
      continue;
    }
    out = Section{h, std::move(name), capacity};
    return true;
  }
  return false;
}

void SectionPool::give(Section& section, uint64_t limit) {
  if (!section.mapping) return;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (section.capacity <= limit && m_idle.size() < kIdleSections) {
      m_idle.push_back(std::move(section));
      section = Section{};
      return;
    }
  }
  close(section);
}

void SectionPool::close(Section& section) {
  if (section.mapping) plat::CloseHandle(section.mapping);
  section = Section{};
}

size_t SectionPool::idle() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_idle.size();
}

int CreateSpoolFile(std::string& path) {
  std::string folder = plat::RootDir(scip::kServerSpoolFolder, false).string();
  char real[PATH_MAX];
  if (!::realpath(folder.c_str(), real)) return -1;
  int dir = ::open(real, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return -1;
  struct stat st {};
  // The server's folder belongs to the server's account (root) or to ours;
  // one another account made could be watched or emptied by that account.
  if (::fstat(dir, &st) != 0 || (st.st_uid != 0 && st.st_uid != ::geteuid())) {
    ::close(dir);
    return -1;
  }
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string name = std::string(scip::kSpoolFilePrefix) + UniqueSuffix() + scip::kSpoolFileSuffix;
    int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(dir);
      path = std::string(real) + "/" + name;
      return fd;
    }
    if (errno != EEXIST) break;
  }
  ::close(dir);
  return -1;
}

Transaction::Transaction(uint32_t handle, std::shared_ptr<ServerLink> link)
    : m_handle(handle), m_link(std::move(link)) {}

Transaction::~Transaction() { release(); }

namespace {

int32_t ResponseCode(const scip::ValidationResponse& response) {
  switch (response.code) {
    case scip::kValidationAccepted: return NVCIP_OK;
    case scip::kValidationUnsupportedVersion: return NVCIP_E_VERSION;
    default: return NVCIP_E_NOT_ACCEPTED;
  }
}

}  // namespace

// The link's thread wakes the caller after letting the lock go, so that the
// caller does not wake only to wait for the lock; the link holds the
// transaction meanwhile.
void Transaction::onResponse(const scip::ValidationResponse& response) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_responded) return;
    m_responded = true;
    m_response = response;
    // A refusal ends the transaction: the server holds nothing of it.
    const int32_t code = ResponseCode(response);
    if (!m_failure) m_failure = code;
    // A caller that went on without the response waits for the result:
    // only a refusal concerns it.
    if (m_responseDue != 0 && code == NVCIP_OK) return;
  }
  m_cv.notify_all();
}

void Transaction::onResult(uint16_t wire, std::string text) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_resulted || m_failure) return;
    m_resulted = true;
    m_wire = wire;
    m_text = std::move(text);
  }
  m_cv.notify_all();
}

bool Transaction::onReturned(const scip::LocalMessage& message) {
  std::lock_guard<std::mutex> g(m_lock);
  // Only the content this transaction handed over, once, after its result.
  if (!m_resulted || m_returned || m_sentName.empty() || message.name != m_sentName || message.kind != m_sentKind) {
    return false;
  }
  m_returned = true;
  m_returnedMessage = message;
  m_cv.notify_all();
  return true;
}

void Transaction::fail(int32_t code) {
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_failure) m_failure = code;
  m_cv.notify_all();
}

int32_t Transaction::awaitResponse(uint32_t timeoutSec) {
  std::unique_lock<std::mutex> l(m_lock);
  plat::WaitFor(l, m_cv, timeoutSec * 1000, [&] { return m_responded || m_failure != 0; });
  if (m_failure) return m_failure;
  if (!m_responded) return NVCIP_E_RECEIVE;
  return NVCIP_OK;
}

int32_t Transaction::sendChunk(const uint8_t* data, uint32_t length) {
  int32_t rc;
  {
    std::lock_guard<std::mutex> g(m_lock);
    rc = m_failure;
  }
  if (rc == NVCIP_OK && m_ended) rc = NVCIP_E_IN_PROGRESS;
  if (rc == NVCIP_OK && length == 0) {
    m_ended = true;
    rc = m_local ? endLocal() : endNetwork();
  } else if (rc == NVCIP_OK) {
    rc = m_local ? sendLocal(data, length) : sendNetwork(data, length);
  }
  if (rc != NVCIP_OK) {
    Fail(rc);
    return length ? -1 : rc;
  }
  return static_cast<int32_t>(length);
}

int32_t Transaction::sendNetwork(const uint8_t* data, uint32_t length) {
  const Params p = CurrentParams();
  if (m_inSock < 0) {
    if (m_response.inputPort == 0) return NVCIP_E_INVALID_RESPONSE;
    int32_t code = NVCIP_OK;
    m_inSock = ConnectTo(htonl(m_response.inputAddress), m_response.inputPort, p.connectTimeoutSec, nullptr, code);
    if (m_inSock < 0) return code;
  }
  size_t done = 0;
  if (nvavsd::socket_send_exact(m_inSock, data, length, static_cast<int>(p.sendTimeoutSec), done) !=
      nvavsd::IoStatus::Complete) {
    return NVCIP_E_WRITE_FAULT;
  }
  return NVCIP_OK;
}

int32_t Transaction::endNetwork() {
  if (m_inSock < 0) {
    // Empty content: the server still waits for its data connection.
    int32_t rc = sendNetwork(nullptr, 0);
    if (m_inSock < 0) return rc;
  }
  ::shutdown(m_inSock, SHUT_WR);
  ::close(m_inSock);
  m_inSock = -1;
  return NVCIP_OK;
}

int32_t Transaction::sendLocal(const uint8_t* data, uint32_t length) {
  if (m_total + length > UINT32_MAX) return NVCIP_E_FILE_WRITE;  // the size field holds 32 bits
  m_total += length;
  const uint64_t memoryLimit = m_local == scip::kLocalSharedMemory ? CurrentParams().sharedMemorySize : 0;
  if (m_spoolFd < 0 && m_total <= memoryLimit) {
    m_memory.insert(m_memory.end(), data, data + length);
    return NVCIP_OK;
  }
  if (m_spoolFd < 0) {
    if (int32_t rc = spill(); rc != NVCIP_OK) return rc;
  }
  return writeSpool(data, length);
}

int32_t Transaction::spill() {
  m_spoolFd = CreateSpoolFile(m_spoolPath);
  if (m_spoolFd < 0) return NVCIP_E_FILE_OPEN;
  int32_t rc = writeSpool(m_memory.data(), m_memory.size());
  m_memory.clear();
  m_memory.shrink_to_fit();
  return rc;
}

int32_t Transaction::writeSpool(const uint8_t* data, size_t length) {
  while (length > 0) {
    ssize_t w = ::write(m_spoolFd, data, length);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return NVCIP_E_FILE_WRITE;
    data += w;
    length -= static_cast<size_t>(w);
  }
  return NVCIP_OK;
}

int32_t Transaction::endLocal() {
  std::string name;
  uint16_t kind;
  if (m_spoolFd < 0 && !m_memory.empty()) {
    // A section of the link's pool; the data size tells the server how much
    // of it is this object.
    const uint64_t limit = std::max<uint64_t>(CurrentParams().sharedMemorySize, m_memory.size());
    if (!m_link->sections().take(m_memory.size(), limit, m_section)) return NVCIP_E_FILE_OPEN;
    // Written through the section's object, not a view: a view would change
    // this process's memory map and fault its pages in, which holds up the
    // other threads.
    if (!plat::WriteFileMapping(m_section.mapping, 0, m_memory.data(), m_memory.size())) return NVCIP_E_FILE_WRITE;
    name = m_section.name;
    m_memory.clear();
    m_memory.shrink_to_fit();
    kind = scip::kLocalKindSharedMemory;
  } else {
    // Empty content, or more than fits in memory: a spool file.
    if (m_spoolFd < 0) {
      if (int32_t rc = spill(); rc != NVCIP_OK) return rc;
    }
    name = m_spoolPath;
    kind = scip::kLocalKindFile;
  }
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_sentName = name;
    m_sentKind = kind;
  }
  scip::LocalMessage m;
  m.version = m_version;
  m.clientId = m_clientId;
  m.transactionId = m_tid;
  m.kind = kind;
  m.dataSize = static_cast<uint32_t>(m_total);
  m.name = name;
  // The request and its content in one write: the server reads them in
  // order, in one wake-up. From here on the server holds the transaction
  // (a drop must tell it) and its response is due.
  std::vector<uint8_t> out = std::move(m_heldRequest);
  const std::vector<uint8_t> local = scip::Encode(m);
  out.insert(out.end(), local.begin(), local.end());
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_responseDue = plat::DeadlineAfter(CurrentParams().receiveTimeoutSec * 1000);
  }
  return m_link->send(m_control, out);
}

int32_t Transaction::waitResult(uint32_t ms) {
  std::unique_lock<std::mutex> l(m_lock);
  // A response that is still to come bounds the wait by its own deadline.
  const bool responseDue = !m_responded && m_responseDue != 0;
  const uint32_t wait = responseDue ? std::min(ms, plat::RemainingMs(m_responseDue)) : ms;
  plat::WaitFor(l, m_cv, wait, [&] { return m_resulted || m_failure != 0; });
  if (m_resulted) return NVCIP_OK;
  if (m_failure) return m_failure;
  if (!m_responded && m_responseDue != 0 && plat::RemainingMs(m_responseDue) == 0) {
    m_failure = NVCIP_E_RECEIVE;
    return m_failure;
  }
  return NVCIP_E_WAIT_TIMEOUT;
}

bool Transaction::result(uint16_t& wire, std::string& text) {
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_resulted) return false;
  wire = m_wire;
  text = m_text;
  return true;
}

bool Transaction::wantsContent() {
  // A replaced object comes back like a cured one.
  uint16_t wire = m_wire == scip::SRC_REPLACED ? scip::SRC_CURED : m_wire;
  return scip::ReturnModeWantsContent(m_returnMode, wire);
}

int32_t Transaction::receiveChunk(uint8_t* buffer, uint32_t size) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_resulted) {
      Fail(m_failure ? m_failure : NVCIP_E_IN_PROGRESS);
      return -1;
    }
    if (!wantsContent()) return 0;
  }
  if (!buffer || size == 0) {
    Fail(NVCIP_E_PARAMETER);
    return -1;
  }
  int32_t n = m_local ? receiveLocal(buffer, size) : receiveNetwork(buffer, size);
  return n;
}

int32_t Transaction::receiveNetwork(uint8_t* buffer, uint32_t size) {
  if (m_outDone) return 0;
  const Params p = CurrentParams();
  if (m_outSock < 0) {
    if (m_response.outputPort == 0) {
      Fail(NVCIP_E_INVALID_RESPONSE);
      return -1;
    }
    int32_t code = NVCIP_OK;
    m_outSock = ConnectTo(htonl(m_response.outputAddress), m_response.outputPort, p.connectTimeoutSec, nullptr, code);
    if (m_outSock < 0) {
      Fail(code);
      return -1;
    }
  }
  for (;;) {
    if (!WaitFd(m_outSock, POLLIN, p.receiveTimeoutSec)) {
      Fail(NVCIP_E_RECEIVE);
      return -1;
    }
    ssize_t r = ::recv(m_outSock, buffer, size, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      Fail(NVCIP_E_RECEIVE);
      return -1;
    }
    if (r == 0) {
      m_outDone = true;
      ::close(m_outSock);
      m_outSock = -1;
    }
    return static_cast<int32_t>(r);
  }
}

int32_t Transaction::receiveLocal(uint8_t* buffer, uint32_t size) {
  uint64_t available = 0;
  {
    std::unique_lock<std::mutex> l(m_lock);
    plat::WaitFor(l, m_cv, CurrentParams().receiveTimeoutSec * 1000, [&] { return m_returned || m_failure != 0; });
    if (!m_returned) {
      Fail(m_failure ? m_failure : NVCIP_E_RECEIVE);
      return -1;
    }
    available = m_returnedMessage.dataSize;
  }
  if (m_sentKind == scip::kLocalKindSharedMemory) {
    available = std::min<uint64_t>(available, m_section.capacity);
    if (m_readOffset >= available) return 0;
    size_t n = static_cast<size_t>(std::min<uint64_t>(size, available - m_readOffset));
    if (!plat::ReadFileMapping(m_section.mapping, m_readOffset, buffer, n)) {
      Fail(NVCIP_E_FILE_READ);
      return -1;
    }
    m_readOffset += n;
    return static_cast<int32_t>(n);
  }
  struct stat st {};
  if (m_spoolFd < 0 || ::fstat(m_spoolFd, &st) != 0) {
    Fail(NVCIP_E_FILE_READ);
    return -1;
  }
  available = std::min<uint64_t>(available, static_cast<uint64_t>(st.st_size));
  if (m_readOffset >= available) return 0;
  size_t want = static_cast<size_t>(std::min<uint64_t>(size, available - m_readOffset));
  for (;;) {
    ssize_t r = ::pread(m_spoolFd, buffer, want, static_cast<off_t>(m_readOffset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      Fail(NVCIP_E_FILE_READ);
      return -1;
    }
    m_readOffset += static_cast<uint64_t>(r);
    return static_cast<int32_t>(r);
  }
}

bool Transaction::inProgress() {
  std::lock_guard<std::mutex> g(m_lock);
  return !m_resulted && !m_failure && !m_dropped;
}

void Transaction::drop() {
  bool tell = false;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_dropped) return;
    m_dropped = true;
    // A request the caller went on from is the server's once sent: the
    // server reads the drop after it.
    tell = !m_resulted && !m_failure && (m_responded || m_responseDue != 0);
    if (!m_failure) m_failure = NVCIP_E_DROPPED;
    m_cv.notify_all();
  }
  if (tell) {
    scip::DropRequest d;
    d.version = m_version;
    d.clientId = m_clientId;
    d.transactionId = m_tid;
    m_link->send(m_control, scip::Encode(d));
  }
  m_link->forget(m_tid);
  release();
}

void Transaction::release() {
  if (m_inSock >= 0) ::close(m_inSock);
  if (m_outSock >= 0) ::close(m_outSock);
  m_inSock = m_outSock = -1;
  if (m_spoolFd >= 0) {
    ::unlink(m_spoolPath.c_str());
    ::close(m_spoolFd);
    m_spoolFd = -1;
  }
  if (m_section.mapping) {
    // Once the result came the server has done with the section (it scans,
    // cleans and quarantines before it answers); before that it may still
    // read or write it, so it is removed.
    bool serverDone;
    {
      std::lock_guard<std::mutex> g(m_lock);
      serverDone = m_resulted;
    }
    if (serverDone) {
      m_link->sections().give(m_section, CurrentParams().sharedMemorySize);
    } else {
      SectionPool::close(m_section);
    }
  }
  m_memory.clear();
}

}  // namespace velmoran::nvcipc::detail
