// The scan client part: when the process traces, the client's own trace
// file is open before the program's start runs; a start that fails is
// traced with the program's text and fails the part.
#include "scan-client/manager/scan_client_part.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "scan-client/channel/nvcipc.h"
#include "tests/support/temp_root.h"
#include "tests/support/trace/trace_capture.h"

namespace velmoran::scanclient {
namespace {

TEST(ScanClientPart, TracesBesideTheProgramAndFailsWithItsText) {
  velmoran::test::TempRoot root;
  const std::string file = (root.path() / "program_scip.log").string();
  for (const bool starts : {true, false}) {
    velmoran::test::TraceCapture trace(root.path());
    bool traceOpenAtStart = false;
    bool stopped = false;
    ScanClientPart part({.traceModule = "test",
                         .traceFile = [&file] { return file; },
                         .start =
                             [&] {
                               traceOpenAtStart = std::filesystem::exists(file);
                               return starts;
                             },
                         .failureTrace = "the client did not start\n",
                         .stop = [&stopped] { stopped = true; }});
    EXPECT_EQ(part.start(), starts);
    EXPECT_TRUE(traceOpenAtStart) << starts;
    EXPECT_EQ(trace.Count("nvcipSetTrace('" + file + "')\n"), 1u) << starts;
    EXPECT_EQ(trace.Count("the client did not start\n"), starts ? 0u : 1u);
    if (starts) {
      part.stop();
      EXPECT_TRUE(stopped);
    }
    nvcipc::nvcipSetTrace(nullptr, 0, 0, 0);  // the client's trace closed
    std::filesystem::remove(file);
  }
}

}  // namespace
}  // namespace velmoran::scanclient
