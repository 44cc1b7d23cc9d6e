// Compound files written here are read back by our reader and by
// python3-olefile; streams move across the mini-stream cut-off both ways;
// broken files are refused.
#include "mime/cfb/compound_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_folder.h"

namespace velmoran::cfb {
namespace {

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// What python3-olefile sees: one line per stream "path size sum", then the
// root class id; empty when olefile is missing.
std::string OleFileListing(const std::vector<uint8_t>& file, bool* missing) {
  test::TempFolder dir("cfb");
  {
    std::ofstream(dir / "f.bin", std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                         static_cast<std::streamsize>(file.size()));
    std::ofstream(dir / "list.py") << "import sys\n"
                                      "try:\n  import olefile\nexcept ImportError:\n  sys.exit(77)\n"
                                      "o = olefile.OleFileIO(sys.argv[1])\n"
                                      "for p in sorted(o.listdir()):\n"
                                      "  d = o.openstream(p).read()\n"
                                      "  print('/'.join(p), len(d), sum(d) % 65536, o.get_size(p))\n"
                                      "print(o.root.clsid)\n";
  }
  std::string out;
  // Debian's interpreter, where python3-olefile installs.
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const int rc = test::RunProgram({python, "list.py", "f.bin"}, dir.path(), &out);
  *missing = rc == 77 || rc == -1;
  return rc == 0 ? out : std::string("rc=") + std::to_string(rc) + " " + out;
}

std::string Expected(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& streams,
                     const std::string& clsid) {
  std::string out;
  for (const auto& [path, data] : streams) {
    unsigned sum = 0;
    for (uint8_t b : data) sum += b;
    out += path + " " + std::to_string(data.size()) + " " + std::to_string(sum % 65536) + " " +
           std::to_string(data.size()) + "\n";
  }
  return out + clsid + "\n";
}

TEST(CompoundFile, WrittenFilesReadBackHereAndByOlefile) {
  CompoundFile file(kPackageClsid);
  ASSERT_GE(file.AddStream(0, "\x01Ole", Bytes(20, 1)), 0);
  ASSERT_GE(file.AddStream(0, "Big", Bytes(9000, 2)), 0);
  ASSERT_GE(file.AddStream(0, "Empty", {}), 0);
  const int sub = file.AddStorage(0, "Sub");
  ASSERT_GE(sub, 0);
  ASSERT_GE(file.AddStream(static_cast<size_t>(sub), "Inner", Bytes(4095, 3)), 0);
  ASSERT_GE(file.AddStream(static_cast<size_t>(sub), "Exact", Bytes(4096, 4)), 0);
  // Names the format refuses, and a second name differing in case only.
  EXPECT_LT(file.AddStream(0, "a/b", {}), 0);
  EXPECT_LT(file.AddStream(0, std::string(32, 'x'), {}), 0);
  EXPECT_LT(file.AddStream(0, "big", {}), 0);

  const std::vector<uint8_t> bytes = file.Serialize();
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.size() % kSectorSize, 0u);
  CompoundFile back;
  std::string why;
  ASSERT_TRUE(CompoundFile::Parse(bytes, back, &why)) << why;
  EXPECT_EQ(back.root().clsid, kPackageClsid);
  ASSERT_GE(back.Find(0, "big"), 0);
  EXPECT_EQ(back.entry(static_cast<size_t>(back.Find(0, "BIG"))).data, Bytes(9000, 2));
  const int backSub = back.Find(0, "Sub");
  ASSERT_GE(backSub, 0);
  EXPECT_EQ(back.entry(static_cast<size_t>(back.Find(static_cast<size_t>(backSub), "Exact"))).data, Bytes(4096, 4));
  // Written again (its entries now in the tree's order), the file keeps its
  // size.
  EXPECT_EQ(back.Serialize().size(), bytes.size());
  // Names are told apart per storage, and only a to z fold.
  CompoundFile names;
  const int s = names.AddStorage(0, "S");
  const int inner = names.AddStream(static_cast<size_t>(s), "Name", {});
  const int outer = names.AddStream(0, "NAME", {});
  ASSERT_GE(inner, 0);
  ASSERT_GE(outer, 0);
  EXPECT_LT(names.AddStream(static_cast<size_t>(s), "nAmE", {}), 0);
  EXPECT_EQ(names.Find(static_cast<size_t>(s), "name"), inner);
  EXPECT_EQ(names.Find(0, "name"), outer);
  EXPECT_GE(names.AddStream(0, "\xC3\xA9", {}), 0);
  EXPECT_GE(names.AddStream(0, "\xC3\x89", {}), 0);
  EXPECT_EQ(names.Find(0, "nam"), -1);

  bool missing = false;
  const std::string listing = OleFileListing(bytes, &missing);
  if (missing) GTEST_SKIP() << "python3-olefile is not installed";
  EXPECT_EQ(listing, Expected({{"\x01Ole", Bytes(20, 1)},
                               {"Big", Bytes(9000, 2)},
                               {"Empty", {}},
                               {"Sub/Exact", Bytes(4096, 4)},
                               {"Sub/Inner", Bytes(4095, 3)}},
                              "0003000C-0000-0000-C000-000000000046"));
}

TEST(CompoundFile, StreamResizedAcrossTheCutoffBothWays) {
  CompoundFile file(kPackageClsid);
  ASSERT_GE(file.AddStream(0, "A", Bytes(100, 5)), 0);
  ASSERT_GE(file.AddStream(0, "B", Bytes(5000, 6)), 0);
  std::vector<uint8_t> block = file.Serialize();
  const size_t before = block.size();

  std::unique_ptr<Storage> storage;
  ASSERT_EQ(Storage::OpenOnBlock(block, storage), S_OK);
  std::unique_ptr<Stream> a, b, none;
  EXPECT_EQ(storage->OpenStream("Nope", none), STG_E_FILENOTFOUND);
  ASSERT_EQ(storage->OpenStream("A", a), S_OK);
  ASSERT_EQ(storage->OpenStream("b", b), S_OK);
  // A grows out of the mini stream, B shrinks into it.
  const std::vector<uint8_t> grown = Bytes(6000, 7);
  uint32_t written = 0;
  ASSERT_EQ(a->SetSize(grown.size()), S_OK);
  ASSERT_EQ(a->Seek(0), S_OK);
  ASSERT_EQ(a->Write(grown.data(), static_cast<uint32_t>(grown.size()), &written), S_OK);
  EXPECT_EQ(written, grown.size());
  ASSERT_EQ(a->Commit(), S_OK);
  ASSERT_EQ(b->SetSize(10), S_OK);
  ASSERT_EQ(b->Commit(), S_OK);
  EXPECT_NE(block.size(), before);

  CompoundFile back;
  std::string why;
  ASSERT_TRUE(CompoundFile::Parse(block, back, &why)) << why;
  EXPECT_EQ(back.entry(static_cast<size_t>(back.Find(0, "A"))).data, grown);
  std::vector<uint8_t> shrunk = Bytes(5000, 6);
  shrunk.resize(10);
  EXPECT_EQ(back.entry(static_cast<size_t>(back.Find(0, "B"))).data, shrunk);
  bool missing = false;
  const std::string listing = OleFileListing(block, &missing);
  if (missing) GTEST_SKIP() << "python3-olefile is not installed";
  EXPECT_EQ(listing, Expected({{"A", grown}, {"B", shrunk}}, "0003000C-0000-0000-C000-000000000046"));
}

TEST(CompoundFile, BrokenFilesRefused) {
  CompoundFile file;
  ASSERT_GE(file.AddStream(0, "S", Bytes(5000, 1)), 0);
  ASSERT_GE(file.AddStream(0, "T", Bytes(70, 1)), 0);
  ASSERT_GE(file.AddStream(0, "U", Bytes(5000, 2)), 0);
  const std::vector<uint8_t> good = file.Serialize();
  // Sectors: 0 FAT, 1 directory, 2 mini FAT, 3 mini stream, 4.. S, then U.
  // Entries from byte 1024: root, S, T, U; a stream's first sector at +116,
  // its size at +120.
  auto start = [](std::vector<uint8_t>& b, int entry) { return &b[1024 + 128 * entry + 116]; };
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
  } cases[] = {
      {"truncated header", [](std::vector<uint8_t>& b) { b.resize(300); }},
      {"signature", [](std::vector<uint8_t>& b) { b[0] = 0; }},
      {"sector shift", [](std::vector<uint8_t>& b) { plat::StoreU16le(&b[30], 10); }},
      {"truncated stream", [](std::vector<uint8_t>& b) { b.resize(b.size() - kSectorSize * 3); }},
      {"looping chain", [](std::vector<uint8_t>& b) { plat::StoreU32le(&b[512 + 4 * 4], 4); }},
      {"directory sector outside", [](std::vector<uint8_t>& b) { plat::StoreU32le(&b[48], 999); }},
      {"tree loop",
       [](std::vector<uint8_t>& b) {
         // The root's child points back at the root.
         plat::StoreU32le(&b[1024 + 76], 0);
       }},
      {"sibling loop",
       [](std::vector<uint8_t>& b) {
         for (int e = 1; e <= 2; ++e) plat::StoreU32le(&b[1024 + 128 * e + 68], static_cast<uint32_t>(3 - e));
       }},
      {"name length", [](std::vector<uint8_t>& b) { plat::StoreU16le(&b[1024 + 128 + 64], 66); }},
      {"stream larger than its chain", [](std::vector<uint8_t>& b) { plat::StoreU32le(&b[1024 + 128 + 120], 9000); }},
      // Streams sharing sectors would make reading quadratic in the file.
      {"streams sharing a chain", [&](std::vector<uint8_t>& b) { std::memcpy(start(b, 3), start(b, 1), 4); }},
      {"mini streams sharing a chain",
       [&](std::vector<uint8_t>& b) {
         std::memcpy(start(b, 3), start(b, 2), 4);
         plat::StoreU32le(start(b, 3) + 4, 70);
       }},
      {"stream over the directory", [&](std::vector<uint8_t>& b) { plat::StoreU32le(start(b, 3), 1); }},
  };
  CompoundFile out;
  std::string why;
  ASSERT_TRUE(CompoundFile::Parse(good, out, &why)) << why;
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    c.spoil(bad);
    EXPECT_FALSE(CompoundFile::Parse(bad, out, &why)) << c.what;
  }
}

}  // namespace
}  // namespace velmoran::cfb
