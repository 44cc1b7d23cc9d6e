#pragma once
// A whole file mapped into memory: read-only for an existing file (size 0),
// or read-write at exactly the given size (the file is made or cut to it).
#include <cstdint>

#include "platform/types.h"

class MemoryMappedFile {
 public:
  // Error states.
  static constexpr int kOpen = 0;
  static constexpr int kNotOpen = 1;      // not open, or opening or sizing the file failed
  static constexpr int kMappingFailed = 2;
  static constexpr int kViewFailed = 3;

  MemoryMappedFile();
  MemoryMappedFile(const char* path, uint32_t size);
  ~MemoryMappedFile();
  MemoryMappedFile(const MemoryMappedFile&) = delete;
  MemoryMappedFile& operator=(const MemoryMappedFile&) = delete;

  bool Open(const char* path, uint32_t size);
  bool Flush();
  bool Close();

  void* GetView() const { return m_pView; }
  uint32_t GetSize() const { return m_dwSize; }
  int GetError() const { return m_error; }
  bool IsOpen() const { return m_isOpen; }

 private:
  int m_hFile = -1;  // descriptor; -1 when closed
  bool m_hasMapping = false;
  void* m_pView = nullptr;
  uint32_t m_dwSize = 0;
  int m_error = kNotOpen;
  bool m_isOpen = false;
  bool m_writable = false;
};
