#include "update-handler/nvpxs4dpg/package_install.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

#include "foundation/agent/nvma_provider.h"
#include "foundation/alerts/noqueue/noqueue_alerts.h"
#include "foundation/modules/delay_loading.h"
#include "foundation/policy/policy_client.h"
#include "foundation/trace/trace.h"
#include "platform/modules/module.h"
#include "platform/paths.h"
#include "platform/process/process.h"
#include "platform/timers/clock.h"
#include "standins/update/manifest.h"
#include "standins/update/mfverify.h"
#include "update-handler/nvpxs4dpg/alerts.h"
#include "update-handler/nvpxs4dpg/handler_oids.h"
#include "update-handler/nvpxs4dpg/handler_record.h"

namespace nvpxs4dpg {

namespace test {
std::function<void(const std::string&)> g_afterVerification;
std::function<void(const std::string&)> g_afterStaging;
}  // namespace test

namespace {

namespace fs = std::filesystem;
constexpr const char* kPackageInstallModule = "nvpxs4dpg";
constexpr size_t kMaxCellChars = 1024;

// The manifest verifier, loaded by absolute path from the program's folder.
class ManifestVerifier {
 public:
  ~ManifestVerifier() {
    if (m_library != nullptr) plat::mod::FreeLibrary(m_library);
  }

  // Loads the library and binds its calls; traces what is missing.
  bool Load() {
    const std::string path = plat::ExecutableDir() + kVerifierLibrary;
    m_library = plat::mod::LoadLibraryPath(path);
    if (m_library == nullptr) {
      NVTRACE(kPackageInstallModule, TRACE_ERROR, 1, "Library %s not found. Error:%d\n", kVerifierLibrary,
              ERROR_MOD_NOT_FOUND);
      return false;
    }
    return Bind(m_create, "CreateManifestContext") && Bind(m_verify, "VerifyManifest") &&
           Bind(m_delete, "DeleteManifestContext") && Bind(m_nothing, "MfverifyDoNothing");
  }
  void DoNothing() const { m_nothing(); }

  // Whether the manifest verifies; the library's code of a failure is traced.
  bool Verify(const std::string& folder, const std::string& manifestPath, const std::string& publisher) const {
    void* context = nullptr;
    const int32_t created = m_create(&context, folder.c_str(), manifestPath.c_str(), publisher.c_str());
    if (created > 0) {
      NVTRACE(kPackageInstallModule, TRACE_ERROR, 1, "Creating manifest context failed. Error: %d\n", created);
      return false;
    }
    const int32_t verified = m_verify(context, 0, 0, 0, 0);
    m_delete(context);
    if (verified != 0) {
      NVTRACE(kPackageInstallModule, TRACE_ERROR, 1, "Verification of manifest file failed. Error: %d\n", verified);
      return false;
    }
    NVTRACE(kPackageInstallModule, TRACE_INFO, 1, "Verification of manifest file succeeded\n");
    return true;
  }

 private:
  template <class F>
  bool Bind(F& fn, const char* name) {
    fn = reinterpret_cast<F>(plat::mod::GetProcAddress(m_library, name));
    if (fn == nullptr)
      NVTRACE(kPackageInstallModule, TRACE_ERROR, 1, "Function %s in library %s not found. Error:%d\n", name,
              kVerifierLibrary, ERROR_PROC_NOT_FOUND);
    return fn != nullptr;
  }

  plat::mod::HMODULE m_library = nullptr;
  CreateManifestContextFn m_create = nullptr;
  VerifyManifestFn m_verify = nullptr;
  DeleteManifestContextFn m_delete = nullptr;
  MfverifyDoNothingFn m_nothing = nullptr;
};

// A staging folder of this run below the handler's own folder, both
// owner-only; removed with what it holds when the object goes.
class Staging {
 public:
  ~Staging() {
    std::error_code ec;
    if (!m_folder.empty()) fs::remove_all(m_folder, ec);
  }

  bool Create() {
    const fs::path base = plat::MachineRoot() / kStagingBase;
    if (mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    // Another account's folder, a link or one open to others is not ours to
    // stage in.
    if (lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
      return false;
    std::string pattern = (base / "stage.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return false;
    m_folder = pattern;
    return true;
  }
  const fs::path& folder() const { return m_folder; }

 private:
  fs::path m_folder;
};

// Copies a regular file (no link followed) into a new file; 0 or an errno.
int CopyToNewFile(const std::string& from, const std::string& to) {
  const int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat st {};
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(in);
    return EINVAL;
  }
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    const int err = errno;
    close(in);
    return err;
  }
  bool writeFailed = false;
  int rc = plat::CopyDescriptor(in, out, &writeFailed);
  close(in);
  if (close(out) != 0 && rc == 0) rc = errno;
  if (rc != 0) unlink(to.c_str());
  return rc;
}

bool EndsWithJar(const std::string& name) {
  return name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".jar") == 0;
}

// Verifies the manifest of the package folder from an owner-only copy of
// it, and reads that copy: what the handler acts on is what verified.
bool CheckPackageIntegrity(const ManifestVerifier& verifier, const std::string& folder, const char* manifestName,
                           const Staging& staging, const std::string& publisher, mfverify::Manifest& manifest) {
  const std::string source = folder + "/" + manifestName;
  const std::string copy = (staging.folder() / manifestName).string();
  NVTRACE(kPackageInstallModule, TRACE_INFO, 1, "path to package: %s; name of Manifest file: %s\n", folder.c_str(),
          manifestName);
  if (CopyToNewFile(source, copy) != 0) {
    NVTRACE(kPackageInstallModule, TRACE_ERROR, 1, "Creating manifest context failed. Error: %d\n",
            mfverify::kManifestUnreadable);
    return false;
  }
  if (!verifier.Verify(folder, copy, publisher)) return false;
  std::string text, error;
  const int fd = open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    char buf[8192];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0 && text.size() <= mfverify::kMaxManifestBytes;)
      text.append(buf, static_cast<size_t>(n));
    close(fd);
  }
  return mfverify::ReadManifest(text, manifest, error);
}

// The package to install: the first *.jar of the folder, by name, that the
// verified manifest lists; empty when there is none.
std::string FindJarName(const std::string& folder, const mfverify::Manifest& manifest) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (EndsWithJar(e->d_name)) names.emplace_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    if (mfverify::FindManifestFile(manifest, n) != nullptr) return n;
    NVTRACE(kPackageInstallModule, TRACE_WARNING, 1, "Package '%s' is not listed in the manifest.\n", n.c_str());
  }
  return {};
}

bool InstallPackage(const std::string& launcher, const std::string& folder, const std::string& file,
                    const mfverify::Manifest& manifest, const Staging& staging) {
  NVTRACE(kPackageInstallModule, TRACE_INFO, 1, "InstallPackage()...\n");
  ResetInstallResult();
  const std::string source = folder + "/" + file;
  const std::string target = (staging.folder() / (file.empty() ? "package" : file)).string();
  SetPathToPackageAtRegistry(staging.folder().string() + "/");
  if (test::g_afterVerification) test::g_afterVerification(source);

  NVTRACE(kPackageInstallModule, TRACE_INFO, 1, "copy files: %s -> %s\n", source.c_str(), target.c_str());
  const mfverify::ManifestFile* listed = mfverify::FindManifestFile(manifest, file);
  const int copied = listed == nullptr ? ENOENT : CopyToNewFile(source, target);
  if (copied != 0) {
    NVTRACE(kPackageInstallModule, TRACE_ERROR, 1, "Error: cannot copy inst. package to temp directory . Error =%d.\n",
            static_cast<int>(plat::proc::ErrorFromErrno(copied)));
    return false;
  }
  if (test::g_afterStaging) test::g_afterStaging(target);
  mfverify::Digest digest;
  if (!mfverify::FileSha256(target, digest) || digest != listed->sha256) {
    NVTRACE(kPackageInstallModule, TRACE_ERROR, 1, "Error: the copy of the package differs from its manifest: %s\n",
            target.c_str());
    unlink(target.c_str());
    return false;
  }
  NVTRACE(kPackageInstallModule, TRACE_INFO, 1, "Installation package is moved to: %s\n", target.c_str());

  const std::string jobArg = "/J:" + target;
  const std::string resultsArg = std::string("/R:") + kResultsKey;
  NVTRACE(kPackageInstallModule, TRACE_INFO, 1, "Start CreateProcess(): %s %s\n", launcher.c_str(),
          (jobArg + " " + resultsArg + " /C").c_str());
  plat::proc::SpawnOptions options;
  options.argv = {launcher, jobArg, resultsArg, "/C"};
  options.stdinPath = "/dev/null";
  options.stdoutPath = "/dev/null";
  plat::proc::Process process;
  if (const LONG rc = plat::proc::Process::Spawn(options, process); rc != ERROR_SUCCESS) {
    NVTRACE(kPackageInstallModule, TRACE_ERROR, 1, "Cannot start process . Error =%d.\n", static_cast<int>(rc));
    unlink(target.c_str());
    return false;
  }
  NVTRACE(kPackageInstallModule, TRACE_INFO, 1, "Start to wait pxs update process has finished.\n");
  bool ok = false;
  if (process.Wait(kLauncherWaitMs) != WAIT_OBJECT_0) {
    NVTRACE(kPackageInstallModule, TRACE_ERROR, 1,
            "Error: error occured in time of waiting for finish pxs update process.\n");
  } else if (const DWORD code = process.ExitCode(); code == plat::proc::STILL_ACTIVE) {
    NVTRACE(kPackageInstallModule, TRACE_ERROR, 1, "Error: couldn't get exit code from pxs update process.\n");
  } else if (code != 0) {
    NVTRACE(kPackageInstallModule, TRACE_ERROR, 1, "Error: pxs update package failed to install. Error: %d\n",
            static_cast<int>(code));
  } else if (ReadInstallResult() == 0) {
    NVTRACE(kPackageInstallModule, TRACE_INFO, 1, "Pxs update package installed sucessfully.\n");
    ok = true;
  } else {
    NVTRACE(kPackageInstallModule, TRACE_ERROR, 1, "Pxs update package failed to install.\n");
  }
  unlink(target.c_str());
  return ok;
}

NVMASTATUS NvmaCallback(HNVMAMSG msg) {
  switch (NVMAGetMessageID(msg)) {
    case CHN_POLICY_CHANGED: NVTRACE(kPackageInstallModule, TRACE_INFO, 1, "OnPolicyChanged()\n"); break;
    case NVMAM_END_SESSION: NVTRACE(kPackageInstallModule, TRACE_INFO, 1, "OnEndSession()\n"); break;
    default: break;
  }
  return 0x04000000;
}

bool SendAlert(const Alert<1>& alert, const char* failure) {
  std::string argument = kAlertArgument;
  const bool sent = noqueue::report_event(alert, argument);
  if (!sent) NVTRACE(kPackageInstallModule, TRACE_ERROR, 1, "%s", failure);
  return sent;
}

// Whether the release signed into the manifest is what this run may
// install: this handler's channel, the version offered, newer than the one
// installed.
bool IsReleaseToInstall(const mfverify::Manifest& manifest, int32_t version) {
  if (manifest.channel != kChannel) {
    NVTRACE(kPackageInstallModule, TRACE_ERROR, 1, "Error: the package is signed for the channel '%s'.\n",
            manifest.channel.c_str());
    return false;
  }
  if (manifest.version != version) {
    NVTRACE(kPackageInstallModule, TRACE_ERROR, 1, "Error: the package is signed as version %d, offered as %d.\n",
            manifest.version, version);
    return false;
  }
  const int64_t installed = ReadInstalledVersion();
  if (installed < 0 || manifest.version <= installed) {
    NVTRACE(kPackageInstallModule, TRACE_ERROR, 1, "Error: package version %d is not newer than the installed %lld.\n",
            manifest.version, static_cast<long long>(installed));
    return false;
  }
  return true;
}

// Steps of the install once the agent and the alert channel are up.
int InstallWithAgent(HNVMAMODULE session, const ManifestVerifier& verifier, int32_t version, const std::string& folder,
                     const HandlerSettings& settings) {
  SendAlert(alerts::kInstallStarted, "Couldn't send alert (PXS update process started)\n");
  std::string agentDir;
  if (!get_agent_install_dir(agentDir)) return kStatusFailed;
  Staging staging;
  mfverify::Manifest manifest;
  if (!staging.Create() ||
      !CheckPackageIntegrity(verifier, folder, kManifestName, staging, settings.manifestPublisher, manifest)) {
    NVTRACE(kPackageInstallModule, TRACE_ERROR, 1, "Error: failed to check package integrity.\n");
    return kStatusFailed;
  }
  if (!IsReleaseToInstall(manifest, version)) return kStatusRefused;
  if (IsDbUpdateInProgress()) {
    NVTRACE(kPackageInstallModule, TRACE_INFO, 1, "DB update in progress. Exit now and try later...\n");
    return kStatusRetry;
  }
  const std::string launcher = (plat::MapPath(agentDir) / kLauncherName).string();
  const std::string file = FindJarName(folder, manifest);
  const bool installed = InstallPackage(launcher, folder, file, manifest, staging);
  RemoveEntryFromHotfixPackageTable(session);
  if (installed) {
    WriteInstalledVersion(version);
    SendAlert(alerts::kInstallFinished, "Couldn't send alert (PXS update process finished)\n");
    NVTRACE(kPackageInstallModule, TRACE_INFO, 1, "Return: Status_Installed\n");
    return kStatusInstalled;
  }
  NVTRACE(kPackageInstallModule, TRACE_ERROR, 1, "Error: failed to install package.\n");
  SendAlert(alerts::kInstallFailed, "Couldn't send alert (PXS update process failed)\n");
  NVTRACE(kPackageInstallModule, TRACE_ERROR, 1, "Return: Status_Failed\n");
  return kStatusFailed;
}

}  // namespace

void RemoveEntryFromHotfixPackageTable(HNVMAMODULE session) {
  NVTRACE(kPackageInstallModule, TRACE_INFO, 1, "RemoveEntryFromHotfixPackageTable()...\n");
  std::string packageId;
  if (!ReadPackageId(packageId)) return;
  NVTRACE(kPackageInstallModule, TRACE_INFO, 1, "packId from registry: %s\n", packageId.c_str());
  NVTRACE(kPackageInstallModule, TRACE_INFO, 1, "Start processing policy table (OID_nvavas_hotFixStatisticsTable\n");
  ZbPolicyVar table = nullptr;
  if (const int32_t rc = ZbpGetPolicy(session, oid::kHotFixStatisticsTable, &table); rc != 0) {
    NVTRACE(kPackageInstallModule, TRACE_ERROR, 1, "Failed reading the policy table with error: %d\n", rc);
    return;
  }
  uint32_t rows = 0, columns = 0;
  if (const int32_t rc = ZbpGetTableDimensions(table, &rows, &columns); rc != 0) {
    NVTRACE(kPackageInstallModule, TRACE_ERROR, 1, "Failed reading the dimensions of the policy table with error: %d\n",
            rc);
    ZbpClose(table);
    return;
  }
  NVTRACE(kPackageInstallModule, TRACE_INFO, 1, "Rows number in policy table: %d.\n", static_cast<int>(rows));
  for (uint32_t row = 0; row < rows; ++row) {
    char cell[kMaxCellChars + 1] = {};
    if (const int32_t rc = ZbpGetCellStringW(table, row, 1, cell, sizeof cell); rc != 0) {
      NVTRACE(kPackageInstallModule, TRACE_ERROR, 1, "Failed reading the policy table cell {%d:%d} with error: %d\n",
              static_cast<int>(row), 1, rc);
      continue;
    }
    NVTRACE(kPackageInstallModule, TRACE_INFO, 1, "Analizing value: %s\n", cell);
    if (packageId != cell) continue;
    NVTRACE(kPackageInstallModule, TRACE_INFO, 1, "Row to delete: %d\n", static_cast<int>(row));
    if (const int32_t rc = ZbpRemoveRow(table, row); rc != 0) {
      NVTRACE(kPackageInstallModule, TRACE_ERROR, 1, "Failed remove table row with error: %d\n", rc);
    } else if (const int32_t rc2 = PolicyClientSetPolicy(session, table); rc2 != 0) {
      NVTRACE(kPackageInstallModule, TRACE_ERROR, 1, "Failed saving the policy table with error: %d\n", rc2);
    } else {
      NVTRACE(kPackageInstallModule, TRACE_INFO, 1, "Table row is removed!\n");
    }
    break;
  }
  ZbpClose(table);
}

int install_pxsupdate(const char* channel, int32_t version, const std::string& folder,
                      const HandlerSettings& settings) {
  (void)channel;
  NVTRACE(kPackageInstallModule, TRACE_INFO, 1, "install_pxsupdate()...\n");
  try {
    if (NvProbeDelayLoad([] { ZbpInitLibrary(); }) != 0) {
      NVTRACE(kPackageInstallModule, TRACE_ERROR, 1, "Library %s not found. Error:%d\n", kNvpmapiLibrary,
              ERROR_MOD_NOT_FOUND);
      return kStatusRetry;
    }
    if (NvProbeDelayLoad([] { NVMADelayLoadInitialize(); }) != 0) {
      NVTRACE(kPackageInstallModule, TRACE_ERROR, 1, "Library %s not found. Error:%d\n", kNvmaLibrary,
              ERROR_MOD_NOT_FOUND);
      return kStatusRetry;
    }
    ManifestVerifier verifier;
    if (!verifier.Load()) return kStatusRetry;
    verifier.DoNothing();

    auto provider = std::make_unique<vch::NVMAProvider>();
    provider->setCallback(&NvmaCallback);
    if (!provider->init(kHandlerName, oid::kModule, false) || !provider->isCheckedInMB()) {
      NVTRACE(kPackageInstallModule, TRACE_ERROR, 1, "NVMA Provider failed to initialize.\n");
      provider->cleanup();
      return kStatusRetry;
    }
    if (!noqueue::report_init(provider->getSession(), kHandlerName, oid::kModule)) {
      NVTRACE(kPackageInstallModule, TRACE_ERROR, 1, "Failed to initialize reporting.\n");
      provider->cleanup();
      return kStatusRetry;
    }
    int status = kStatusFailed;
    try {
      status = InstallWithAgent(provider->getSession(), verifier, version, folder, settings);
    } catch (...) {
      NVTRACE(kPackageInstallModule, TRACE_ERROR, 1, "Catch exception. return: Status_Failed\n");
    }
    noqueue::report_close();
    provider->cleanup();
    return status;
  } catch (...) {
    NVTRACE(kPackageInstallModule, TRACE_ERROR, 1, "Catch exception. return: Status_Failed\n");
    return kStatusFailed;
  }
}

void RestartDpg(const std::string& updateAgentDirectory) {
  NVTRACE(kPackageInstallModule, TRACE_INFO, 1, "RestartDpg()...\n");
  const fs::path tool = plat::MapPath(updateAgentDirectory) / kResetToolName;
  NVTRACE(kPackageInstallModule, TRACE_INFO, 1, "Start CreateProcess(): %s \n", (tool.string() + " -s").c_str());
  LONG rc = ERROR_BAD_PATHNAME;
  if (tool.is_absolute()) {
    plat::proc::SpawnOptions options;
    options.argv = {tool.string(), "-s"};
    options.detached = true;
    plat::proc::Process process;
    rc = plat::proc::Process::Spawn(options, process);
    if (rc == ERROR_SUCCESS) process.Detach();
  }
  if (rc != ERROR_SUCCESS) {
    NVTRACE(kPackageInstallModule, TRACE_ERROR, 1, "Error: cannot start process nvdpg-reset.exe. Error =%d.\n",
            static_cast<int>(rc));
    ResetPackageInfo(0, 0);
  }
}

int RunInstall(const char* channel, int32_t version, const std::string& folder, const HandlerSettings& settings) {
  NVTRACE(kPackageInstallModule, TRACE_INFO, 1, "install. Params: chnl: '%s', ver: '%d', path: '%s'\n", channel,
          version, folder.c_str());
  UpdateInstallationState(0);
  bool refused = !ShouldInstallPackage(version);
  int status = kStatusFailed;
  if (refused) {
    NVTRACE(kPackageInstallModule, TRACE_ERROR, 1, "Attempt to install package '%d' exceed attempts limit. Exit.\n",
            version);
  } else {
    NVTRACE(kPackageInstallModule, TRACE_INFO, 1, "Starting to install package '%d'.\n", version);
    status = install_pxsupdate(channel, version, folder, settings);
    if (status == kStatusRefused) {
      refused = true;
      status = kStatusFailed;
    }
  }
  switch (status) {
    case kStatusInstalled:
      NVTRACE(kPackageInstallModule, TRACE_INFO, 1,
              "PostProcessing for PolicyValue_NVBW_installedPackages8InstallationStatus_Installed\n");
      ResetPackageInfo(0, 0);
      break;
    case kStatusRetry:
      NVTRACE(kPackageInstallModule, TRACE_INFO, 1,
              "PostProcessing for PolicyValue_NVBW_installedPackages8InstallationStatus_Retry\n");
      if (const DWORD attempt = ReadInstallAttempt(); attempt != 0) ResetPackageInfo(version, attempt - 1);
      break;
    default:
      NVTRACE(kPackageInstallModule, TRACE_INFO, 1,
              "PostProcessing for PolicyValue_NVBW_installedPackages8InstallationStatus_Failed\n");
      if (!refused) {
        plat::SleepMs(kRestartDelayMs);
        RestartDpg(settings.updateAgentDirectory);
      }
      break;
  }
  UpdateInstallationState(1);
  NVTRACE(kPackageInstallModule, TRACE_INFO, 1, "status to DPG: %d\n", status);
  return status;
}

}  // namespace nvpxs4dpg
