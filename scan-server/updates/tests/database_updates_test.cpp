// Database updates against the scripted engine module: the staged switch
// with its obsolete files gone, the rollback when the engine does not take
// the new set, refused names, and the messages byte for byte.
#include "scan-server/updates/database_updates.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "scan-server/engines/engine_settings.h"
#include "scan-server/engines/scan_module.h"
#include "tests/support/temp_root.h"

namespace nvavsd {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(DatabaseUpdateMessages, EncodedAndParsedByteForByte) {
  EXPECT_EQ(EncodeRegister(6, "/p"), Bytes(std::string("\x0F\x00\x06\x00\x00\x00\x00\x00\x00\x00\x03\x00/p\x00", 15)));
  EXPECT_EQ(EncodeUpdateStatus(7, true), Bytes(std::string("\x0A\x00\x07\x00\x00\x00\x01\x00\x00\x00", 10)));
  // No list: size 16, list length 2, two zero bytes.
  EXPECT_EQ(EncodeValidateStatus(6, false, nullptr),
            Bytes(std::string("\x10\x00\x06\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00", 16)));
  std::vector<std::string> names = {"a.hdb"};
  // "a.hdb\0header.ini\0" is 17 bytes: size 31, list length 18, one more zero.
  EXPECT_EQ(EncodeValidateStatus(1, true, &names),
            Bytes(std::string("\x1F\x00\x01\x00\x00\x00\x01\x00\x00\x00\x12\x00\x00\x00" "a.hdb\0header.ini\0\0", 32)));

  struct Case {
    std::string data;
    bool ok;
    uint32_t type;
    const char* dir;
  } cases[] = {
      {std::string("\x10\x00\x06\x00\x00\x00\x00\x00\x00\x00\x03\x00/u\x00", 15), true, 6, "/u"},
      {std::string("\x10\x00\x06\x00\x00\x00\x00\x00\x00\x00\x04\x00/u\x00", 15), false, 0, ""},   // past the end
      {std::string("\x10\x00\x06\x00\x00\x00\x00\x00\x00\x00\x03\x00/uu", 15), false, 0, ""},      // no NUL
      {std::string("\x10\x00\x06\x00\x00\x00\x00\x00\x00\x00\x03\x00/\x00u\x00", 16), false, 0, ""}, // NUL inside
      {std::string("\x10\x00\x06\x00", 4), false, 0, ""},
      {std::string("\x10\x00\x06\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12), false, 0, ""},
  };
  for (const Case& c : cases) {
    DbuRequest r;
    EXPECT_EQ(ParseDbuRequest(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size(), r), c.ok) << c.data.size();
    if (c.ok) {
      EXPECT_EQ(r.type, c.type);
      EXPECT_EQ(r.directory, c.dir);
    }
  }
}

TEST(DatabaseUpdateMessages, NamesAnEngineMayTake) {
  struct Case {
    int32_t engine;
    const char* name;
    bool ok;
  } cases[] = {
      {kEngineIdTervel, "daily.hdb", true},    {kEngineIdTervel, "MAIN.CVD", true},
      {kEngineIdTervel, "rules.yar", false},   {kEngineIdDuovex, "rules.yar", true},
      {kEngineIdTervel, "../x.hdb", false},    {kEngineIdTervel, "a/b.hdb", false},
      {kEngineIdTervel, "a\\b.hdb", false},    {kEngineIdTervel, "..", false},
      {kEngineIdTervel, "x..hdb", false},      {kEngineIdTervel, "libnvepx32.so", false},
      {kEngineIdTervel, "noext", false},       {kEngineIdTervel, "", false},
      {12345, "daily.hdb", false},
  };
  for (const Case& c : cases) EXPECT_EQ(AcceptableDatabaseName(c.engine, c.name), c.ok) << c.name;
}

class DatabaseUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_program = m_root.path() / "program";
    m_live = m_program / "databases" / "10010";
    m_update = m_root.path() / "update";
    fs::create_directories(m_live);
    fs::create_directories(m_update);
    std::ofstream(m_live / "old.hdb") << "old";
    std::ofstream(m_live / "keep.hdb") << "keep";
    std::ofstream(m_update / "new.hdb") << "new";
    SetEngineHooks(EngineHooks{});
  }
  std::unique_ptr<FScanModule> Module(const std::string& script, int32_t engineId = kEngineIdTervel) {
    fs::path to = m_program / ("m" + std::to_string(m_count++) + ".so");
    fs::copy_file(SCANFW_TESTEMX, to);
    std::ofstream(to.string() + ".script") << script;
    auto m = std::make_unique<FScanModule>(to.string(), engineId, "Test engine");
    EXPECT_EQ(m->load(true), 1);
    EXPECT_EQ(m->initialize(true), 1);
    return m;
  }
  std::set<std::string> Live() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(m_live)) names.insert(e.path().filename().string());
    return names;
  }
  velmoran::test::TempRoot m_root;
  fs::path m_program, m_live, m_update;
  int m_count = 0;
  int m_updated = 0;
};

TEST_F(DatabaseUpdateTest, StagedSetReplacesTheOldOneWithoutItsObsoleteFiles) {
  auto m = Module("dbfile new.hdb 16 2026-12-01\ndbfile old.hdb 18\nreload 1\nscanning-status 1\n");
  UpdateHooks hooks;
  hooks.engines = [&m] { return std::vector<FScanModule*>{m.get()}; };
  hooks.engineUpdated = [this](FScanModule&) { ++m_updated; };
  DatabaseUpdates u(std::move(hooks));
  DbuRequest r{kDbTypeTervel, m_update.string()};
  // An update without a validation first takes nothing.
  EXPECT_FALSE(u.update(r));
  EXPECT_EQ(Live(), (std::set<std::string>{"keep.hdb", "old.hdb"}));
  ASSERT_TRUE(u.validate(r));
  ASSERT_TRUE(u.update(r));
  EXPECT_EQ(Live(), (std::set<std::string>{"keep.hdb", "new.hdb"}));
  EXPECT_FALSE(fs::exists(m_program / "databases" / "10010.staging"));
  EXPECT_EQ(m_updated, 1);
}

// What the statistics hear of a validation and the update after it, by
// database type: the newest date of the validated files, the engine's or
// the spam scanner's update, and after a type-1 update the set version the
// engines report.
TEST_F(DatabaseUpdateTest, StatisticsHearOfValidationsAndUpdates) {
  const std::string dated = std::to_string(2026 << 16 | 12 << 8 | 1);
  struct Case {
    const char* what;
    uint32_t type;
    int32_t engine;
    std::string script;
    std::vector<std::string> heard;
  } cases[] = {
      {"Tervel",
       kDbTypeTervel,
       kEngineIdTervel,
       "dbfile newer.hdb 17 2026-12-01\ndbfile new.hdb 16 2026-11-02\n",
       {"dated 10010 " + dated, "engine 10010"}},
      {"every anti-virus engine",
       kDbTypeAntivirus,
       kEngineIdTervel,
       "db-version 4.5.678\ndbfile new.hdb 16 2026-12-01\n",
       {"dated 10010 " + dated, "engine 10010", "set 4.5.678"}},
      {"spam scanner",
       kDbTypeSpam,
       kEngineIdSpamScanner,
       "dbfile new.cf 16 2026-12-01\n",
       {"dated 40001 " + dated, "spam"}},
  };
  std::ofstream(m_update / "newer.hdb") << "newer";
  std::ofstream(m_update / "new.cf") << "new";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = Module(c.script, c.engine);
    std::vector<std::string> heard;
    UpdateHooks hooks;
    FScanModule* module = m.get();
    if (c.type == kDbTypeSpam)
      hooks.spamScanner = [module] { return module; };
    else
      hooks.engines = [module] { return std::vector<FScanModule*>{module}; };
    hooks.databaseDated = [&heard](int32_t id, uint32_t date) {
      heard.push_back("dated " + std::to_string(id) + " " + std::to_string(date));
    };
    hooks.engineUpdated = [&heard](FScanModule& e) { heard.push_back("engine " + std::to_string(e.engineId())); };
    hooks.spamUpdated = [&heard] { heard.push_back("spam"); };
    hooks.antivirusSetUpdated = [&heard](const std::string& version) { heard.push_back("set " + version); };
    DatabaseUpdates u(std::move(hooks));
    DbuRequest r{c.type, m_update.string()};
    ASSERT_TRUE(u.validate(r));
    ASSERT_TRUE(u.update(r));
    EXPECT_EQ(heard, c.heard);
  }
}

TEST_F(DatabaseUpdateTest, RolledBackWhenTheEngineDoesNotTakeTheNewSet) {
  auto m = Module("dbfile new.hdb 16\ndbfile old.hdb 18\nreload 0\n");
  UpdateHooks hooks;
  hooks.engines = [&m] { return std::vector<FScanModule*>{m.get()}; };
  DatabaseUpdates u(std::move(hooks));
  DbuRequest r{kDbTypeTervel, m_update.string()};
  ASSERT_TRUE(u.validate(r));
  EXPECT_FALSE(u.update(r));
  EXPECT_EQ(Live(), (std::set<std::string>{"keep.hdb", "old.hdb"}));
  EXPECT_FALSE(fs::exists(m_program / "databases" / "10010.staging"));
}

TEST_F(DatabaseUpdateTest, RefusedNamesAndFolders) {
  struct Case {
    const char* what;
    std::string script;
  } cases[] = {
      {"a name that climbs out", "dbfile ../../evil.hdb 16\n"},
      {"a kind the engine does not read", "dbfile evil.so 16\n"},
      {"an invalid file", "dbfile new.hdb 277\n"},
      {"the engine refuses", "validate 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = Module(c.script);
    UpdateHooks hooks;
    hooks.engines = [&m] { return std::vector<FScanModule*>{m.get()}; };
    DatabaseUpdates u(std::move(hooks));
    DbuRequest r{kDbTypeTervel, m_update.string()};
    EXPECT_FALSE(u.validate(r));
    EXPECT_FALSE(u.update(r));
    EXPECT_EQ(Live(), (std::set<std::string>{"keep.hdb", "old.hdb"}));
  }
  // An update folder others may write to is not taken.
  auto m = Module("dbfile new.hdb 16\n");
  UpdateHooks hooks;
  hooks.engines = [&m] { return std::vector<FScanModule*>{m.get()}; };
  DatabaseUpdates u(std::move(hooks));
  fs::permissions(m_update, fs::perms::others_write, fs::perm_options::add);
  EXPECT_FALSE(u.validate(DbuRequest{kDbTypeTervel, m_update.string()}));
  // A type that is not in the table finds no engine.
  EXPECT_FALSE(u.validate(DbuRequest{8, m_update.string()}));
}

}  // namespace
}  // namespace nvavsd
