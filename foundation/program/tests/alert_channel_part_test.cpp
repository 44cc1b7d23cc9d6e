// The alert channel part: the channel opened under the program's names, and
// a channel that does not open failing the start or only traced, as the
// program asks.
#include "foundation/program/alert_channel_part.h"

#include <gtest/gtest.h>

#include "foundation/alerts/alerts.h"
#include "foundation/policy/product_oids.h"
#include "tests/support/temp_root.h"
#include "tests/support/trace/trace_capture.h"

namespace velmoran::program {
namespace {

constexpr char kFailure[] = "the channel did not open\n";

TEST(AlertChannelPart, OpensOrFailsAsTheProgramAsks) {
  velmoran::test::TempRoot root;
  const struct Case {
    const char* what;
    const char* sourceName;
    bool queueless;
    bool required;
    bool opened;
    bool started;
  } cases[] = {
      {"queued, named", "Test Source", false, true, true, true},
      {"queued, unnamed, required", nullptr, false, true, false, false},
      {"queued, unnamed, optional", nullptr, false, false, false, true},
      // The queue-less channel needs a session: none was given.
      {"queue-less without a session", "Test Source", true, true, false, false},
  };
  for (const Case& c : cases) {
    velmoran::test::TraceCapture trace(root.path());
    AlertChannelPart part({.partName = "alerts",
                           .traceModule = "test",
                           .sourceName = c.sourceName,
                           .sourceOid = oid::kProductArea,
                           .queueless = c.queueless,
                           .failureTrace = kFailure,
                           .required = c.required});
    EXPECT_EQ(part.name(), "alerts") << c.what;
    EXPECT_EQ(part.start(), c.started) << c.what;
    EXPECT_EQ(trace.Count(kFailure), c.opened ? 0u : 1u) << c.what;
    if (c.started)
      part.stop();
    else if (!c.queueless)
      report_close();  // what the failed open kept
  }
}

}  // namespace
}  // namespace velmoran::program
