#include "standins/exchange/mailmsg/content_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "platform/unnamed_file.h"

namespace velmoran::exchange::mailmsg {

std::shared_ptr<ContentBytes> ContentBytes::InMemory(std::vector<BYTE> bytes) {
  std::shared_ptr<ContentBytes> c(new ContentBytes());
  c->m_memory = std::move(bytes);
  return c;
}

std::shared_ptr<ContentBytes> ContentBytes::Copy(const BYTE* data, size_t size, const ContentStore& store) {
  if (!store.wantsFile(size)) return InMemory(std::vector<BYTE>(data, data + size));
  ContentWriter writer(store);
  writer.Spill();
  writer.Append(data, size);
  return writer.Finish();
}

ContentBytes::~ContentBytes() {
  if (m_fd >= 0) ::close(m_fd);
}

bool ContentBytes::Read(size_t offset, BYTE* out, size_t length) const {
  if (offset > size() || length > size() - offset) return false;
  if (!onFile()) {
    if (length > 0) std::memcpy(out, m_memory.data() + offset, length);
    return true;
  }
  return plat::ReadAt(m_fd, out, length, offset);
}

std::shared_ptr<const BYTE> ContentBytes::View() const {
  std::shared_ptr<const ContentBytes> self = shared_from_this();
  if (!onFile() || m_size == 0) {
    static const BYTE kEmpty = 0;
    const BYTE* data = onFile() || m_memory.empty() ? &kEmpty : m_memory.data();
    return std::shared_ptr<const BYTE>(self, data);
  }
  void* mapped = ::mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE, m_fd, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const size_t size = m_size;
  // The mapping holds the content (and its descriptor) until it goes.
  return std::shared_ptr<const BYTE>(static_cast<const BYTE*>(mapped),
                                     [self, size](const BYTE* p) { ::munmap(const_cast<BYTE*>(p), size); });
}

ContentWriter::~ContentWriter() {
  if (m_fd >= 0) ::close(m_fd);
}

bool ContentWriter::Spill() {
  if (m_fd >= 0) return true;
  m_fd = plat::UnnamedFile(m_store.folder);
  if (m_fd < 0 || !plat::WriteAt(m_fd, m_buffer.data(), m_buffer.size(), 0)) {
    m_failed = true;
    return false;
  }
  m_buffer.clear();
  m_buffer.shrink_to_fit();
  m_buffer.reserve(kWriteBufferBytes);
  return true;
}

bool ContentWriter::Flush() {
  if (!m_failed && !plat::WriteAt(m_fd, m_buffer.data(), m_buffer.size(), m_size - m_buffer.size())) m_failed = true;
  m_buffer.clear();
  return !m_failed;
}

bool ContentWriter::Append(const void* data, size_t length) {
  if (m_failed) return false;
  const BYTE* bytes = static_cast<const BYTE*>(data);
  if (m_fd < 0) {
    m_buffer.insert(m_buffer.end(), bytes, bytes + length);
    m_size += length;
    return !m_store.wantsFile(m_size) || Spill();
  }
  if (m_buffer.size() + length > kWriteBufferBytes) {
    if (!Flush()) return false;
    // A large piece goes straight to the file.
    if (length >= kWriteBufferBytes) {
      m_size += length;
      if (!plat::WriteAt(m_fd, bytes, length, m_size - length)) m_failed = true;
      return !m_failed;
    }
  }
  m_buffer.insert(m_buffer.end(), bytes, bytes + length);
  m_size += length;
  return true;
}

std::shared_ptr<ContentBytes> ContentWriter::Finish() {
  std::shared_ptr<ContentBytes> out;
  if (!m_failed && m_fd < 0) {
    out = ContentBytes::InMemory(std::move(m_buffer));
  } else if (Flush()) {
    out.reset(new ContentBytes());
    out->m_fd = m_fd;
    out->m_size = m_size;
    m_fd = -1;
  }
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_buffer = {};
  m_size = 0;
  m_failed = false;
  return out;
}

}  // namespace velmoran::exchange::mailmsg
