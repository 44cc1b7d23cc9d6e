// The compound-file reader over files made by the test writer: streams in
// the mini stream and in sectors of both sizes, a FAT long enough for DIFAT
// sectors, names in other case, and damaged files, each refused without a
// read outside the lock bytes.
#include "standins/mapi/ole.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>

#include "tests/support/ole_file.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_folder.h"

namespace velmoran::mapi {
namespace {

using plat::com::ComPtr;
using velmoran::test::BuildOleCompoundFile;

using velmoran::test::MemoryLockBytes;

ComPtr<MemoryLockBytes> LockBytesOf(std::string data) {
  return ComPtr<MemoryLockBytes>::Adopt(MemoryLockBytes::Create(std::move(data)));
}

HRESULT OpenStorage(MemoryLockBytes* bytes, ComPtr<IStorage>& storage) {
  return StgOpenStorageOnILockBytes(bytes, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, storage.put());
}

// The whole stream `name`, or the failure of OpenStream.
HRESULT ReadStream(IStorage* storage, const std::u16string& name, std::string& data) {
  ComPtr<IStream> stream;
  const HRESULT hr = storage->OpenStream(name.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, stream.put());
  data.clear();
  if (FAILED(hr)) return hr;
  char buffer[5000];
  ULONG read = 0;
  while (stream->Read(buffer, sizeof buffer, &read) == S_OK && read > 0) data.append(buffer, read);
  return S_OK;
}

std::string Bytes(size_t size, uint32_t seed) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
  return data;
}

const std::map<std::u16string, std::string> kStreams = {
    {u"\1Ole10Native", Bytes(300, 1)}, {u"\1CompObj", Bytes(76, 2)},     {u"Contents", Bytes(10000, 3)},
    {u"Cutoff", Bytes(4096, 4)},       {u"UnderCutoff", Bytes(4095, 5)}, {u"Empty", ""},
    {u"\x00e9t\x00e9", Bytes(64, 6)},
};

TEST(OleStorage, ReadsEveryStreamOfBothSectorSizes) {
  for (uint32_t sectorSize : {512u, 4096u}) {
    SCOPED_TRACE(sectorSize);
    std::map<std::u16string, std::string> streams = kStreams;
    // Enough entries for a directory of several sectors and a deep tree.
    for (int i = 0; i < 70; ++i) {
      const std::string name = "n" + std::to_string(i);
      streams[std::u16string(name.begin(), name.end())] = Bytes(i, i);
    }
    auto bytes = LockBytesOf(BuildOleCompoundFile(streams, sectorSize));
    EXPECT_EQ(S_OK, StgIsStorageILockBytes(bytes.get()));
    {
      ComPtr<IStorage> storage;
      ASSERT_EQ(S_OK, OpenStorage(bytes.get(), storage));
      EXPECT_EQ(2u, bytes->refs());
      for (const auto& [name, expected] : streams) {
        std::string data;
        ASSERT_EQ(S_OK, ReadStream(storage.get(), name, data));
        EXPECT_EQ(expected, data);
      }
    }
    EXPECT_EQ(1u, bytes->refs());
    EXPECT_EQ(0, bytes->outside());
  }
}

// A FAT long enough for DIFAT sectors (109 FAT sectors of 512 bytes cover
// 13952 sectors), read alike by this reader and by 7z: the fixtures are
// compound files, not only files this reader agrees with.
TEST(OleStorage, ReadsAFatListedInDifatSectorsAsSevenZipDoes) {
  const bool have7z = std::filesystem::exists("/usr/bin/7z");
  for (uint32_t sectorSize : {512u, 4096u}) {
    SCOPED_TRACE(sectorSize);
    std::map<std::u16string, std::string> streams = {{u"Native", Bytes(300, 1)}, {u"Contents", Bytes(10000, 2)}};
    if (sectorSize == 512) streams[u"Big"] = Bytes(8 * 1024 * 1024, 3);
    const std::string file = BuildOleCompoundFile(streams, sectorSize);
    test::TempFolder dir("ole-7z");
    if (have7z) {
      std::ofstream(dir.path() / "file.ole", std::ios::binary) << file;
      std::string output;
      ASSERT_EQ(0, test::RunProgram({"7z", "x", "-y", "-oout", "file.ole"}, dir.path(), &output)) << output;
    }
    auto bytes = LockBytesOf(file);
    ComPtr<IStorage> storage;
    ASSERT_EQ(S_OK, OpenStorage(bytes.get(), storage));
    for (const auto& [name, expected] : streams) {
      std::string data;
      ASSERT_EQ(S_OK, ReadStream(storage.get(), name, data));
      EXPECT_TRUE(data == expected);
      if (!have7z) continue;
      std::ifstream in(dir.path() / "out" / std::string(name.begin(), name.end()), std::ios::binary);
      EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == expected);
    }
  }
  if (!have7z) GTEST_SKIP() << "7z is not installed: read by this reader only";
}

TEST(OleStorage, NamesMatchWithoutRegardToCase) {
  auto bytes = LockBytesOf(BuildOleCompoundFile(kStreams, 512));
  ComPtr<IStorage> storage;
  ASSERT_EQ(S_OK, OpenStorage(bytes.get(), storage));
  const struct {
    std::u16string name;
    HRESULT hr;
    std::u16string same;
  } kCases[] = {
      {u"\1ole10native", S_OK, u"\1Ole10Native"},   {u"CONTENTS", S_OK, u"Contents"},
      {u"\x00c9T\x00c9", S_OK, u"\x00e9t\x00e9"},   {u"\1Ole10Nativ", STG_E_FILENOTFOUND, u""},
      {u"\1Ole10Native2", STG_E_FILENOTFOUND, u""}, {u"", STG_E_FILENOTFOUND, u""},
      {u"Root Entry", STG_E_FILENOTFOUND, u""},
  };
  for (const auto& c : kCases) {
    std::string data;
    EXPECT_EQ(c.hr, ReadStream(storage.get(), c.name, data));
    if (c.hr == S_OK) {
      EXPECT_EQ(kStreams.at(c.same), data);
    }
  }
  ComPtr<IStream> stream;
  EXPECT_EQ(E_INVALIDARG, storage->OpenStream(u"Contents", &stream, STGM_READ, 0, stream.put()));
  EXPECT_EQ(STG_E_INVALIDPOINTER, storage->OpenStream(nullptr, nullptr, STGM_READ, 0, stream.put()));
}

TEST(OleStorage, OtherBytesAreNoStorage) {
  std::string signatureOnly = BuildOleCompoundFile({}, 512).substr(0, 8);
  for (const std::string& data : {std::string(), std::string("hello"), std::string(600, 'x'), signatureOnly}) {
    auto bytes = LockBytesOf(data);
    EXPECT_EQ(S_FALSE, StgIsStorageILockBytes(bytes.get()));
    ComPtr<IStorage> storage;
    EXPECT_EQ(STG_E_INVALIDHEADER, OpenStorage(bytes.get(), storage));
    EXPECT_EQ(0, bytes->outside());
  }
  auto bytes = LockBytesOf(BuildOleCompoundFile(kStreams, 512));
  bytes->FailReads(E_ACCESSDENIED);
  ComPtr<IStorage> storage;
  EXPECT_EQ(E_ACCESSDENIED, OpenStorage(bytes.get(), storage));
}

// Little-endian fields of a file made by the writer, whose FAT sectors,
// directory and streams each lie in consecutive sectors.
struct OleFile {
  std::string data;

  uint32_t Get32(size_t at) const {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(data[at + i]);
    return v;
  }
  void Set32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) data[at + i] = static_cast<char>(v >> (8 * i));
  }
  uint32_t SectorSize() const { return 1u << (data[30] & 0x1F); }
  size_t Sector(uint32_t id) const { return (size_t{id} + 1) * SectorSize(); }
  size_t FatSlot(uint32_t id) const { return Sector(Get32(76)) + 4 * size_t{id}; }
  size_t MiniFatSlot(uint32_t id) const { return Sector(Get32(60)) + 4 * size_t{id}; }
  // Entry `index` of the directory; entries follow the streams' map order.
  size_t Entry(uint32_t index) const { return Sector(Get32(48)) + 128 * size_t{index}; }
  uint32_t Start(uint32_t index) const { return Get32(Entry(index) + 116); }
};

TEST(OleStorage, DamagedFilesAreRefusedInsideTheirBytes) {
  // Entries: 1 "Big" (regular: 15 sectors of 4096 or 118 of 512, more
  // than the header's FAT slots), 2 "Small" (mini stream, 3 mini sectors,
  // the top of the tree with "Big" as its left sibling).
  const std::map<std::u16string, std::string> streams = {{u"Big", Bytes(60000, 1)}, {u"Small", Bytes(150, 2)}};
  enum Stage { kOpen, kBig, kSmall, kMissing };
  const struct {
    const char* name;
    std::function<void(OleFile&)> damage;
    Stage stage;
    HRESULT hr;
  } kCases[] = {
      {"FAT loop", [](OleFile& f) { f.Set32(f.FatSlot(f.Start(1) + 2), f.Start(1)); }, kBig, STG_E_DOCFILECORRUPT},
      {"chain into itself", [](OleFile& f) { f.Set32(f.FatSlot(f.Start(1)), f.Start(1)); }, kBig, STG_E_DOCFILECORRUPT},
      {"sector past the end", [](OleFile& f) { f.Set32(f.FatSlot(f.Start(1) + 1), 0x00FFFFFF); }, kBig,
       STG_E_DOCFILECORRUPT},
      {"free sector in a chain", [](OleFile& f) { f.Set32(f.FatSlot(f.Start(1)), 0xFFFFFFFF); }, kBig,
       STG_E_DOCFILECORRUPT},
      {"start past the end", [](OleFile& f) { f.Set32(f.Entry(1) + 116, 0x7FFFFFFF); }, kBig, STG_E_DOCFILECORRUPT},
      {"stream size past its chain", [](OleFile& f) { f.Set32(f.Entry(1) + 120, 60000 + f.SectorSize() * 2); }, kBig,
       STG_E_DOCFILECORRUPT},
      {"over the stream size bound", [](OleFile& f) { f.Set32(f.Entry(1) + 120, kMaxOleStreamBytes + 1); }, kBig,
       STG_E_MEDIUMFULL},
      {"mini stream size past its chain", [](OleFile& f) { f.Set32(f.Entry(2) + 120, 250); }, kSmall,
       STG_E_DOCFILECORRUPT},
      {"mini FAT loop", [](OleFile& f) { f.Set32(f.MiniFatSlot(f.Start(2) + 1), f.Start(2)); }, kSmall,
       STG_E_DOCFILECORRUPT},
      {"mini sector past the mini stream", [](OleFile& f) { f.Set32(f.Entry(2) + 116, 9); }, kSmall,
       STG_E_DOCFILECORRUPT},
      {"root's mini stream past its chain", [](OleFile& f) { f.Set32(f.Entry(0) + 120, 4 * f.SectorSize() + 64); },
       kOpen, STG_E_DOCFILECORRUPT},
      {"directory chain loop", [](OleFile& f) { f.Set32(f.FatSlot(f.Get32(48)), f.Get32(48)); }, kOpen,
       STG_E_DOCFILECORRUPT},
      {"directory past the end", [](OleFile& f) { f.Set32(48, 0x10000); }, kOpen, STG_E_DOCFILECORRUPT},
      {"no root entry", [](OleFile& f) { f.data[f.Entry(0) + 66] = 1; }, kOpen, STG_E_DOCFILECORRUPT},
      {"sibling loop", [](OleFile& f) { f.Set32(f.Entry(1) + 72, 2); }, kMissing, STG_E_DOCFILECORRUPT},
      {"root as a sibling", [](OleFile& f) { f.Set32(f.Entry(1) + 72, 0); }, kMissing, STG_E_DOCFILECORRUPT},
      {"sibling past the directory", [](OleFile& f) { f.Set32(f.Entry(1) + 68, 5000); }, kMissing,
       STG_E_DOCFILECORRUPT},
      {"more FAT sectors than the file", [](OleFile& f) { f.Set32(44, 0xFFFFFFFF); }, kOpen, STG_E_DOCFILECORRUPT},
      {"FAT sector past the end", [](OleFile& f) { f.Set32(76, 0x100000); }, kOpen, STG_E_DOCFILECORRUPT},
      {"DIFAT sector past the end", [](OleFile& f) { f.Set32(44, 110), f.Set32(68, 0x100000); }, kOpen,
       STG_E_DOCFILECORRUPT},
      {"sector shift", [](OleFile& f) { f.data[30] = 10; }, kOpen, STG_E_INVALIDHEADER},
      {"truncated in the last sector", [](OleFile& f) { f.data.resize(f.data.size() - 100); }, kBig,
       STG_E_DOCFILECORRUPT},
      {"truncated to the header", [](OleFile& f) { f.data.resize(f.SectorSize()); }, kOpen, STG_E_DOCFILECORRUPT},
      {"truncated in the header", [](OleFile& f) { f.data.resize(300); }, kOpen, STG_E_INVALIDHEADER},
  };
  for (uint32_t sectorSize : {512u, 4096u}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(sectorSize));
      OleFile file{BuildOleCompoundFile(streams, sectorSize)};
      c.damage(file);
      auto bytes = LockBytesOf(file.data);
      ComPtr<IStorage> storage;
      const HRESULT opened = OpenStorage(bytes.get(), storage);
      if (c.stage == kOpen) {
        EXPECT_EQ(c.hr, opened);
      } else {
        ASSERT_EQ(S_OK, opened);
        std::string data;
        const char16_t* name = c.stage == kBig ? u"Big" : c.stage == kSmall ? u"Small" : u"Missing";
        EXPECT_EQ(c.hr, ReadStream(storage.get(), name, data));
      }
      EXPECT_EQ(0, bytes->outside());
    }
  }
}

}  // namespace
}  // namespace velmoran::mapi
