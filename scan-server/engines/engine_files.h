#pragma once
// File access of the engines and of the scan framework.
//
// Engines reach objects only through the file table they are given
// (EMX_FILE_TABLE, theEmxFileTable()); its calls go to the scan framework
// (IFileFramework), which in turn opens the bytes through the file table the
// server gives it (FMFILEIO_TABLE): disk files by path, and in-memory objects
// that the transaction layer registers as data sources (IScanDataSource).
//
// Pseudo names: an in-memory object is named "*<id>*.<ext>" and an engine
// file record "*nvemxfio<id>". The number is a key of a server-side table,
// never an address: a name that comes from outside is looked up, never
// dereferenced, and an unknown number is an ordinary (failing) name.
//
// In-place scanning: a source whose bytes lie contiguous in memory
// (FMemoryDataSource) shows them through contiguousBytes(); the framework's
// file table, the framework and the engines' table pass that view on
// (pfnMemoryView), so an engine can scan the object without copying it.
// Shared-memory sections of clients are never offered that way: a client can
// shrink its section, and an engine reading a mapping would then fault.
//
// Threads and locks: each open file of the framework's table has its own
// lock, held across its I/O (and guarding its cursor); the table's lock only
// guards the map of handles and is never held across I/O or while another
// lock is taken. Order: a file's lock, then its data source's lock. Seeks
// from the start or the cursor take no size; a disk file's size is asked of
// the file where it is needed.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "standins/scanfw/containers/budget.h"
#include "standins/scanfw/emx.h"

namespace nvavsd {

// ---- data sources ----------------------------------------------------------

// The bytes of one object the server scans: a memory buffer, a work file, a
// view of shared memory. Reads and writes take an offset; the cursor belongs
// to the handle that reads. One scan uses a source at a time.
class IScanDataSource {
 public:
  virtual ~IScanDataSource() = default;
  virtual int64_t size() = 0;
  // Copies at most `count` bytes from `offset`; *done gets the count (0 at
  // or past the end). False on an I/O error.
  virtual bool readAt(int64_t offset, void* buffer, uint32_t count, uint32_t* done) = 0;
  // Writes `count` bytes at `offset`, growing the object when needed; false
  // when it cannot grow that far or on an I/O error.
  virtual bool writeAt(int64_t offset, const void* buffer, uint32_t count) = 0;
  virtual bool setSize(int64_t size) = 0;
  // The object's bytes when they lie contiguous in memory, else an empty
  // span with a null data pointer. The span stays valid until the source's
  // next writeAt or setSize (or its end); whoever takes it only reads
  // through it and writes nothing to the object while it holds the span.
  virtual std::span<const uint8_t> contiguousBytes() { return {}; }
};

// An object in a growable memory buffer.
class FMemoryDataSource : public IScanDataSource {
 public:
  explicit FMemoryDataSource(std::string content = {}) : m_data(std::move(content)) {}
  int64_t size() override;
  bool readAt(int64_t offset, void* buffer, uint32_t count, uint32_t* done) override;
  bool writeAt(int64_t offset, const void* buffer, uint32_t count) override;
  bool setSize(int64_t size) override;
  std::span<const uint8_t> contiguousBytes() override;
  const std::string& data() const { return m_data; }

 private:
  std::mutex m_lock;
  std::string m_data;
};

// An object in an open file (a work file); the source does not own the
// descriptor.
class FFileDataSource : public IScanDataSource {
 public:
  explicit FFileDataSource(int fd) : m_fd(fd) {}
  int64_t size() override;
  bool readAt(int64_t offset, void* buffer, uint32_t count, uint32_t* done) override;
  bool writeAt(int64_t offset, const void* buffer, uint32_t count) override;
  bool setSize(int64_t size) override;

 protected:
  int fd() const { return m_fd; }

 private:
  int m_fd;
};

// An object in the server's own unnamed work file, which no other process
// can open, shrink or write: besides reads it offers its bytes as a
// read-only mapping (contiguousBytes), so an engine scans the file where it
// lies instead of reading it back piece by piece. The mapping is made on
// the first ask and dropped by a write, a size change or the end; the
// source does not own the descriptor. Never for a client's file: a client
// that shrank it would fault the reader.
class FWorkFileDataSource : public FFileDataSource {
 public:
  explicit FWorkFileDataSource(int fd) : FFileDataSource(fd) {}
  ~FWorkFileDataSource() override;
  FWorkFileDataSource(const FWorkFileDataSource&) = delete;
  FWorkFileDataSource& operator=(const FWorkFileDataSource&) = delete;
  bool writeAt(int64_t offset, const void* buffer, uint32_t count) override;
  bool setSize(int64_t size) override;
  std::span<const uint8_t> contiguousBytes() override;

 private:
  void unmap();  // under m_lock
  std::mutex m_lock;
  void* m_view = nullptr;
  size_t m_viewSize = 0;
};

// An object whose bytes someone else holds and keeps unchanged for the life
// of the source (what an engine took out of the object it scans): read
// only, offered in place.
class FBorrowedDataSource : public IScanDataSource {
 public:
  explicit FBorrowedDataSource(std::span<const uint8_t> bytes) : m_bytes(bytes) {}
  int64_t size() override { return static_cast<int64_t>(m_bytes.size()); }
  bool readAt(int64_t offset, void* buffer, uint32_t count, uint32_t* done) override;
  bool writeAt(int64_t, const void*, uint32_t) override { return false; }
  bool setSize(int64_t) override { return false; }
  std::span<const uint8_t> contiguousBytes() override { return m_bytes; }

 private:
  std::span<const uint8_t> m_bytes;
};

// An object in a mapped view (shared memory of a local-mode client): `size`
// bytes are valid, the view is `capacity` bytes long and the object never
// grows past it.
class FMappedDataSource : public IScanDataSource {
 public:
  FMappedDataSource(void* base, uint64_t size, uint64_t capacity)
      : m_base(static_cast<uint8_t*>(base)), m_size(size), m_capacity(capacity) {}
  int64_t size() override;
  bool readAt(int64_t offset, void* buffer, uint32_t count, uint32_t* done) override;
  bool writeAt(int64_t offset, const void* buffer, uint32_t count) override;
  bool setSize(int64_t size) override;

 private:
  std::mutex m_lock;
  uint8_t* m_base;
  uint64_t m_size;
  uint64_t m_capacity;
};

// Registers a data source for the life of the object and gives its pseudo
// name "*<id>*.<ext>", the extension taken from the client's object name
// (none, or one holding path or wildcard characters, gives "tmp"). The
// transaction layer sets the request's object name to pseudoName().
class FMemoryObject {
 public:
  FMemoryObject(IScanDataSource& source, const std::string& clientName);
  ~FMemoryObject();
  FMemoryObject(const FMemoryObject&) = delete;
  FMemoryObject& operator=(const FMemoryObject&) = delete;
  const std::string& pseudoName() const { return m_pseudo; }
  const std::string& clientName() const { return m_client; }

 private:
  uint32_t m_id;
  std::string m_pseudo;
  std::string m_client;
};

// The client's name of an in-memory object named by `pseudo`, or empty when
// `pseudo` names no registered object.
std::string MemoryObjectClientName(const std::string& pseudo);
// The data source registered under an in-memory pseudo name, or null. It
// stays valid while its FMemoryObject lives, so only the scan that
// registered it (its own thread) may use it.
IScanDataSource* MemoryObjectSource(const std::string& pseudo);
// True for a name of the in-memory form ("*" and more), whether registered
// or not: such a name never reaches the disk.
bool IsInMemoryName(const char* name);

// ---- the framework's file table ----------------------------------------------

// Access flags of FN_FMFILEIO_OPEN.
constexpr uint32_t kFmAccessWrite = 0x1;
constexpr uint32_t kFmAccessReadWrite = 0x2;
constexpr uint32_t kFmAccessCreate = 0x100;

// The file table the server gives the framework at initialisation. Handles
// are numbers of the server's table (0 and -1 are none). Every call returns
// non-zero on success.
struct FMFILEIO_TABLE {
  uint32_t dwSize;  // sizeof(FMFILEIO_TABLE)
  int32_t (*pfnOpen)(int32_t* handle, const char* path, int32_t widePath, uint32_t access,
                     int32_t attributes, uint32_t shareMode);
  int32_t (*pfnRead)(int32_t handle, void* buffer, uint32_t size, uint32_t* done);
  int32_t (*pfnWrite)(int32_t handle, const void* buffer, uint32_t size, uint32_t* done);
  int32_t (*pfnClose)(int32_t handle);
  int32_t (*pfnGetFileSize)(int32_t handle, int64_t* size);
  int32_t (*pfnGetPosition)(int32_t handle, int64_t* position);
  int32_t (*pfnSeek)(int32_t handle, int64_t offset, int32_t origin);
  int32_t (*pfnSetFileSize)(int32_t handle, int64_t size);
  int32_t (*pfnQueryCacheDataBlock)(void** block, uint32_t wanted, uint32_t* granted);
  int32_t (*pfnFreeCacheDataBlock)(void* block, uint32_t size);
  // The bytes of an in-memory object (IScanDataSource::contiguousBytes);
  // 0 for disk files and objects without a view.
  int32_t (*pfnMemoryView)(int32_t handle, const void** data, int64_t* size);
};
const FMFILEIO_TABLE& theFmFileIoTable();

// Data-block cache of the framework: fmlcache_init before the framework
// starts, fmlcache_term after it stopped.
void fmlcache_init();
void fmlcache_term();
// Blocks of the wanted size rounded down to 64 KiB plus 64 KiB, halved on
// each failure down to 4 KiB; 0 wanted gives no block and success.
bool FmQueryCacheDataBlock(void** block, uint32_t wanted, uint32_t* granted);
bool FmFreeCacheDataBlock(void* block, uint32_t size);
// Test seam: the allocator behind the cache (null restores malloc).
using CacheAllocator = void* (*)(size_t);
void SetCacheAllocatorForTests(CacheAllocator allocator);

// ---- the scan framework ------------------------------------------------------

// Framework error codes (and their texts, FmErrorText).
enum : uint32_t {
  FM_OK = 0,
  FM_ERR_OPEN = 1,
  FM_ERR_OPEN_ARCHIVE = 2,
  FM_ERR_NOMEM = 3,
  FM_ERR_OPENING = 4,
  FM_ERR_NO_HANDLES = 5,
  FM_ERR_IO = 6,
  FM_ERR_CORRUPTED = 17,
  FM_ERR_NO_MORE_FILES = 18,
  FM_ERR_NOT_FOUND = 19,
  FM_ERR_MEMBER_CORRUPTED = 20,
  FM_ERR_HANDLE = 21,
  FM_ERR_OFFSET = 22,
  FM_ERR_ENCRYPTED = 23,
  FM_ERR_ARGUMENT = 24,
  FM_ERR_READ_ONLY = 25,
  FM_ERR_INAPPROPRIATE = 32,
  FM_ERR_NOT_IMPLEMENTED = 41,
  FM_ERR_MULTIVOLUME = 42,
};
const char* FmErrorText(uint32_t code);
// "FM API error %lu. %s"
std::string FmFormatError(uint32_t code);

// A member as the framework's listing gives it (first/next member).
struct FM_MEMBER_INFO {
  std::string name;           // the container's name for it: text, never a handle or path
  uint32_t kind = 0;          // kFmMemberDirectory for a directory
  int64_t packedSize = -1;    // -1 when unknown
  int64_t unpackedSize = 0;   // bytes really produced (acceptable size + 1 when cut off)
  uint32_t error = FM_OK;     // why it cannot be opened (23, 41, 20), else 0
};
constexpr uint32_t kFmMemberDirectory = 1;

// Query kinds and their records; each record carries its size in the first
// word and the query fails (24) when the caller's record is smaller.
constexpr uint32_t kFmQueryMailAttributes = 3;
constexpr uint32_t kFmQueryHeaderCheck = 6;
struct FM_MAIL_ATTRIBUTES {
  uint32_t dwSize;
  uint32_t dwFlags;             // kFmMail* bits
  char szMessageId[216];        // texts cut to their field, always terminated
  char szSubject[216];
  char szAttachmentName[216];
};
static_assert(sizeof(FM_MAIL_ATTRIBUTES) == 656);
constexpr uint32_t kFmMailMessageHeader = 0x001;
constexpr uint32_t kFmMailPartHeader = 0x002;
constexpr uint32_t kFmMailAttachment = 0x004;
constexpr uint32_t kFmMailPartial = 0x010;
constexpr uint32_t kFmMailDecodeFailed = 0x100;
constexpr uint32_t kFmMailMalformed = 0x200;
struct FM_HEADER_CHECK {
  uint32_t dwSize;
  uint32_t dwCount;             // anomalies listed in dwProblems
  uint32_t dwProblems[256];     // problem types 1 to 7, in the order found
  char szText[1036];            // what the last anomaly was
};
static_assert(sizeof(FM_HEADER_CHECK) == 2068);

// Packet type of a mail object; kinds of the open mask.
constexpr uint32_t kFmPacketPlain = 0;
constexpr uint32_t kFmPacketMail = 10;
constexpr uint32_t kFmMaskNone = 0;            // every container kind is opened as one
constexpr uint32_t kFmMaskAll = 0xFFFFFFFFu;   // nothing is opened as a container
constexpr uint32_t kFmMaskMail = 0x100;        // mails stay plain
constexpr uint32_t kFmMaskAllButMail = 0xFFFFFEFFu;

// Open modes of IFileFramework::open.
constexpr uint32_t kFmModeRead = 0;
constexpr uint32_t kFmModeWrite = 1;
constexpr uint32_t kFmModeReadWrite = 2;
constexpr uint32_t kFmModeCreate = 0x100;

// The operations of the scan framework the server uses. Objects are opened
// by name below a parent container handle (0 for a top-level object); the
// last error and extended error code are those of the calling thread.
class IFileFramework {
 public:
  virtual ~IFileFramework() = default;
  virtual bool initialize(const FMFILEIO_TABLE& files) = 0;
  virtual bool setOption(uint32_t option, int64_t value) = 0;
  virtual void terminate() = 0;
  // 0 (the error in lastError) or a handle.
  virtual int32_t open(int32_t parent, const char* name, uint32_t mode, uint32_t containerMask,
                       uint32_t* packetType) = 0;
  virtual bool close(int32_t handle) = 0;
  virtual int64_t seek(int32_t handle, int64_t offset, int32_t origin) = 0;  // -1 on failure
  virtual bool position(int32_t handle, int64_t* position) = 0;
  virtual bool read(int32_t handle, void* buffer, uint32_t size, uint32_t* done) = 0;
  virtual bool write(int32_t handle, const void* buffer, uint32_t size, uint32_t* done) = 0;
  virtual bool size(int32_t handle, int64_t* size) = 0;
  virtual bool setSize(int32_t handle, int64_t size) = 0;
  // The bytes of a top-level object the server holds in memory (valid as
  // IScanDataSource::contiguousBytes says); false, without an error, when
  // the object has no view and must be read.
  virtual bool memoryView(int32_t handle, const void** data, int64_t* size) {
    (void)handle, (void)data, (void)size;
    return false;
  }
  virtual uint32_t lastError() = 0;
  virtual uint32_t extendedError() = 0;
  // Forgets the calling thread's last error (before each engine call).
  virtual void clearError() = 0;

  // Containers. open() with a parent opens the member the parent's listing
  // stands at (its name must be that member's, else 19); the kind mask keeps
  // the kinds whose bits are set plain. The listing of a container: the
  // find handle (0 on failure, 18 at the end) and its member; one listing
  // per container at a time.
  virtual int32_t firstMember(int32_t container, FM_MEMBER_INFO* member) = 0;
  virtual bool nextMember(int32_t find, FM_MEMBER_INFO* member) = 0;
  virtual bool endMembers(int32_t find) = 0;
  // Object information: the packet type (0 plain, 10 mail, others archives).
  virtual bool objectInfo(int32_t handle, uint32_t* packetType) = 0;
  // Query kinds 3 (FM_MAIL_ATTRIBUTES) and 6 (FM_HEADER_CHECK).
  virtual bool query(int32_t handle, uint32_t kind, void* record) = 0;
};

// The framework in use (a plain-object framework by default: top-level
// objects only, no containers) and its replacement.
IFileFramework& theFileFramework();
void SetFileFramework(IFileFramework* framework);  // null restores the default
// The built-in framework over the FMFILEIO table: plain top-level objects
// only (MakePlainFileFramework), or with archives and mails opened as
// containers (MakeContainerFileFramework, the default).
std::unique_ptr<IFileFramework> MakePlainFileFramework();
std::unique_ptr<IFileFramework> MakeContainerFileFramework();

// The unpacking budget of the scan request the calling thread works on: a
// top-level object opened as a container draws on it (objects opened outside
// a request get one of their own). RequestBudgetScope sets it for one
// request and must outlive every handle opened under it.
class RequestBudgetScope {
 public:
  explicit RequestBudgetScope(velmoran::containers::ScanBudget& budget);
  ~RequestBudgetScope();
  RequestBudgetScope(const RequestBudgetScope&) = delete;
  RequestBudgetScope& operator=(const RequestBudgetScope&) = delete;

 private:
  velmoran::containers::ScanBudget* m_previous;
};
velmoran::containers::ScanBudget* CurrentRequestBudget();

// What the engines may open of the objects the walk gives them whole, for
// the life of the scope on the calling thread: plainScan passes its words to
// the engines as per-call settings (emx.h), and the inner objects an engine
// reports are counted against the request's budget (at the object's depth
// and below; the budget's stop ends the engine's unpacking), the names of
// its members (level 1) kept, and, with innerData, their bytes asked for
// (EMX_SETTING_INNER_DATA) for the engines that cannot open them and for
// the verdict cache (scan_engines.h). Without a scope the engines open
// nothing.
struct EngineUnpacking {
  bool archives = false;   // archives and other containers
  bool mails = false;      // mails too
  bool innerData = false;  // with archives: the bytes of what they take out
};
class EngineUnpackScope {
 public:
  EngineUnpackScope(EngineUnpacking mode, uint32_t depth);
  ~EngineUnpackScope();
  EngineUnpackScope(const EngineUnpackScope&) = delete;
  EngineUnpackScope& operator=(const EngineUnpackScope&) = delete;

  // The per-call settings for the engines; empty when there are none.
  const std::string& settings() const { return m_settings; }
  const EngineUnpacking& mode() const { return m_mode; }
  uint32_t depth() const { return m_depth; }
  // The members the engines reached, in the order reported.
  const std::vector<std::string>& members() const { return m_members; }
  void addMember(std::string name) { m_members.push_back(std::move(name)); }
  // The name of the inner object an engine reported last (its bytes may
  // follow).
  const std::string& innerName() const { return m_innerName; }
  void setInnerName(std::string name) { m_innerName = std::move(name); }

 private:
  EngineUnpacking m_mode;
  std::string m_settings;
  uint32_t m_depth;
  std::vector<std::string> m_members;
  std::string m_innerName;
  EngineUnpackScope* m_previous;
};
EngineUnpackScope* CurrentEngineUnpackScope();

namespace test {
// Container objects and members the default framework holds open.
size_t OpenContainerObjects();
}  // namespace test

// ---- the engines' file table ---------------------------------------------------

const EMX_FILE_TABLE& theEmxFileTable();

// An engine file record ("emx_file_t"): one object being given to the
// engines, with the framework handles opened for it. It belongs to the scan
// (the thread) that made it.
struct emx_file_t {
  char kind = '*';
  uint32_t size = 21;
  uint32_t refCount = 0;
  std::string name;
  int32_t rwHandle = 0;
  int32_t roHandle = 0;
  uint32_t id = 0;
};

// Fills the record, registers it and writes its pseudo name "*nvemxfio<id>"
// into `buffer`; false for a null record, name or buffer or a buffer of 24
// bytes or less.
bool emxfio_init_cached_file(emx_file_t* record, const char* name, int32_t handle, bool readWrite,
                             char* buffer, size_t bufferLength);
// Closes what the record holds (through FN_CLOSE) and unregisters it.
void emx_release_cached_file(emx_file_t* record);
// The record registered under a pseudo name by the calling thread, or null.
emx_file_t* FindCachedFile(const char* name);
// Number of framework handles mapped to records.
size_t CachedHandleCount();

// Framework error to EMX file error (pfnLastFileError).
uint32_t EmxFileErrorOf(uint32_t fmError);

}  // namespace nvavsd
