#pragma once
// Compound files (structured storage, CFB): a file system inside one file,
// storages holding streams and further storages. CompoundFile reads a whole
// file held in memory (version 3 or 4) into a tree of entries, lets streams
// be read, resized and rewritten, and writes the tree back as a fresh
// version 3 file (512-byte sectors, 64-byte mini sectors, streams below
// kMiniStreamCutoff bytes in the mini stream), so a stream whose size
// crosses the cut-off moves between the mini stream and the sectors.
//
// Storage and Stream give the open/resize/write/commit steps of an OLE
// storage opened on a block of memory: the storage owns a copy of the tree,
// a stream's Commit writes the file back into the caller's block.
//
// Input is untrusted: every sector number, chain and size is checked
// against the file, chains may not loop nor share a sector with another
// chain (so reading is linear in the file), the tree may not revisit an
// entry, and the file, the entry count and the tree depth are bounded.
// Names are UTF-8 here, UTF-16 in the file (at most 31 units).
//
// Ownership: plain values; a Stream refers to its Storage, which must
// outlive it, and the Storage to the caller's block. One thread at a time.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/types.h"

namespace velmoran::cfb {

constexpr uint32_t kSectorSize = 512;
constexpr uint32_t kMiniSectorSize = 64;
constexpr uint32_t kMiniStreamCutoff = 4096;
constexpr size_t kMaxFileBytes = 16u << 20;
constexpr size_t kMaxEntries = 4096;
constexpr size_t kMaxDepth = 32;
constexpr size_t kMaxNameUnits = 31;

using Clsid = std::array<uint8_t, 16>;
// The class id {0003000C-0000-0000-C000-000000000046} in its stored byte
// order (the OLE package object).
constexpr Clsid kPackageClsid = {0x0C, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00,
                                 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

enum class EntryType : uint8_t { kStorage = 1, kStream = 2, kRoot = 5 };

struct Entry {
  std::string name;
  EntryType type = EntryType::kStream;
  Clsid clsid{};
  uint32_t stateBits = 0;
  std::vector<uint8_t> data;   // streams
  std::vector<size_t> children;  // indexes, storages and the root
};

class CompoundFile {
 public:
  // An empty file: only the root entry, with the class id.
  explicit CompoundFile(const Clsid& rootClsid = Clsid{});

  // Reads a whole file; false (and why) when it is not a valid compound
  // file within the bounds above.
  static bool Parse(std::span<const uint8_t> bytes, CompoundFile& out, std::string* why = nullptr);
  // The file as a version 3 compound file; empty when the tree is too big
  // for a file without extra allocation-table index sectors (109 table
  // sectors, about 7 MB).
  std::vector<uint8_t> Serialize() const;

  const Entry& root() const { return m_entries[0]; }
  Entry& entry(size_t index) { return m_entries[index]; }
  const Entry& entry(size_t index) const { return m_entries[index]; }
  size_t size() const { return m_entries.size(); }
  // The child of a storage by name (compared without regard to case, as
  // the format does); -1 when there is none.
  int Find(size_t storage, const std::string& name) const;
  // A new stream or storage below a storage; -1 for a bad name, a name
  // taken, or too many entries.
  int AddStream(size_t storage, const std::string& name, std::vector<uint8_t> data);
  int AddStorage(size_t storage, const std::string& name, const Clsid& clsid = Clsid{});

 private:
  int Add(size_t storage, const std::string& name, EntryType type);

  std::vector<Entry> m_entries;
  // Each entry below the root by its storage and its name as the format
  // compares names (Add sets names once), so a file of n entries is built
  // in n log n steps.
  std::map<std::pair<size_t, std::u16string>, size_t> m_names;
};

class Storage;

// One stream opened for writing; its bytes are the stream's copy.
class Stream {
 public:
  HRESULT SetSize(uint64_t size);
  HRESULT Seek(uint64_t position);
  // Writes at the position (growing the stream) and moves past the bytes.
  HRESULT Write(const void* data, uint32_t size, uint32_t* written);
  HRESULT Read(void* data, uint32_t size, uint32_t* read);
  // Puts the bytes into the file and writes the file back to the block.
  HRESULT Commit();
  uint64_t size() const { return m_data.size(); }

 private:
  friend class Storage;
  Stream(Storage& storage, size_t index, std::vector<uint8_t> data)
      : m_storage(storage), m_index(index), m_data(std::move(data)) {}
  Storage& m_storage;
  size_t m_index;
  std::vector<uint8_t> m_data;
  uint64_t m_position = 0;
};

class Storage {
 public:
  // Opens the compound file in `block`, which must outlive the storage;
  // STG_E_FILEALREADYEXISTS (0x80030050) when it is not one.
  static HRESULT OpenOnBlock(std::vector<uint8_t>& block, std::unique_ptr<Storage>& out);
  // A stream of the root storage; STG_E_FILENOTFOUND (0x80030002) when
  // there is none.
  HRESULT OpenStream(const std::string& name, std::unique_ptr<Stream>& out);
  // Writes the file back to the block; STG_E_MEDIUMFULL (0x80030070) when
  // it is too big.
  HRESULT Commit();
  CompoundFile& file() { return m_file; }

 private:
  friend class Stream;
  explicit Storage(std::vector<uint8_t>& block) : m_block(block) {}
  std::vector<uint8_t>& m_block;
  CompoundFile m_file;
};

constexpr HRESULT STG_E_FILENOTFOUND = MakeHr(0x80030002u);
constexpr HRESULT STG_E_FILEALREADYEXISTS = MakeHr(0x80030050u);
constexpr HRESULT STG_E_MEDIUMFULL = MakeHr(0x80030070u);

}  // namespace velmoran::cfb
