#pragma once
// What the engine modules with signature databases keep beyond the EMX
// contract (engine_module_contract.h), as a type-parameterised suite run by
// each such module's test file (INSTANTIATE_TYPED_TEST_SUITE_P(<Name>,
// SignatureModuleContract, <Module>)): the databases' date in the
// information record, a size limit for objects, databases an administrator
// or an update adds beside the shipped one, broken and missing databases,
// reloads while scans run, and a validation that leaves the set in use
// alone. Its findings are detection events.
//
// The module's description has, besides what the contract asks:
//   kShipped             the shipped database's file name
//   kTooLarge            an object size the module does not read whole
//   static bool WriteShipped(const std::string& dir, std::string* error)
//                        writes the shipped database into `dir` itself
//   static std::string WriteDatabase(const fs::path& dir, const std::string& stem,
//                                    const std::string& object, const std::string& name)
//                        a database file "<stem>.<its kind>" that finds
//                        `object` as `name`; its file name
//   static std::string WriteBroken(const fs::path& dir)
//                        a database file the module refuses; its file name
// ShippedTestFile gives what the shipped databases find.
#include <filesystem>
#include <string>
#include <vector>

#include "standins/scanfw/engine_dirs.h"
#include "standins/scanfw/signatures.h"
#include "standins/scanfw/tests/engine_module_contract.h"

namespace scanfw::test {

// The findings part of a description whose shipped database detects the
// standard test file.
struct ShippedTestFile {
  static constexpr uint16_t kFindingEvent = EMX_EVENT_DETECTION;
  std::string Positive() const { return StandardTestFile(); }
  ::testing::Matcher<const Findings&> PositiveFindings() const {
    return ::testing::ElementsAre(Finding(EMX_ACTION_NONE, 0, kTestFileDetection));
  }
  std::vector<std::string> Clean() const {
    return {std::string(), "plain text\n", std::string(300000, 'x'), StandardTestFile().substr(0, 60)};
  }
  ::testing::Matcher<const Findings&> CleanFindings() const { return ::testing::IsEmpty(); }
};

template <class Module>
class SignatureModuleContract : public EngineModuleTest<Module> {
 protected:
  // The module's database folder, where the shipped database is installed.
  std::filesystem::path Databases() const { return DatabaseDirectory(this->m_dir.string(), Module::kEngineId); }
  // The names of what a scan of `content` finds.
  std::vector<std::string> Names(const std::string& content) {
    std::vector<std::string> names;
    for (const RecordedEvent& e : this->ScanContent(content)) names.push_back(e.text);
    return names;
  }
};
TYPED_TEST_SUITE_P(SignatureModuleContract);

TYPED_TEST_P(SignatureModuleContract, InformationCarriesTheDatabasesDate) {
  if (!this->Load()) return;
  EMX_MODULE_INFO info{};
  ASSERT_EQ(this->m_host.GetInfo(EMX_VERSION_1_12, &info), 1);
  EXPECT_NE(info.wDbYear, 0);
}

TYPED_TEST_P(SignatureModuleContract, ObjectsTooLargeToReadWholeAreRefused) {
  if (!this->Start()) return;
  this->m_host.FakeSize(TypeParam::kTooLarge);
  int32_t result = 1;
  EXPECT_TRUE(this->ScanContent(this->m_module.Positive(), &result).empty());
  EXPECT_EQ(result, 0);
  const Findings errors = this->Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, EMXERROR_FILESIZE);
  EXPECT_FALSE(errors[0].hasText);
}

TYPED_TEST_P(SignatureModuleContract, DatabasesBesideTheShippedOneCount) {
  TypeParam::WriteDatabase(this->Databases(), "admin", "another sample", "Admin.Sample");
  if (!this->Start()) return;
  EXPECT_THAT(this->ScanContent("another sample"), ::testing::ElementsAre(Finding(EMX_ACTION_NONE, 0, "Admin.Sample")));
  EXPECT_THAT(this->ScanContent(this->m_module.Positive()), this->m_module.PositiveFindings());
}

TYPED_TEST_P(SignatureModuleContract, ABrokenDatabaseIsReportedAndTheOthersStillWork) {
  const std::string broken = TypeParam::WriteBroken(this->Databases());
  if (!this->Start()) return;
  bool reported = false;
  for (const RecordedEvent& e : this->m_host.EventsOf(EMX_EVENT_DBFILE))
    reported |= e.code == EMX_DBFILE_INVALID && e.text == broken && e.context == nullptr;
  EXPECT_TRUE(reported) << broken;
  EXPECT_NE(this->m_host.entry().reportScanningStatus(), 0);
  EXPECT_THAT(this->ScanContent(this->m_module.Positive()), this->m_module.PositiveFindings());
}

TYPED_TEST_P(SignatureModuleContract, DatabasesComeOnlyFromTheDatabaseFolder) {
  std::filesystem::remove(this->Databases() / TypeParam::kShipped);
  std::string error;
  ASSERT_TRUE(TypeParam::WriteShipped(this->m_dir.string(), &error)) << error;  // among the program files
  if (!this->Start()) return;
  EXPECT_EQ(this->m_host.entry().reportScanningStatus(), 0);
  const Findings errors = this->Errors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0].code, EMXERROR_NODBFILE);
  EXPECT_TRUE(this->ScanContent(this->m_module.Positive()).empty());
}

TYPED_TEST_P(SignatureModuleContract, ReloadTakesNewDatabasesIntoUseWhileScansRun) {
  if (!this->Start()) return;
  EmxHost& host = this->m_host;
  const std::string sample = "sample that arrives with an update";
  EXPECT_TRUE(this->Names(sample).empty());
  EXPECT_NE(host.entry().autoReloadOff(), 0);
  TypeParam::WriteDatabase(this->Databases(), "update", sample, "Update.Sample");
  host.ClearEvents();
  const int scanned = host.ScanFromThreads(this->m_module.Positive(), 4, 25, [&] {
    for (int k = 0; k < 5; ++k) EXPECT_EQ(host.entry().reloadDatabases(), 1);
  });
  EXPECT_EQ(scanned, 100);
  EXPECT_EQ(host.EventsOf(EMX_EVENT_DETECTION).size(), 100u);
  EXPECT_EQ(host.OpenHandles(), 0u);
  EXPECT_NE(host.entry().autoReloadOn(), 0);
  EXPECT_EQ(this->Names(sample), std::vector<std::string>{"Update.Sample"});
}

TYPED_TEST_P(SignatureModuleContract, ValidationLeavesTheSetInUseAlone) {
  if (!this->Start()) return;
  const std::filesystem::path update = this->m_root / "update";
  std::filesystem::create_directories(update);
  std::string error;
  ASSERT_TRUE(TypeParam::WriteShipped(update.string(), &error)) << error;
  TypeParam::WriteDatabase(update, "extra", "hello world", "Extra.Sample");
  EXPECT_EQ(this->m_host.Validate(update.c_str()), 1);
  EXPECT_EQ(this->m_host.validated().size(), 2u);
  for (const ValidatedFile& f : this->m_host.validated()) EXPECT_NE(f.date, 0u) << f.name;
  EXPECT_TRUE(this->Names("hello world").empty());
}

REGISTER_TYPED_TEST_SUITE_P(SignatureModuleContract, InformationCarriesTheDatabasesDate,
                            ObjectsTooLargeToReadWholeAreRefused, DatabasesBesideTheShippedOneCount,
                            ABrokenDatabaseIsReportedAndTheOthersStillWork, DatabasesComeOnlyFromTheDatabaseFolder,
                            ReloadTakesNewDatabasesIntoUseWhileScansRun, ValidationLeavesTheSetInUseAlone);

}  // namespace scanfw::test
