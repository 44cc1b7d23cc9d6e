// A list of recording parts: start-up in list order, shutdown in reverse,
// and only what came up goes down.
#include "foundation/program/program_parts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_root.h"
#include "tests/support/trace/trace_capture.h"

namespace velmoran::program {
namespace {

using Log = std::vector<std::string>;

class Recorder : public Part {
 public:
  Recorder(std::string name, Log& log, bool loads = true, bool starts = true)
      : Part(std::move(name)), m_log(log), m_loads(loads), m_starts(starts) {}
  void settingsRead() override { m_log.push_back("settings " + name()); }
  bool load() override {
    m_log.push_back("load " + name());
    return m_loads;
  }
  bool start() override {
    m_log.push_back("start " + name());
    return m_starts;
  }
  void stop() override { m_log.push_back("stop " + name()); }
  void unload() override { m_log.push_back("unload " + name()); }
  std::vector<PolicyOid> policyOids() const override { return {{"1.2", true}}; }
  void policyChanged(const std::vector<std::string>& oids) override {
    m_log.push_back("change " + oids.front() + " " + name());
  }

 private:
  Log& m_log;
  bool m_loads, m_starts;
};

// Runs a program's two start-up points and its shutdown over a, b, c, where
// the part named `failing` fails its load or its start.
Log StartAndStop(const std::string& failing, bool inLoad) {
  Log log;
  auto part = [&](const char* name) {
    const bool fails = failing == name;
    return Recorder(name, log, !(fails && inLoad), !(fails && !inLoad));
  };
  Recorder a = part("a"), b = part("b"), c = part("c");
  PartList parts({&a, &b, &c});
  if (parts.load()) parts.start();
  parts.stop();
  parts.unload();
  // A second shutdown finds nothing up.
  parts.stop();
  parts.unload();
  return log;
}

TEST(PartList, StartsInListOrderAndStopsWhatCameUpInReverse) {
  const struct {
    const char* what;
    std::string failing;
    bool inLoad;
    Log expected;
  } cases[] = {
      {"all come up",
       "",
       false,
       {"load a", "load b", "load c", "start a", "start b", "start c", "stop c", "stop b", "stop a", "unload c",
        "unload b", "unload a"}},
      // The failing part is not unloaded; no start is reached, so none stops.
      {"b fails to load", "b", true, {"load a", "load b", "unload a"}},
      {"c fails to load", "c", true, {"load a", "load b", "load c", "unload b", "unload a"}},
      // Every part loaded is unloaded; c's start was never reached.
      {"b fails to start",
       "b",
       false,
       {"load a", "load b", "load c", "start a", "start b", "stop a", "unload c", "unload b", "unload a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(StartAndStop(c.failing, c.inLoad), c.expected) << c.what;
}

TEST(PartList, SettingsAndPolicyChangesReachEveryPartInOrderWhateverItsState) {
  Log log;
  Recorder a("a", log), b("b", log, false);
  PartList parts({&a, &b});
  parts.settingsRead();
  EXPECT_FALSE(parts.load());
  parts.policyChanged({"1.2.3"});
  EXPECT_EQ(log, (Log{"settings a", "settings b", "load a", "load b", "change 1.2.3 a", "change 1.2.3 b"}));
}

// A part that declares policy OIDs and records what it is handed.
class Declaring : public Part {
 public:
  Declaring(std::string name, std::vector<PolicyOid> oids, Log& log)
      : Part(std::move(name)), m_oids(std::move(oids)), m_log(log) {}
  std::vector<PolicyOid> policyOids() const override { return m_oids; }
  void policyChanged(const std::vector<std::string>& oids) override {
    std::string line = name() + ":";
    for (const std::string& o : oids) line += " " + o;
    m_log.push_back(line);
  }

 private:
  std::vector<PolicyOid> m_oids;
  Log& m_log;
};

// Each part gets the changed OIDs it declared, alone or with their subtree,
// in the notification's order; a part with none is not called.
TEST(PartList, PolicyChangesReachThePartsThatDeclaredTheirOids) {
  Log log;
  Declaring exact("exact", {{"1.2.3", false}, {"1.9", false}}, log);
  Declaring subtree("subtree", {{"1.2", true}}, log);
  Declaring none("none", {{"7", true}}, log);
  PartList parts({&exact, &subtree, &none});
  parts.policyChanged({"1.9", "1.2.3", "1.2.3.4", "1.20", "1.2", "7x"});
  EXPECT_EQ(log, (Log{"exact: 1.9 1.2.3", "subtree: 1.2.3 1.2.3.4 1.2"}));
}

// A program's own kind of part, walked by the program itself.
class Described : public Part {
 public:
  using Part::Part;
  virtual void describe(std::string& out) const { out += name() + ";"; }
};

TEST(PartList, ProgramWalksItsOwnPartsInOrder) {
  Described a("a"), b("b");
  PartListOf<Described> parts{&a, &b};
  std::string out;
  parts.forEach([&out](const Described& p) { p.describe(out); });
  EXPECT_EQ(out, "a;b;");
}

TEST(PartList, TracesEachStepWithThePartsName) {
  velmoran::test::TempRoot root;
  velmoran::test::TraceCapture trace(root.path());
  Log log;
  Recorder a("engine modules", log), b("cleaners", log, true, false);
  PartList parts({&a, &b});
  ASSERT_TRUE(parts.load());
  EXPECT_FALSE(parts.start());
  parts.stop();
  parts.unload();
  for (const char* line : {"Loading part 'engine modules'", "Loading part 'cleaners'", "Starting part 'cleaners'",
                           "Part 'cleaners' failed to start", "Stopping part 'engine modules'",
                           "Unloading part 'cleaners'", "Unloading part 'engine modules'"})
    EXPECT_EQ(trace.Count(line), 1u) << line;
  EXPECT_EQ(trace.Count("Stopping part 'cleaners'"), 0u);
}

}  // namespace
}  // namespace velmoran::program
