// Sample submission of quarantined items: the sample file, the values the
// submission client takes, and the outcome in the row and the action log.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "foundation/trace/trace.h"
#include "lib/quarantine/common/service_keys.h"
#include "platform/registry/registry.h"
#include "platform/text.h"
#include "quarantine-manager/actionlog/action_log.h"
#include "quarantine-manager/processing/process_content.h"
#include "quarantine-manager/settings/settings.h"
#include "quarantine-manager/submit/sample_submit.h"
#include "quarantine-manager/tools/os_text.h"

namespace vlt {
namespace {

constexpr const char* kSubmittingAction = "Submitting mail";

bool ParameterIsOne(const char* name, const char* failure) {
  plat::reg::Key key;
  LONG rc = plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kVltParametersKey, key);
  if (rc != ERROR_SUCCESS) {
    NVTRACE("", TRACE_ERROR, 3, "Error occured in time of open registry branch '%s'. Error = %d.\n", kVltParametersKey,
            static_cast<int>(rc));
    return false;
  }
  DWORD value = 0;
  if (key.GetDword(name, value) != ERROR_SUCCESS) {
    NVTRACE("", TRACE_ERROR, 3, "%s", failure);
    return false;
  }
  return value == 1;
}

// The detection text as sent in hospital test mode: cut, with blanks for "=".
std::string HospitalText(const std::string& text) {
  std::u16string units = plat::Utf8ToUtf16(text);
  if (units.size() > kMaxHospitalDetectionChars) units.resize(kMaxHospitalDetectionChars);
  for (char16_t& c : units)
    if (c == u'=') c = u' ';
  return plat::Utf16ToUtf8(units);
}

}  // namespace

bool CProcessContent::IsSsTestModeEnabled() {
  return ParameterIsOne(kSsTestModeValue, "Error occured in time of getting Ss test mode from registry.\n");
}

bool CProcessContent::IsSsTestHospitalModeEnabled() {
  return ParameterIsOne(kSsTestHospitalModeValue,
                        "Error occured in time of getting Ss test hospital mode from registry.\n");
}

bool CProcessContent::MakeTempSampleFile(const std::string& mailPath, std::string& tempPath) {
  std::error_code ec;
  const std::filesystem::path directory = std::filesystem::temp_directory_path(ec);
  if (ec || directory.native().size() > 65536) return false;
  std::string pattern = (directory / (std::string(kTempSamplePrefix) + "XXXXXX")).string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // owner-only, a new name
  if (fd < 0) return false;
  FILE* out = ::fdopen(fd, "w");
  const int inFd = ::open(mailPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  FILE* in = inFd >= 0 ? ::fdopen(inFd, "r") : nullptr;
  if (out == nullptr || in == nullptr) {
    if (out != nullptr) std::fclose(out); else ::close(fd);
    if (in != nullptr) std::fclose(in); else if (inFd >= 0) ::close(inFd);
    ::unlink(pattern.c_str());
    return false;
  }
  // Everything after the header block and its empty line, line by line.
  bool body = false;
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t n;
  bool ok = true;
  while ((n = ::getline(&line, &capacity, in)) > 0) {
    std::string_view text(line, static_cast<size_t>(n));
    if (text.back() == '\n') text.remove_suffix(1);
    if (!body) {
      body = text.empty() || text == "\r";
      continue;
    }
    ok = ok && std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fputc('\n', out) != EOF;
  }
  std::free(line);
  std::fclose(in);
  ok = std::fclose(out) == 0 && ok;
  if (!ok) {
    ::unlink(pattern.c_str());
    return false;
  }
  tempPath = pattern;
  return true;
}

void CProcessContent::SetProcessStateOfAll(const std::vector<std::string>& ids, int16_t state) {
  for (const std::string& id : ids) SetProcessStateNonCritical(id, state);
}

void CProcessContent::UpdateSsStateNonCritical(const std::string& id, int16_t state) {
  if (!m_database->UpdateSsState(std::strtoll(id.c_str(), nullptr, 10), state))
    NVTRACE("", TRACE_ERROR, 1, "Couldn't update SsState for Qid: %s. Not critical error.\n", id.c_str());
}

void CProcessContent::IncrementSubmitAttemptNonCritical(const std::string& id) {
  const uint16_t limit = g_settings != nullptr ? g_settings->getSampleSubmissionMaxAttempts() : 0;
  if (!m_database->IncrementSubmitAttempt(std::strtoll(id.c_str(), nullptr, 10), limit))
    NVTRACE("", TRACE_ERROR, 1, "Couldn't update SsSubmitAttemptNumber for Qid: %s. Not critical error.\n", id.c_str());
}

void CProcessContent::SampleSubmitMessage(const std::vector<std::string>& ids) {
  if (ids.empty()) {
    NVTRACE("", TRACE_INFO, 5, "Nothing to do for submitting. Exiting...\n");
    return;
  }
  NVTRACE("", TRACE_INFO, 3, "%d items to submit.\n", static_cast<int>(ids.size()));
  SetProcessStateOfAll(ids, kStateInProgress);
  for (const std::string& id : ids) {
    bool good = true;
    int result = 0;
    NVTRACE("", TRACE_INFO, 3, "Submitting item with qid: '%s' .\n", id.c_str());
    std::string stored;
    if (!m_database->GetItemStoragePath(id, stored)) {
      NVTRACE("", TRACE_ERROR, 1, "Couldn't get path to file for QId = %s\n", id.c_str());
      good = false;
    }
    const std::string directory = SubmitProgramDirectory();
    if (good) {
      const std::string key = directory + kSubmitKeyName;
      const std::string version = g_settings != nullptr ? g_settings->getProductVersion() : std::string();
      const std::string os = WideToUtf8String(GetOsVersionText());
      const std::string server = g_settings != nullptr ? g_settings->getHospitalServerAddress() : std::string();
      result = initSS(kSampleProductName, version.c_str(), os.c_str(), server.c_str(), key.c_str());
      good = result == 0;
    }
    ContentParameters p;
    if (good && (!m_database->GetContentParametersFromDb(id, p) || p.typeId.empty())) {
      NVTRACE("", TRACE_ERROR, 1, "Couldn't get content parameters from DB.\n");
      p = ContentParameters{};
      p.reasonDetails = kUndefinedText;
      p.subject = kUndefinedText;
    }
    const std::string log = directory + kSubmitLogName;
    const std::string detection = IsSsTestHospitalModeEnabled() ? HospitalText(p.reasonDetails) : p.reasonDetails;
    const bool mail = p.typeId == "1";
    std::string sample;
    if (good && mail) {
      if (!MakeTempSampleFile(stored, sample)) {
        NVTRACE("", TRACE_ERROR, 1, "Couldn't remove header info from mail message.\n");
        good = false;
      }
    } else {
      sample = plat::Utf16ToUtf8(plat::Utf8ToUtf16(stored).substr(0, kMaxSamplePathChars));
    }
    const bool testMode = IsSsTestModeEnabled();
    if (good) {
      const std::string name = p.typeId == "0" ? p.objectId : p.subject;
      const CSettings* s = g_settings;
      const std::string proxy = s != nullptr ? s->getProxyServerAddress() : std::string();
      const std::string user = s != nullptr ? s->getProxyUserName() : std::string();
      const std::string password = s != nullptr ? s->getProxyUserPassword() : std::string();
      // Credentials go to a proxy that asks for them (not NoAuth).
      result = sendSample(sample, mail ? 5 : 2, 3, s != nullptr ? s->getSampleSubmissionSendTimeout() : 0,
                          s != nullptr ? s->getSampleSubmissionConnectionTimeout() : 0, detection.c_str(),
                          kSampleDatabaseVersion, name.c_str(), log.c_str(), s != nullptr && s->getUseProxyServer(),
                          proxy.c_str(), s != nullptr && !s->isProxyNoAuthentication(), user.c_str(),
                          password.c_str(), false, testMode);
      good = result == 0;
    }
    if (mail && !sample.empty()) ::unlink(sample.c_str());
    NVTRACE("", TRACE_INFO, 3, "SampleSubmitMessage finished.\n");
    if (good) {
      NVTRACE("", TRACE_INFO, 3, "Item with Qid = %s is successfully submitted.\n", id.c_str());
      std::string hash;
      getSampleHash(hash, kMaxSampleHashChars);
      SetProcessStateNonCritical(id, kStateCompleted);
      UpdateSsStateNonCritical(id, kSampleSubmitted);
      if (g_logger != nullptr) g_logger->processMailSuccess(kSubmittingAction, id + " " + hash);
      continue;
    }
    if (result == 0) {
      NVTRACE("", TRACE_ERROR, 1, "Error:  Couldn't process item with Qid: '%s'. Internal error\n", id.c_str());
    } else {
      NVTRACE("", TRACE_ERROR, 1, "Error:  Couldn't process item with Qid: '%s'. Error = '%x'\n", id.c_str(),
              static_cast<unsigned>(result));
    }
    SetProcessStateNonCritical(id, kStateFailed);
    IncrementSubmitAttemptNonCritical(id);
    if (g_logger != nullptr) {
      const std::string reason = result == 0 ? "Internal error occured on submitting."
                                             : "Failed to process due to error '" + std::to_string(result) + "'.";
      g_logger->processMailFailure(kSubmittingAction, id, reason.c_str());
    }
  }
}

}  // namespace vlt
