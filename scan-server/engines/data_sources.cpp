// The data sources of scanned objects and the registry of in-memory objects.
#include "scan-server/engines/engine_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "foundation/text/files.h"
#include "foundation/trace/trace.h"
#include "scan-server/engines/engine_files_detail.h"

namespace nvavsd {
namespace {

constexpr const char* kFmlFio = "fmlfio";

// A read of `bytes` at `offset`: nothing at or past the end.
bool ReadFrom(std::span<const uint8_t> bytes, int64_t offset, void* buffer, uint32_t count, uint32_t* done) {
  *done = 0;
  if (offset < 0) return false;
  if (static_cast<uint64_t>(offset) >= bytes.size()) return true;
  uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, bytes.size() - static_cast<uint64_t>(offset)));
  std::memcpy(buffer, bytes.data() + offset, n);
  *done = n;
  return true;
}

}  // namespace

// ---- data sources --------------------------------------------------------------

int64_t FMemoryDataSource::size() {
  std::lock_guard<std::mutex> lock(m_lock);
  return static_cast<int64_t>(m_data.size());
}

bool FMemoryDataSource::readAt(int64_t offset, void* buffer, uint32_t count, uint32_t* done) {
  std::lock_guard<std::mutex> lock(m_lock);
  return ReadFrom({reinterpret_cast<const uint8_t*>(m_data.data()), m_data.size()}, offset, buffer, count, done);
}

bool FBorrowedDataSource::readAt(int64_t offset, void* buffer, uint32_t count, uint32_t* done) {
  return ReadFrom(m_bytes, offset, buffer, count, done);
}

bool FMemoryDataSource::writeAt(int64_t offset, const void* buffer, uint32_t count) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (offset < 0) return false;
  uint64_t end = static_cast<uint64_t>(offset) + count;
  if (end > m_data.size()) m_data.resize(end);
  std::memcpy(m_data.data() + offset, buffer, count);
  return true;
}

std::span<const uint8_t> FMemoryDataSource::contiguousBytes() {
  std::lock_guard<std::mutex> lock(m_lock);
  // data() of an empty string is still a valid pointer: an empty object has
  // an (empty) view.
  return {reinterpret_cast<const uint8_t*>(m_data.data()), m_data.size()};
}

bool FMemoryDataSource::setSize(int64_t size) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (size < 0) return false;
  m_data.resize(static_cast<size_t>(size));
  return true;
}

int64_t FFileDataSource::size() {
  struct stat st {};
  return fstat(m_fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

bool FFileDataSource::readAt(int64_t offset, void* buffer, uint32_t count, uint32_t* done) {
  *done = 0;
  if (offset < 0) return false;
  ssize_t n;
  do n = pread(m_fd, buffer, count, offset);
  while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  *done = static_cast<uint32_t>(n);
  return true;
}

bool FFileDataSource::writeAt(int64_t offset, const void* buffer, uint32_t count) {
  if (offset < 0) return false;
  const char* p = static_cast<const char*>(buffer);
  while (count > 0) {
    ssize_t n = pwrite(m_fd, p, count, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    offset += n;
    count -= static_cast<uint32_t>(n);
  }
  return true;
}

bool FFileDataSource::setSize(int64_t size) { return size >= 0 && ftruncate(m_fd, size) == 0; }

FWorkFileDataSource::~FWorkFileDataSource() {
  std::lock_guard<std::mutex> lock(m_lock);
  unmap();
}

void FWorkFileDataSource::unmap() {
  if (m_view != nullptr) ::munmap(m_view, m_viewSize);
  m_view = nullptr;
  m_viewSize = 0;
}

bool FWorkFileDataSource::writeAt(int64_t offset, const void* buffer, uint32_t count) {
  std::lock_guard<std::mutex> lock(m_lock);
  unmap();
  return FFileDataSource::writeAt(offset, buffer, count);
}

bool FWorkFileDataSource::setSize(int64_t size) {
  std::lock_guard<std::mutex> lock(m_lock);
  unmap();
  return FFileDataSource::setSize(size);
}

std::span<const uint8_t> FWorkFileDataSource::contiguousBytes() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_view == nullptr) {
    struct stat st {};
    // An empty file has nothing to map; whoever asks then reads (nothing).
    if (fstat(fd(), &st) != 0 || st.st_size <= 0) return {};
    void* view = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd(), 0);
    if (view == MAP_FAILED) return {};
    m_view = view;
    m_viewSize = static_cast<size_t>(st.st_size);
  }
  return {static_cast<const uint8_t*>(m_view), m_viewSize};
}

int64_t FMappedDataSource::size() {
  std::lock_guard<std::mutex> lock(m_lock);
  return static_cast<int64_t>(m_size);
}

bool FMappedDataSource::readAt(int64_t offset, void* buffer, uint32_t count, uint32_t* done) {
  std::lock_guard<std::mutex> lock(m_lock);
  *done = 0;
  if (offset < 0 || !m_base) return false;
  if (static_cast<uint64_t>(offset) >= m_size) return true;
  uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, m_size - static_cast<uint64_t>(offset)));
  std::memcpy(buffer, m_base + offset, n);
  *done = n;
  return true;
}

bool FMappedDataSource::writeAt(int64_t offset, const void* buffer, uint32_t count) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (offset < 0 || !m_base) return false;
  uint64_t end = static_cast<uint64_t>(offset) + count;
  if (end > m_capacity) return false;  // a view never grows
  std::memcpy(m_base + offset, buffer, count);
  m_size = std::max(m_size, end);
  NVTRACE(kFmlFio, TRACE_INFO, 7, "Flushing %ld bytes", static_cast<long>(count));
  return true;
}

bool FMappedDataSource::setSize(int64_t size) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (size < 0 || static_cast<uint64_t>(size) > m_capacity) return false;
  NVTRACE(kFmlFio, TRACE_INFO, 7, "File size has been changed from %ld to %ld bytes", static_cast<long>(m_size),
          static_cast<long>(size));
  m_size = static_cast<uint64_t>(size);
  return true;
}

// ---- in-memory object registry -------------------------------------------------------

namespace {

struct MemoryEntry {
  IScanDataSource* source = nullptr;
  std::string clientName;
};

struct MemoryRegistry {
  std::mutex lock;
  std::map<uint32_t, MemoryEntry> entries;
  uint32_t next = 0;
};

MemoryRegistry& Memory() {
  static MemoryRegistry r;
  return r;
}

// The id of an "*<id>*..." name, or 0.
uint32_t MemoryIdOf(const char* name) {
  if (!name || name[0] != '*') return 0;
  const char* end = nullptr;
  uint32_t id = 0;
  if (!engine_files_detail::ParseId(name + 1, &end, &id) || *end != '*') return 0;
  return id;
}

std::string SafeExtension(const std::string& clientName) {
  const char* found = NvGetFileExtension(clientName.c_str());
  std::string ext = found != nullptr ? found : "";
  if (ext.empty() || ext.size() > 64 || ext.find_first_of("*?/\\:") != std::string::npos) return "tmp";
  return ext;
}

}  // namespace

FMemoryObject::FMemoryObject(IScanDataSource& source, const std::string& clientName) : m_client(clientName) {
  MemoryRegistry& r = Memory();
  std::lock_guard<std::mutex> lock(r.lock);
  do {
    m_id = ++r.next;
  } while (m_id == 0 || m_id == 0xFFFFFFFFu || r.entries.count(m_id));
  r.entries[m_id] = MemoryEntry{&source, clientName};
  m_pseudo = "*" + std::to_string(m_id) + "*." + SafeExtension(clientName);
}

FMemoryObject::~FMemoryObject() {
  MemoryRegistry& r = Memory();
  std::lock_guard<std::mutex> lock(r.lock);
  r.entries.erase(m_id);
}

std::string MemoryObjectClientName(const std::string& pseudo) {
  uint32_t id = MemoryIdOf(pseudo.c_str());
  if (!id) return {};
  MemoryRegistry& r = Memory();
  std::lock_guard<std::mutex> lock(r.lock);
  auto it = r.entries.find(id);
  return it == r.entries.end() ? std::string() : it->second.clientName;
}

IScanDataSource* MemoryObjectSource(const std::string& pseudo) {
  return engine_files_detail::RegisteredSource(pseudo.c_str(), nullptr);
}

bool IsInMemoryName(const char* name) { return name && name[0] == '*' && name[1] != 0; }

namespace engine_files_detail {

bool ParseId(const char* p, const char** end, uint32_t* id) {
  uint64_t v = 0;
  int digits = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > 0xFFFFFFFFull) return false;
    ++p;
    ++digits;
  }
  if (digits == 0 || v == 0 || v == 0xFFFFFFFFull) return false;
  *end = p;
  *id = static_cast<uint32_t>(v);
  return true;
}

IScanDataSource* RegisteredSource(const char* pseudo, std::string* clientName) {
  uint32_t id = MemoryIdOf(pseudo);
  MemoryRegistry& r = Memory();
  std::lock_guard<std::mutex> lock(r.lock);
  auto it = id ? r.entries.find(id) : r.entries.end();
  if (it == r.entries.end()) return nullptr;
  if (clientName) *clientName = it->second.clientName;
  return it->second.source;
}

}  // namespace engine_files_detail

}  // namespace nvavsd
