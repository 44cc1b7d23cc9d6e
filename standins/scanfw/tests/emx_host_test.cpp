// The test host's in-memory file table, which every module test relies on.
#include "standins/scanfw/host/emx_host.h"

#include <gtest/gtest.h>

namespace scanfw::test {
namespace {

TEST(EmxHostFiles, MemoryObjectsReadWriteSeekAndCut) {
  EmxHost host;
  host.PutObject("*obj", "hello world");
  EMX_HANDLE h = kMemoryFiles.pfnOpen(0, "*obj", EMX_OPEN_READWRITE, 0, 0, 0);
  ASSERT_NE(h, EMX_INVALID_HANDLE);
  EXPECT_EQ(kMemoryFiles.pfnSize(h), 11);
  EXPECT_EQ(kMemoryFiles.pfnSeek(h, -5, EMX_SEEK_END), 6);
  char buf[16] = {};
  uint32_t got = 0;
  ASSERT_TRUE(kMemoryFiles.pfnRead(h, buf, sizeof(buf), &got));
  EXPECT_EQ(std::string(buf, got), "world");
  EXPECT_TRUE(kMemoryFiles.pfnRead(h, buf, sizeof(buf), &got));
  EXPECT_EQ(got, 0u);  // at the end
  EXPECT_EQ(kMemoryFiles.pfnSeek(h, 0, 7), -1);
  EXPECT_EQ(kMemoryFiles.pfnSeek(h, 5, EMX_SEEK_SET), 5);
  ASSERT_TRUE(kMemoryFiles.pfnTruncate(h));
  EXPECT_EQ(host.Object("*obj"), "hello");
  EXPECT_EQ(kMemoryFiles.pfnClose(h), 1);
  EXPECT_EQ(host.OpenHandles(), 0u);
  EXPECT_EQ(kMemoryFiles.pfnOpen(0, "*none", EMX_OPEN_READ, 0, 0, 0), EMX_INVALID_HANDLE);
  EXPECT_EQ(kMemoryFiles.pfnSectorIo(0, 0, 0, buf, 16, &got), 0);
  EXPECT_EQ(kMemoryFiles.pfnDriveGeometry(0x80, buf), 0);
}

}  // namespace
}  // namespace scanfw::test
