#pragma once
// The EMX contract every engine module keeps, as a type-parameterised suite
// that each module's own test file runs over a description of its module
// (INSTANTIATE_TYPED_TEST_SUITE_P(<Name>, EngineModuleContract, <Module>)):
// the module information by version, initialisation, scans of in-memory
// objects through the test host's file table (what it finds, clean objects,
// stop answers, failures of the table, EMX_ScanFileEx's record) and the
// validation of an update folder. signature_module_contract.h adds what the
// modules with signature databases keep.
//
// A description is a class with:
//   kFile, kBuilt        the module's file name and the built module's path
//   kEngineId, kName     what its information record says
//   kSettings            EMX_CustomSettings before initialising (null: none)
//   kFindingEvent        the event its findings come as
//   void Install(const fs::path& programDir)
//                        writes what the module reads beside it
//   void StartPeer(const fs::path& programDir)
//                        only a module whose scans ask a peer program:
//                        starts it for a test that scans, or skips the test
//                        (GTEST_SKIP) where the peer is not installed
//   std::string Positive()  an object it reports, and PositiveFindings():
//                        a matcher of the findings for it
//   std::vector<std::string> Clean()  objects it passes, and CleanFindings()
//   std::map<std::string, uint16_t> WriteUpdate(const fs::path& dir)
//                        a valid update folder; what its validation reports
//                        per file
//   std::string WriteInvalid(const fs::path& dir)
//                        spoils the update folder; the file refused
// Each test has a machine root, a program folder, a host and a description
// object of its own; the module is copied into the folder, installed there
// and loaded from there. The description's calls may use gtest assertions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "standins/scanfw/host/emx_host.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace scanfw::test {

inline void PrintTo(const RecordedEvent& e, std::ostream* os) {
  *os << "{event " << e.event << ", code " << e.code << ", flags " << e.flags << ", \"" << e.text << "\"}";
}

// A finding: its code, flags and text.
inline ::testing::Matcher<const RecordedEvent&> Finding(uint16_t code, uint32_t flags,
                                                        ::testing::Matcher<const std::string&> text) {
  return ::testing::AllOf(::testing::Field(&RecordedEvent::code, code), ::testing::Field(&RecordedEvent::flags, flags),
                          ::testing::Field(&RecordedEvent::text, text));
}

using Findings = std::vector<RecordedEvent>;

// The test host with one module of description `Module` in a program folder
// of the test's own.
template <class Module>
class EngineModuleTest : public ::testing::Test {
 protected:
  EngineModuleTest() : m_dir(m_root / "program") {
    std::filesystem::create_directories(m_dir);
    std::filesystem::copy_file(Module::kBuilt, m_dir / Module::kFile);
  }
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(m_module.Install(m_dir)); }
  void TearDown() override {
    if (m_host.entry().uninitialize) m_host.entry().uninitialize();
  }

  // Loads the module, with the peer its scans ask started when `scanning`;
  // false when the test is to end (skipped or failed).
  bool Load(bool scanning = true) {
    if constexpr (requires(Module & m, const std::filesystem::path& dir) { m.StartPeer(dir); }) {
      if (scanning) m_module.StartPeer(m_dir);
      if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return false;
    }
    EXPECT_TRUE(m_host.Load((m_dir / Module::kFile).string()));
    EXPECT_TRUE(m_host.MissingRequired().empty());
    return !::testing::Test::HasFailure();
  }
  // Loads, probes and initialises the module.
  bool Start(bool scanning = true, const char* settings = Module::kSettings) {
    if (!Load(scanning)) return false;
    EMX_MODULE_INFO info{};
    EXPECT_EQ(m_host.ProbeVersion(&info), EMX_VERSION_1_18);
    if (settings) {
      EXPECT_EQ(m_host.entry().customSettings(settings), 1);
    }
    EXPECT_EQ(m_host.entry().initialize(), 1);
    return !::testing::Test::HasFailure();
  }

  // The module's status report once it can scan. A peer engine on a loaded
  // machine may answer the module's probe late, so "cannot scan" is asked
  // again (waits for a status other than 0, up to Eventually's bound).
  int32_t ScanningStatusOnceUp() {
    int32_t status = 0;
    velmoran::test::Eventually([&] { return (status = m_host.entry().reportScanningStatus()) != 0; });
    return status;
  }

  // Scans `content` as one in-memory object; its findings.
  Findings ScanContent(const std::string& content, int32_t* result = nullptr) {
    m_host.ClearEvents();
    m_host.PutObject("*4711*.bin", content);
    const int32_t r = m_host.Scan("*4711*.bin");
    if (result) *result = r;
    EXPECT_EQ(m_host.OpenHandles(), 0u);
    return m_host.EventsOf(Module::kFindingEvent);
  }
  Findings Errors() const { return m_host.EventsOf(EMX_EVENT_ERROR); }

  velmoran::test::TempRoot m_root;
  const std::filesystem::path m_dir;
  Module m_module;
  EmxHost m_host;
};

template <class Module>
class EngineModuleContract : public EngineModuleTest<Module> {};
TYPED_TEST_SUITE_P(EngineModuleContract);

TYPED_TEST_P(EngineModuleContract, ModuleInformationFollowsTheVersion) {
  if (!this->Load(false)) return;
  EmxHost& host = this->m_host;
  EMX_MODULE_INFO info;
  std::memset(&info, 0xAB, sizeof(info));
  ASSERT_EQ(host.GetInfo(EMX_VERSION_1_12, &info), 1);
  EXPECT_EQ(info.wSize, EMX_MODULE_INFO_SIZE_OLD);
  EXPECT_EQ(info.wModuleId, TypeParam::kEngineId & 0xFFFF);  // the record's 16 bits
  // The 1.18 part is left alone for an older version.
  EXPECT_EQ(info.wDbVersionMajor, 0xABAB);
  EXPECT_EQ(info.dwDbVersionBuild, 0xABABABABu);

  ASSERT_EQ(host.GetInfo(EMX_VERSION_1_18, &info), 1);
  EXPECT_EQ(info.wSize, EMX_MODULE_INFO_SIZE);
  EXPECT_EQ(info.wDbVersionMajor, 0);
  EXPECT_STREQ(info.szName, TypeParam::kName);

  EXPECT_EQ(host.GetInfo(EMX_VERSION(1, 19), &info), 0);
  info.wSize = 64;  // too small for any version
  EXPECT_EQ(host.entry().getModuleInformation(EMX_VERSION_1_10, &info, nullptr, nullptr), 0);
  EXPECT_EQ(host.ProbeVersion(&info), EMX_VERSION_1_18);
}

TYPED_TEST_P(EngineModuleContract, FindsItsObjectThroughTheFileTable) {
  if (!this->Start()) return;
  EXPECT_NE(this->ScanningStatusOnceUp(), 0);
  int32_t result = 0;
  // The object exists only in the host's memory, so it is read through the table.
  const Findings found = this->ScanContent(this->m_module.Positive(), &result);
  EXPECT_EQ(result, 1);
  EXPECT_THAT(found, this->m_module.PositiveFindings());
  for (const RecordedEvent& e : found) EXPECT_EQ(e.context, this->m_host.context());
  EXPECT_TRUE(this->Errors().empty());
}

TYPED_TEST_P(EngineModuleContract, CleanObjectsRaiseNoFinding) {
  if (!this->Start()) return;
  for (const std::string& content : this->m_module.Clean()) {
    SCOPED_TRACE(content.size());
    int32_t result = 0;
    EXPECT_THAT(this->ScanContent(content, &result), this->m_module.CleanFindings());
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(this->Errors().empty());
  }
}

TYPED_TEST_P(EngineModuleContract, AStopAnswerEndsTheScanWithoutAVerdict) {
  if (!this->Start()) return;
  EmxHost& host = this->m_host;
  host.StopAfterQueries(0);
  int32_t result = 1;
  EXPECT_TRUE(this->ScanContent(this->m_module.Positive(), &result).empty());
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(this->Errors().empty());
  // Large objects are asked about again while they are read.
  host.StopAfterQueries(1);
  EXPECT_TRUE(this->ScanContent(std::string(16u << 20, 'a') + this->m_module.Positive(), &result).empty());
  EXPECT_EQ(result, 0);
  EXPECT_EQ(host.Queries(), 2);
  EXPECT_TRUE(this->Errors().empty());
  // A scan without a request (the server's own status check) is not asked.
  host.StopAfterQueries(0);
  host.PutObject("*own", this->m_module.Positive());
  EXPECT_EQ(host.entry().scanFile("*own", 0, 0, nullptr), 1);
  EXPECT_EQ(host.Queries(), 0);
}

TYPED_TEST_P(EngineModuleContract, FileTableFailuresBecomeErrorEvents) {
  if (!this->Start()) return;
  EmxHost& host = this->m_host;
  struct Case {
    bool failOpen, failRead;
    int64_t missing;  // bytes the object lacks of the size it gives
    uint16_t code;
  } cases[] = {
      {true, false, 0, EMXERROR_FILEOPEN},
      {false, true, 0, EMXERROR_FILEREAD},
      {false, false, 4096, EMXERROR_FILEREAD},  // it ends early: not all of it was looked at
  };
  for (const Case& c : cases) {
    host.FailOpens(c.failOpen);
    host.FailReads(c.failRead);
    host.FakeSize(c.missing ? static_cast<int64_t>(this->m_module.Positive().size()) + c.missing : -1);
    int32_t result = 1;
    EXPECT_TRUE(this->ScanContent(this->m_module.Positive(), &result).empty()) << c.code;
    EXPECT_EQ(result, 0) << c.code;
    const Findings errors = this->Errors();
    ASSERT_EQ(errors.size(), 1u) << c.code;
    EXPECT_EQ(errors[0].code, c.code);
    EXPECT_FALSE(errors[0].hasText);  // the server words the file error itself
  }
  host.FailOpens(false);
  host.FailReads(false);
  host.FakeSize(-1);
  host.ClearEvents();
  EXPECT_EQ(host.Scan("*not-there"), 0);
  EXPECT_EQ(this->Errors().size(), 1u);
}

TYPED_TEST_P(EngineModuleContract, ScanFileExChecksItsRecord) {
  if (!this->Start()) return;
  EmxHost& host = this->m_host;
  host.PutObject("*obj", this->m_module.Positive());
  EXPECT_EQ(host.ScanEx("*obj", 1, nullptr), 1);
  EXPECT_THAT(host.EventsOf(TypeParam::kFindingEvent), this->m_module.PositiveFindings());
  host.ClearEvents();
  EMX_SCAN_PARAMS p{};
  p.wSize = 8;
  p.pszPath = "*obj";
  EXPECT_EQ(host.entry().scanFileEx(&p), 0);
  const Findings errors = this->Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, EMXERROR_INVALIDPARAMETER);
}

TYPED_TEST_P(EngineModuleContract, ValidationReportsEachFileOfAnUpdate) {
  if (!this->Start(false)) return;
  EmxHost& host = this->m_host;
  const std::filesystem::path update = this->m_root / "update";
  std::filesystem::create_directories(update);
  const std::map<std::string, uint16_t> expected = this->m_module.WriteUpdate(update);
  EXPECT_EQ(host.Validate(update.c_str()), 1);
  std::map<std::string, uint16_t> seen;
  for (const ValidatedFile& f : host.validated()) seen[f.name] = f.status;
  EXPECT_EQ(seen, expected);

  host.ClearEvents();
  const std::string invalid = this->m_module.WriteInvalid(update);
  EXPECT_EQ(host.Validate(update.c_str()), 0);
  bool refused = false;
  for (const ValidatedFile& f : host.validated()) refused |= f.name == invalid && f.status == EMX_DBFILE_INVALID;
  EXPECT_TRUE(refused) << invalid;

  // No folder: the set in use.
  host.ClearEvents();
  EXPECT_EQ(host.entry().validateDatabases(nullptr, nullptr), 1);
}

REGISTER_TYPED_TEST_SUITE_P(EngineModuleContract, ModuleInformationFollowsTheVersion, FindsItsObjectThroughTheFileTable,
                            CleanObjectsRaiseNoFinding, AStopAnswerEndsTheScanWithoutAVerdict,
                            FileTableFailuresBecomeErrorEvents, ScanFileExChecksItsRecord,
                            ValidationReportsEachFileOfAnUpdate);

}  // namespace scanfw::test
