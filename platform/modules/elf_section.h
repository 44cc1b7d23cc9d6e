#pragma once
// Reads one named section out of an ELF file (32- or 64-bit, either byte
// order) without loading or running it. The file is outside input: every
// offset and size is checked against the file and against the caller's bound.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plat::mod {

// Random access to the bytes of a file.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t Size() const = 0;
  // False unless all `len` bytes at `offset` were read.
  virtual bool ReadAt(uint64_t offset, void* buf, size_t len) const = 0;
};

class MemorySource : public ByteSource {
 public:
  MemorySource(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  uint64_t Size() const override { return m_size; }
  bool ReadAt(uint64_t offset, void* buf, size_t len) const override;

 private:
  const uint8_t* m_data;
  size_t m_size;
};

// A regular file opened read-only; IsOpen() is false for anything else.
class FileSource : public ByteSource {
 public:
  explicit FileSource(const std::string& path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  bool IsOpen() const { return m_fd >= 0; }
  uint64_t Size() const override { return m_size; }
  bool ReadAt(uint64_t offset, void* buf, size_t len) const override;

 private:
  int m_fd = -1;
  uint64_t m_size = 0;
};

// The contents of the first section called `name` that has file contents,
// when it is at most `maxSize` bytes; nothing when the file is not ELF, is
// malformed, or has no such section.
std::optional<std::string> ReadElfSection(const ByteSource& src, std::string_view name, size_t maxSize);

}  // namespace plat::mod
