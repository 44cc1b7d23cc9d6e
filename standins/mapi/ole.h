#pragma once
// OLE structured storage, read side: a compound file (the "D0 CF 11 E0"
// format of OLE packages in TNEF messages) presented through an ILockBytes
// object that the caller supplies, opened as a storage whose top-level
// streams can be opened by name and read.
//
// StgIsStorageILockBytes reads the header through the lock bytes: S_OK for a
// compound-file header, S_FALSE for anything else (a short file too).
// StgOpenStorageOnILockBytes reads the header, the sector allocation table,
// the directory and the mini stream's table; OpenStream copies the named
// stream of the root storage (names compared as the format does: UTF-16
// code units, without regard to case) into a memory stream of mapi.h.
//
// Bounds: everything read comes from the lock bytes, whose size Stat gives;
// every sector number is checked against that size, every chain is cut at
// the number of sectors the file can hold (a loop or a chain longer than the
// file is STG_E_DOCFILECORRUPT), the directory is bounded by
// kMaxOleDirectoryEntries, and a stream larger than kMaxOleStreamBytes or
// than its chain is refused. Nothing outside the lock bytes' size is read.
//
// Modes are accepted as given (the storage is only read). Objects are
// reference counted; the storage holds one reference on the lock bytes.
// One thread at a time per object.
#include <cstdint>

#include "platform/com/unknown.h"
#include "platform/types.h"
#include "standins/mapi/mapi.h"

constexpr DWORD STGM_READ = 0x00000000;
constexpr DWORD STGM_READWRITE = 0x00000002;
constexpr DWORD STGM_SHARE_EXCLUSIVE = 0x00000010;

constexpr DWORD STGTY_STORAGE = 1;
constexpr DWORD STGTY_STREAM = 2;
constexpr DWORD STGTY_LOCKBYTES = 3;

constexpr DWORD STATFLAG_NONAME = 1;

constexpr HRESULT STG_E_FILENOTFOUND = MakeHr(0x80030002u);
constexpr HRESULT STG_E_INVALIDPOINTER = MakeHr(0x80030009u);
constexpr HRESULT STG_E_READFAULT = MakeHr(0x8003001Eu);
constexpr HRESULT STG_E_INVALIDHEADER = MakeHr(0x800300FBu);
constexpr HRESULT STG_E_DOCFILECORRUPT = MakeHr(0x80030109u);
constexpr HRESULT STG_E_MEDIUMFULL = MakeHr(0x80030070u);

constexpr uint32_t kMaxOleDirectoryEntries = 65536;
constexpr uint64_t kMaxOleStreamBytes = 64ull * 1024 * 1024;

struct STATSTG {
  char16_t* pwcsName = nullptr;  // never filled here
  DWORD type = 0;
  uint64_t cbSize = 0;
  int64_t mtime = 0;
  int64_t ctime = 0;
  int64_t atime = 0;
  DWORD grfMode = 0;
  DWORD grfLocksSupported = 0;
  uint8_t clsid[16] = {};
  DWORD grfStateBits = 0;
  DWORD reserved = 0;
};

class ILockBytes : public plat::com::IUnknown {
 public:
  virtual HRESULT ReadAt(uint64_t offset, void* buffer, ULONG size, ULONG* read) = 0;
  virtual HRESULT WriteAt(uint64_t offset, const void* buffer, ULONG size, ULONG* written) = 0;
  virtual HRESULT Flush() = 0;
  virtual HRESULT SetSize(uint64_t size) = 0;
  virtual HRESULT LockRegion(uint64_t offset, uint64_t size, DWORD type) = 0;
  virtual HRESULT UnlockRegion(uint64_t offset, uint64_t size, DWORD type) = 0;
  virtual HRESULT Stat(STATSTG* stat, DWORD flags) = 0;

 protected:
  ~ILockBytes() = default;
};

class IStorage : public plat::com::IUnknown {
 public:
  // A top-level stream by name (a zero-terminated UTF-16 text); the two
  // reserved arguments must be null and 0.
  virtual HRESULT OpenStream(const char16_t* name, void* reserved1, DWORD mode, DWORD reserved2, IStream** stream) = 0;

 protected:
  ~IStorage() = default;
};

constexpr plat::com::IID IID_ILockBytes = plat::com::MakeGuid("{0000000A-0000-0000-C000-000000000046}");
constexpr plat::com::IID IID_IStorage = plat::com::MakeGuid("{0000000B-0000-0000-C000-000000000046}");

HRESULT StgIsStorageILockBytes(ILockBytes* bytes);
// `priority` and `exclude` must be null and `reserved` 0.
HRESULT StgOpenStorageOnILockBytes(ILockBytes* bytes, IStorage* priority, DWORD mode, void* exclude, DWORD reserved,
                                   IStorage** storage);
