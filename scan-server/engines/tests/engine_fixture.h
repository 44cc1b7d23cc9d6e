#pragma once
// Shared fixture of the engine tests: a fresh machine root, engine modules
// copied under the names the loader expects, recorded alerts, quarantine
// requests and engine states, and clean global state around each test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "scan-server/engines/engine_loading.h"
#include "scan-server/engines/engine_settings.h"
#include "scan-server/engines/scan_module.h"
#include "tests/support/temp_root.h"

namespace nvavsd::test {

struct RecordedAlert {
  uint32_t severity;
  uint16_t id;
  std::vector<std::string> args;
};

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = m_root / "program";
    std::filesystem::create_directories(m_dir);
    EngineHooks hooks;
    hooks.alert = [this](const AlertDef& alert, const std::vector<std::string>& args) {
      std::lock_guard<std::mutex> l(m_lock);
      m_alerts.push_back({alert.severity, alert.id, args});
    };
    hooks.quarantine = [this](const EngineQuarantineItem& item) {
      std::lock_guard<std::mutex> l(m_lock);
      m_quarantined.push_back(item.objectName + "|" + item.reason);
    };
    SetEngineHooks(hooks);
    SetEngineSettings(EngineSettings{});
  }
  void TearDown() override {
    unload_emx_scanners();
    SetEngineHooks(EngineHooks{});
    SetEngineSettings(EngineSettings{});
  }

  // Copies a built module into the program directory as `name` (a fresh
  // copy is a fresh instance of the module) with its script beside it.
  std::string Install(const char* built, const std::string& name, const std::string& script = {},
                      const std::string& subdir = {}) {
    std::filesystem::path dir = m_dir / subdir;
    std::filesystem::create_directories(dir);
    std::filesystem::path to = dir / name;
    std::filesystem::copy_file(built, to, std::filesystem::copy_options::overwrite_existing);
    if (!script.empty()) std::ofstream(to.string() + ".script") << script;
    return to.string();
  }

  std::vector<RecordedAlert> AlertsOf(uint16_t id) {
    std::lock_guard<std::mutex> l(m_lock);
    std::vector<RecordedAlert> out;
    for (const auto& a : m_alerts)
      if (a.id == id) out.push_back(a);
    return out;
  }
  std::vector<std::string> Quarantined() {
    std::lock_guard<std::mutex> l(m_lock);
    return m_quarantined;
  }
  EngineLoadConfig Config(const std::string& letters = "h") {
    EngineLoadConfig c;
    c.programDirectory = m_dir.string();
    c.engineSelection = letters;
    return c;
  }

  velmoran::test::TempRoot m_root;
  std::filesystem::path m_dir;
  std::mutex m_lock;
  std::vector<RecordedAlert> m_alerts;
  std::vector<std::string> m_quarantined;
};

}  // namespace nvavsd::test
