#pragma once
// Bytes of an object as the container layer reads them: the server's object
// behind its file table (an IByteSource the server implements), a buffer in
// memory, or a member produced by unpacking (ProducedBytes: in memory while
// small, then in an unnamed work file that disappears with it).
//
// Ownership: sources are shared (std::shared_ptr) between an object and the
// members opened from it, so a member may outlive its container. A source is
// read by one thread at a time; reads take an offset and keep no cursor.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace velmoran::containers {

class IByteSource {
 public:
  virtual ~IByteSource() = default;
  // Size in bytes, -1 when it cannot be told.
  virtual int64_t Size() = 0;
  // Copies up to `count` bytes from `offset`; *done gets the count (0 at or
  // past the end). False on a read error. May throw; the layer lets the
  // exception pass once it has released what it holds.
  virtual bool ReadAt(uint64_t offset, void* buffer, size_t count, size_t* done) = 0;
};

// Bytes in a string (tests, fuzzing, small objects).
class MemorySource : public IByteSource {
 public:
  explicit MemorySource(std::string bytes) : m_bytes(std::move(bytes)) {}
  int64_t Size() override { return static_cast<int64_t>(m_bytes.size()); }
  bool ReadAt(uint64_t offset, void* buffer, size_t count, size_t* done) override;
  const std::string& bytes() const { return m_bytes; }

 private:
  std::string m_bytes;
};

// Bytes produced by unpacking one member. Appended once, then read.
class ProducedBytes : public IByteSource {
 public:
  // `workDirectory` empty: an anonymous memory file holds what passes
  // kMemberMemoryBytes.
  explicit ProducedBytes(std::string workDirectory) : m_workDirectory(std::move(workDirectory)) {}
  ~ProducedBytes() override;
  ProducedBytes(const ProducedBytes&) = delete;
  ProducedBytes& operator=(const ProducedBytes&) = delete;

  // False when the work file cannot be made or written.
  bool Append(const void* data, size_t count);
  int64_t Size() override { return static_cast<int64_t>(m_size); }
  bool ReadAt(uint64_t offset, void* buffer, size_t count, size_t* done) override;
  bool InWorkFile() const { return m_fd >= 0; }

 private:
  bool Spill();

  std::string m_workDirectory;
  std::string m_memory;
  int m_fd = -1;
  uint64_t m_size = 0;
};

}  // namespace velmoran::containers
