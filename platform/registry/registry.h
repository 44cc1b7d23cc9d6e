#pragma once
// The registry stand-in: a SQLite store below the machine root
// (<root>/registry/registry.db, WAL, busy time-out, transactions) shared by
// every process of the machine.
//
// - Key paths are backslash-separated and compared case-insensitively
//   (ASCII); the 32- and 64-bit views fold into one tree: a "Wow6432Node"
//   component is dropped from every path.
// - Values are typed raw bytes as the Windows registry keeps them: REG_SZ and
//   REG_EXPAND_SZ as UTF-16LE with a terminating NUL unit, REG_MULTI_SZ as
//   NUL-separated UTF-16LE strings ended by an empty one, REG_DWORD as 4 and
//   REG_QWORD as 8 little-endian bytes. Readers must cope with any bytes:
//   wrong types and odd lengths are reported, never trusted.
// - Subkeys and values enumerate in index order (the order they were made).
// - Each key has a change sequence number bumped by every change to it, its
//   values or its subkeys (the parent chain is bumped too, for subtree
//   watches).
// - The store belongs to the account that made it: its folder is made with
//   kStoreFolderMode and registry.db with kStoreFileMode (SQLite gives its
//   -wal and -shm files the same mode), and a store whose folder or file is
//   another account's, open to others or a link is not used (every operation
//   fails with ERROR_CANTREAD or ERROR_CANTWRITE). So no other account can
//   read the values (stored passwords among them) or hold the locks that
//   every writer and every starting program waits for.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace plat::reg {

enum class Hive : uint32_t { LocalMachine = 0, CurrentUser = 1, Users = 2, ClassesRoot = 3 };

// Modes of the store's folder and of its database file (umask applies on
// top): the owner's only.
constexpr mode_t kStoreFolderMode = 0700;
constexpr mode_t kStoreFileMode = 0600;

// An operation on a key that was deleted after it was opened.
constexpr LONG ERROR_KEY_DELETED = 1018;

// Size bounds (as the Windows registry has them, and a bound on data so one
// value cannot swallow the store): longer names or data give
// ERROR_INVALID_PARAMETER.
constexpr size_t kMaxKeyNameChars = 255;    // one path component
constexpr size_t kMaxKeyDepth = 512;        // components of a path
constexpr size_t kMaxValueNameChars = 16383;
constexpr size_t kMaxValueBytes = 16u * 1024u * 1024u;

enum ValueType : DWORD {
  REG_NONE = 0,
  REG_SZ = 1,
  REG_EXPAND_SZ = 2,
  REG_BINARY = 3,
  REG_DWORD = 4,
  REG_MULTI_SZ = 7,
  REG_QWORD = 11,
};

// An open key. Results are system error codes (ERROR_SUCCESS,
// ERROR_FILE_NOT_FOUND for a missing key or value, ERROR_MORE_DATA,
// ERROR_NO_MORE_ITEMS, ERROR_INVALID_DATA for a value of the wrong type or
// size, ERROR_CANTREAD/ERROR_CANTWRITE when the store fails).
class Key {
 public:
  Key() = default;

  // Opens an existing key; ERROR_FILE_NOT_FOUND when it is missing.
  static LONG Open(Hive hive, std::string_view path, Key& out);
  // Opens or creates the key and its missing parents.
  static LONG Create(Hive hive, std::string_view path, Key& out);
  // Deletes a key with everything below it.
  static LONG DeleteTree(Hive hive, std::string_view path);

  bool IsOpen() const { return m_id != 0; }
  void Close() { m_id = 0; }
  // Canonical path as stored (first spelling kept, without Wow6432Node).
  const std::string& Path() const { return m_path; }
  Hive GetHive() const { return m_hive; }

  LONG OpenSubKey(std::string_view sub, Key& out) const;
  LONG CreateSubKey(std::string_view sub, Key& out) const;
  LONG DeleteSubKeyTree(std::string_view sub) const;

  // Raw access. `type` and `data` may be null.
  LONG QueryValue(std::string_view name, DWORD* type, std::vector<uint8_t>* data) const;
  LONG SetValue(std::string_view name, DWORD type, const void* data, size_t size) const;
  LONG DeleteValue(std::string_view name) const;

  // Enumeration by index; ERROR_NO_MORE_ITEMS past the end.
  LONG EnumKey(DWORD index, std::string& name) const;
  LONG EnumValue(DWORD index, std::string& name, DWORD* type, std::vector<uint8_t>* data) const;

  // Typed helpers. A value of another type or size gives ERROR_INVALID_DATA.
  LONG GetDword(std::string_view name, DWORD& value) const;
  LONG GetQword(std::string_view name, QWORD& value) const;
  // REG_SZ or REG_EXPAND_SZ (not expanded), converted to UTF-8.
  LONG GetString(std::string_view name, std::string& value) const;
  LONG GetMultiString(std::string_view name, std::vector<std::string>& values) const;
  LONG SetDword(std::string_view name, DWORD value) const;
  LONG SetQword(std::string_view name, QWORD value) const;
  LONG SetString(std::string_view name, std::string_view value, bool expand = false) const;
  LONG SetMultiString(std::string_view name, const std::vector<std::string>& values) const;
  LONG SetBinary(std::string_view name, const std::vector<uint8_t>& data) const;

  // Change notification: the key's sequence number now, and a wait until it
  // moves past `since` (or any key below it does, when `subtree`), up to
  // `timeoutMs` (INFINITE allowed). Returns WAIT_OBJECT_0 or WAIT_TIMEOUT.
  uint64_t ChangeSequence(bool subtree = true) const;
  DWORD WaitForChange(uint64_t since, bool subtree, DWORD timeoutMs) const;

 private:
  Hive m_hive = Hive::LocalMachine;
  int64_t m_id = 0;
  std::string m_path;
};

// Typed readings of raw value bytes, as the typed getters use them. Any bytes
// are accepted: DWORD and QWORD need their type and exact size
// (ERROR_INVALID_DATA otherwise); strings need REG_SZ or REG_EXPAND_SZ (or
// REG_MULTI_SZ for the list) and end at the first NUL unit or the end of the
// data, an odd last byte ignored.
LONG DecodeDword(DWORD type, const uint8_t* data, size_t size, DWORD& value);
LONG DecodeQword(DWORD type, const uint8_t* data, size_t size, QWORD& value);
LONG DecodeString(DWORD type, const uint8_t* data, size_t size, std::string& value);
LONG DecodeMultiString(DWORD type, const uint8_t* data, size_t size, std::vector<std::string>& values);
// The REG_MULTI_SZ bytes of a list (each string NUL-terminated, then an empty
// one; a NUL inside a string ends that string).
std::vector<uint8_t> EncodeMultiString(const std::vector<std::string>& values);

// Drops the cached connection of this process (tests switch roots).
void ResetForTests();

}  // namespace plat::reg
