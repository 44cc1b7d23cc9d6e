#pragma once
// CDiskFile: one file over a descriptor with a sticky error state, as the
// action log appends its lines; and the directory routines of the quarantine
// manager (a folder path made part by part, a store sub-directory removed
// once its last file is gone).
//
// States: closed or open; `eof` (a read found no more bytes) stops reads,
// `error` (a failed operation) stops reads and writes, each until
// clearError, a successful close, rewind or wind. Every failure is reported
// once through the result, the flags, lastError (an errno) and a trace line;
// nothing is thrown, and the destructor closes without failing.
//
// Open parameters: mode 0 open an existing file, 1 open or create, 2 create
// a new file (failing when it exists), 3 create or replace, 4 open an
// existing file cut to length 0 (other values as 0); access 0 read, 1 write,
// 2 both, other values neither (reads and writes then fail); share is
// accepted and has no effect here (files are not locked against other
// openers); flags bit 0 writes through (O_DSYNC), bit 1 hints sequential
// access (random otherwise). New files are made 0600.
//
// A CDiskFile has no lock; its user serialises access to it.
#include <cstdint>
#include <string>

namespace vlt {

class CDiskFile {
 public:
  enum Mode : int { OpenExisting = 0, OpenAlways = 1, CreateNew = 2, CreateAlways = 3, TruncateExisting = 4 };
  enum Access : int { Read = 0, Write = 1, ReadWrite = 2 };
  enum Share : int { ShareNone = 0, ShareRead = 1, ShareWrite = 2, ShareBoth = 3 };
  static constexpr int kWriteThrough = 1;
  static constexpr int kSequential = 2;
  // Flag of write(): move to the end first.
  static constexpr int kAppend = 1;
  enum Time : int { CreationTime = 0, LastAccessTime = 1, LastWriteTime = 2 };

  explicit CDiskFile(const char* name);
  CDiskFile(const char* name, int mode, int access, int share, int flags);
  ~CDiskFile();
  CDiskFile(const CDiskFile&) = delete;
  CDiskFile& operator=(const CDiskFile&) = delete;

  bool open(int mode, int access, int share, int flags);
  bool close();
  // Closes and deletes the file; false (untraced) when it does not exist.
  bool unlink();
  uint32_t read(void* buffer, uint32_t size, int flags = 0);
  uint32_t write(const void* buffer, uint32_t size, int flags = 0);
  uint32_t append(const void* buffer, uint32_t size, int flags = 0) { return write(buffer, size, flags | kAppend); }
  bool flush();
  uint64_t getPosition();
  // origin 0 from the start, 2 from the end, any other from the current
  // offset.
  bool setPosition(int64_t offset, int origin, uint64_t* newPosition = nullptr);
  bool rewind();
  bool wind();
  uint64_t size();
  bool setSize(uint64_t length);
  bool truncate();
  // Seconds since 1970 (UTC), low 32 bits; 0 on failure. The creation time
  // is the file's birth time where the file system keeps one, else the time
  // of its last status change.
  uint32_t getTime(int which);
  bool exists();
  bool isEmpty();
  bool isOpen() const { return m_fd >= 0; }
  bool isEof() const { return m_eof; }
  bool isError() const { return m_error; }
  int lastError() const { return m_lastError; }
  const std::string& name() const { return m_name; }
  void clearError();

 private:
  void fail(int error);

  std::string m_name;
  bool m_hasName;
  int m_fd = -1;
  bool m_canRead = false;
  bool m_canWrite = false;
  bool m_eof = false;
  bool m_error = false;
  int m_lastError = 0;
};

// Makes the folder and its missing parents; true when it exists afterwards.
// No access rights are changed.
bool CreateDirectoryWithAccessRights(const std::string& path);
// Makes each missing folder of the path, from the top; false at the first
// that cannot be made.
bool CreateDirectoryPath(const std::string& path);
// After a stored file was deleted: removes its folder when that is empty
// and is not the store's current sub-directory (quarantine_store.h). The
// removal's result; false when the folder is the current one, not empty or
// cannot be read.
bool RemoveEmptyQuarantineDirectory(const std::string& filePath);

}  // namespace vlt
