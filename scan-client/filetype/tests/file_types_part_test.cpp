// The file types part: the recogniser with its database, or without it when
// the database does not load, each failure traced in the system's own text.
#include "scan-client/filetype/file_types_part.h"

#include <gtest/gtest.h>

#include <string>

#include "scan-client/filetype/ftr.h"
#include "tests/support/temp_root.h"
#include "tests/support/trace/trace_capture.h"

namespace velmoran::scanclient {
namespace {

TEST(FileTypesPart, StartsWithOrWithoutItsDatabase) {
  const std::string program("MZ\x90\x00\x03\x00\x00\x00\x04\x00", 10);
  velmoran::test::TempRoot root;
  struct Case {
    std::string database;
    bool recognised;
  } cases[] = {{FtrDatabasePath(), true}, {(root / "absent.def").string(), false}};
  for (const Case& c : cases) {
    velmoran::test::TraceCapture trace(root.path());
    FileTypesPart part("test", [&c] { return c.database; });
    ASSERT_TRUE(part.start()) << c.database;
    EXPECT_EQ(ftr_doesMatchExtListMem("report.doc", program.data(), program.size(), "exe", false), c.recognised)
        << c.database;
    part.stop();
    EXPECT_EQ(trace.Count("\tftr_updateMagicDatabase(" + c.database + ") Failed\n"), c.recognised ? 0u : 1u)
        << trace.Text();
  }
}

}  // namespace
}  // namespace velmoran::scanclient
