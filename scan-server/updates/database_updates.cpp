#include "scan-server/updates/database_updates.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "foundation/alerts/noqueue/noqueue_alerts.h"
#include "foundation/trace/trace.h"
#include "lib/scan/protocol/policy_oids.h"
#include "platform/bytes.h"
#include "platform/paths.h"
#include "scan-server/engines/scan_module.h"
#include "scan-server/updates/alerts.h"
#include "standins/scanfw/emx.h"
#include "standins/scanfw/engine_dirs.h"

namespace nvavsd {

namespace {

constexpr const char* kModule = "dbupdate";
constexpr uint16_t kDbFileNew = 16, kDbFileUpdated = 17, kDbFileDelete = 18, kDbFileMissing = 276;
constexpr uint16_t kDbFileInvalidFirst = 277, kDbFileInvalidLast = 280;

bool Delivered(NVMASTATUS st) { return (st & 0xC0000000u) == 0; }

// Database file kinds each engine reads (extensions, without regard to case);
// the version and revocation files of every set come with them.
const char* KindsOf(int32_t engineId) {
  switch (engineId) {
    case kEngineIdTervel:
      return "hdb hsb hdu hsu mdb msb mdu msu ndb ndu ldb ldu cdb crb idb ign ign2 fp sfp pdb gdb wdb ftm cfg cvd cld "
             "cud info ini ref";
    case kEngineIdDuovex:
      return "yar yara ini ref";
    case kEngineIdSpamScanner:
      return "cf ini ref";
    default:
      return "";
  }
}

std::string Slash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

// A folder or file handed in by another account: it must belong to root or
// to this process's account and not be writable by group or others.
bool TrustedEntry(const struct stat& st) {
  return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Copies one regular file without following links, up to the size limit.
bool CopyFile(const std::string& from, const std::string& to, bool trustedOnly, int* error) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) {
    *error = errno;
    return false;
  }
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || (trustedOnly && !TrustedEntry(st)) ||
      static_cast<uint64_t>(st.st_size) > kMaxDatabaseFileBytes) {
    *error = EPERM;
    ::close(in);
    return false;
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    *error = errno;
    ::close(in);
    return false;
  }
  bool ok = true;
  if (int e = plat::CopyDescriptor(in, out); e != 0) {
    *error = e;
    ok = false;
  }
  if (ok && ::fsync(out) != 0) *error = errno, ok = false;
  ::close(in);
  if (::close(out) != 0 && ok) *error = errno, ok = false;
  return ok;
}

// The regular files of a folder.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) names.push_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

void RemoveTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

bool Contains(const std::vector<std::string>& list, const std::string& name) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& n) { return strcasecmp(n.c_str(), name.c_str()) == 0; });
}

// What one validation reported.
struct Collected {
  int32_t engineId = 0;
  std::vector<std::string> added, deletable;
  bool refused = false;
};

void OnFile(void* module, uint32_t* accumulator, const char* fileName, uint16_t status, uint32_t packedDate) {
  auto* c = static_cast<Collected*>(module);
  const std::string name = fileName != nullptr ? fileName : "";
  if (status == kDbFileNew || status == kDbFileUpdated || status == kDbFileDelete) {
    if (!AcceptableDatabaseName(c->engineId, name)) {
      NVTRACE(kModule, TRACE_ERROR, 1, "File %s is invalid\n", name.c_str());
      noqueue::report_event(alerts::kDatabaseBad, name.c_str());
      c->refused = true;
      return;
    }
  }
  if (status == kDbFileNew || status == kDbFileUpdated) {
    if (accumulator != nullptr) *accumulator = std::max(*accumulator, packedDate);
    c->added.insert(c->added.begin(), name);
    NVTRACE(kModule, TRACE_INFO, 3, "'%s' was added to validated DbList\n", name.c_str());
  } else if (status == kDbFileDelete) {
    NVTRACE(kModule, TRACE_INFO, 3, "NVAV_DB_DELETE\n");
    c->deletable.insert(c->deletable.begin(), name);
    NVTRACE(kModule, TRACE_INFO, 3, "'%s' was added to DeletableDbList\n", name.c_str());
  } else if (status == kDbFileMissing) {
    NVTRACE(kModule, TRACE_ERROR, 1, "File %s is missing\n", name.c_str());
    noqueue::report_event(alerts::kDatabaseMissing, name.c_str());
    c->refused = true;
  } else if (status >= kDbFileInvalidFirst && status <= kDbFileInvalidLast) {
    NVTRACE(kModule, TRACE_ERROR, 1, "File %s is invalid\n", name.c_str());
    noqueue::report_event(alerts::kDatabaseBad, name.c_str());
    c->refused = true;
  } else {
    NVTRACE(kModule, TRACE_WARNING, 1, "WARNING !!! Unknown value of the DB-status message (%d)\n", status);
  }
}

// Has the engine read a folder; true when it accepts every file.
bool EngineValidates(FScanModule& m, const std::string& dir, Collected& c, uint32_t* date) {
  c.engineId = m.engineId();
  EMX_VALIDATION_BLOCK block{&OnFile, &c, date};
  EMX_VALIDATION_CONTEXT context{&block, EMX_CONTEXT_VALIDATE};
  NVTRACE(kModule, TRACE_INFO, 3, "Engine: \"%s\" (%u)\n", m.displayName().c_str(), static_cast<unsigned>(m.engineId()));
  NVTRACE(kModule, TRACE_INFO, 3, "Database update path: '%s'\n", dir.c_str());
  if (m.emxValidateDatabases(dir.c_str(), &context) == 0) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Scanner could not validate databases...\n");
    return false;
  }
  return !c.refused;
}

}  // namespace

bool ParseDbuRequest(const uint8_t* data, size_t size, DbuRequest& out) {
  if (data == nullptr || size > kMaxDbuRequestBytes) return false;
  plat::ByteReader r(data, size);
  r.u16le();
  out.type = r.u32le();
  r.u32le();
  uint16_t len = r.u16le();
  const uint8_t* path = r.take(len);
  if (!r.ok() || len == 0 || path[len - 1] != 0) return false;
  out.directory.assign(reinterpret_cast<const char*>(path), strnlen(reinterpret_cast<const char*>(path), len));
  return !out.directory.empty() && out.directory.size() + 1 == len;
}

std::vector<uint8_t> EncodeRegister(uint32_t type, const std::string& path) {
  plat::ByteWriter w;
  w.u16le(static_cast<uint16_t>(13 + path.size()));
  w.u32le(type);
  w.u32le(0);
  w.u16le(static_cast<uint16_t>(path.size() + 1));
  w.raw(path);
  w.u8(0);
  return w.take();
}

std::vector<uint8_t> EncodeValidateStatus(uint32_t type, bool valid, const std::vector<std::string>* names) {
  std::string list;
  if (names != nullptr) {
    for (const std::string& n : *names) {
      NVTRACE(kModule, TRACE_INFO, 5, "Name: %s, length: %d\n", n.c_str(), static_cast<int>(n.size()));
      list += n;
      list += '\0';
    }
    list += "header.ini";
    list += '\0';
    list += '\0';
  } else {
    list.assign(2, '\0');
  }
  plat::ByteWriter w;
  w.u16le(static_cast<uint16_t>(names != nullptr ? 14 + list.size() - 1 : 16));
  w.u32le(type);
  w.u32le(valid ? 1 : 0);
  w.u32le(static_cast<uint32_t>(names != nullptr ? list.size() : 2));
  w.raw(list);
  return w.take();
}

std::vector<uint8_t> EncodeUpdateStatus(uint32_t type, bool updated) {
  plat::ByteWriter w;
  w.u16le(10);
  w.u32le(type);
  w.u32le(updated ? 1 : 0);
  return w.take();
}

bool AcceptableDatabaseName(int32_t engineId, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  if (name.find_first_of("/\\:") != std::string::npos || name.find("..") != std::string::npos) return false;
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size()) return false;
  const std::string ext = name.substr(dot + 1);
  const std::string kinds = std::string(" ") + KindsOf(engineId) + " ";
  std::string lower = ext;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return kinds.find(" " + lower + " ") != std::string::npos;
}

std::string DatabaseSetVersion(const std::vector<FScanModule*>& engines) {
  std::array<uint64_t, 3> greatest{};
  for (const FScanModule* m : engines) {
    if (m->emxVersion() < EMX_VERSION_1_18) continue;
    const EMX_MODULE_INFO info = m->moduleInfo();
    greatest =
        std::max(greatest, std::array<uint64_t, 3>{info.wDbVersionMajor, info.wDbVersionMinor, info.dwDbVersionBuild});
  }
  if (greatest == std::array<uint64_t, 3>{}) return {};
  const std::string version =
      std::to_string(greatest[0]) + "." + std::to_string(greatest[1]) + "." + std::to_string(greatest[2]);
  NVTRACE(kModule, TRACE_INFO, 3, "Dbupdate version='%s'\n", version.c_str());
  return version;
}

std::string EngineDatabaseDirectory(const std::string& modulePath, int32_t engineId) {
  return scanfw::DatabaseDirectory(std::filesystem::path(modulePath).parent_path().string(), static_cast<uint32_t>(engineId));
}

DatabaseUpdates::DatabaseUpdates(UpdateHooks hooks) : m_hooks(std::move(hooks)) {}

DatabaseUpdates::~DatabaseUpdates() { stop(); }

bool DatabaseUpdates::start() {
  if (!m_thread.joinable()) {
    m_stop = false;
    m_thread = std::thread([this] { run(); });
  }
  uint32_t rc = registerAll();
  if (rc == 0x012C0000) return true;
  if (rc == NVMA_E_RECIPIENT_NOT_REGISTERED) {
    NVTRACE(kModule, TRACE_WARNING, 1, "Error: The DBUH has not been registered with VCH yet\n");
    return true;
  }
  NVTRACE(kModule, TRACE_ERROR, 1, "Couldn't initialize a database update session\n");
  return false;
}

void DatabaseUpdates::stop() {
  if (!m_thread.joinable()) return;
  NVMASTATUS st = send(kMsgDbuUnregisterTypes, {});
  if (st != 0x012C0000) {
    NVTRACE(kModule, TRACE_WARNING, 1, "Couldn't send unregistration message to the DBUH.Error: 0x%lX\n",
            static_cast<unsigned long>(st));
    if (st != NVMA_E_RECIPIENT_NOT_REGISTERED) noqueue::report_event(alerts::kDbuhUnreachable);
  }
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_stop = true;
  }
  m_wake.notify_all();
  m_thread.join();
}

NVMASTATUS DatabaseUpdates::send(uint32_t id, const std::vector<uint8_t>& data) {
  ZbPolicyVar handler = nullptr;
  if (ZbpCreatePolicyOID(oid::kDatabaseUpdateHandler, &handler) != 0) return kDbuQueueFailed;
  HNVMAMSG msg = nullptr;
  NVMASTATUS st = NVMACreateMessage(id, &msg);
  if (msg != nullptr) {
    if (!data.empty()) NVMASetMessageData(msg, data.data(), static_cast<uint32_t>(data.size()));
    st = NVMASendMessage(m_hooks.module, handler, msg, kDbuTimeoutMs);
    NVMADeleteMessage(msg);
  }
  ZbpClose(handler);
  return st;
}

uint32_t DatabaseUpdates::registerAll() {
  uint32_t rc = 0x012C0000;
  for (uint32_t type : {kDbTypeTervel, kDbTypeDuovex, kDbTypeSpam}) {
    std::vector<FScanModule*> m = modulesOf(type);
    if (m.empty()) continue;
    std::string path = std::filesystem::path(m[0]->path()).parent_path().string();
    NVTRACE(kModule, TRACE_INFO, 3, "dbtype=%lu, inuse_path='%s'\n", static_cast<unsigned long>(type), path.c_str());
    NVTRACE(kModule, TRACE_INFO, 3, "Sending registration request to the DBUH...\n");
    rc = send(kMsgDbuRegisterType, EncodeRegister(type, path));
    if (rc != 0x012C0000) {
      NVTRACE(kModule, TRACE_WARNING, 1, "Failed to register with DBUH. Error: 0x%lX\n", static_cast<unsigned long>(rc));
      if (rc != NVMA_E_RECIPIENT_NOT_REGISTERED) noqueue::report_event(alerts::kDbuhUnreachable);
      return rc;
    }
    NVTRACE(kModule, TRACE_INFO, 3, "The daemon is succesfully registered to the DBUH\n");
  }
  return rc;
}

NVMASTATUS DatabaseUpdates::queue(HNVMAMSG msg, bool validate) {
  NVTRACE(kModule, TRACE_INFO, 3, validate ? "OnDbuValidate()\n" : "OnDbuUpdate()\n");
  const void* data = nullptr;
  uint32_t size = 0;
  NVMAGetMessageDataBuffer(msg, &data, &size);
  Job job;
  job.validate = validate;
  if (!ParseDbuRequest(static_cast<const uint8_t*>(data), size, job.request)) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Failed get message data. Error: 0x%lX\n", static_cast<unsigned long>(kDbuQueueFailed));
    return kDbuQueueFailed;
  }
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_stop || !m_thread.joinable() || m_jobs.size() >= kMaxDbuJobs) {
      NVTRACE(kModule, TRACE_ERROR, 1, "Failed to place a new dbu job\n");
      return kDbuQueueFailed;
    }
    m_jobs.push_back(std::move(job));
  }
  m_wake.notify_one();
  return 0x04000000;
}

void DatabaseUpdates::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> g(m_lock);
      m_wake.wait(g, [this] { return m_stop || !m_jobs.empty(); });
      if (m_stop) return;
      job = std::move(m_jobs.front());
      m_jobs.pop_front();
    }
    NVTRACE(kModule, TRACE_INFO, 3, "**** Enter dbu_process_thread ****\n");
    if (job.validate)
      validate(job.request);
    else
      update(job.request);
    NVTRACE(kModule, TRACE_INFO, 3, "**** Leaving dbu_process_thread ****\n");
  }
}

std::vector<FScanModule*> DatabaseUpdates::modulesOf(uint32_t type) {
  std::vector<FScanModule*> out;
  if (type == kDbTypeSpam) {
    if (FScanModule* s = m_hooks.spamScanner ? m_hooks.spamScanner() : nullptr) out.push_back(s);
    return out;
  }
  std::vector<FScanModule*> all = m_hooks.engines ? m_hooks.engines() : std::vector<FScanModule*>{};
  for (FScanModule* m : all) {
    if (type == kDbTypeAntivirus || (type == kDbTypeTervel && m->engineId() == kEngineIdTervel) ||
        (type == kDbTypeDuovex && m->engineId() == kEngineIdDuovex))
      out.push_back(m);
  }
  return out;
}

bool DatabaseUpdates::validateModule(FScanModule& m, const std::string& dir, Lists& lists) {
  lists = Lists{};
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !TrustedEntry(st)) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Update folder '%s' is missing or not the server's own\n", dir.c_str());
    return false;
  }
  Collected c;
  uint32_t date = 0;
  if (!EngineValidates(m, dir, c, &date)) return false;
  lists.added = std::move(c.added);
  lists.deletable = std::move(c.deletable);
  if (date != 0 && m_hooks.databaseDated) m_hooks.databaseDated(m.engineId(), date);
  return true;
}

bool DatabaseUpdates::validate(const DbuRequest& r) {
  std::vector<FScanModule*> modules = modulesOf(r.type);
  bool valid = false;
  std::vector<std::string> names;
  for (FScanModule* m : modules) {
    NVTRACE(kModule, TRACE_INFO, 3, "Scanner '%s' validates databases...\n", m->displayName().c_str());
    Lists& lists = m_lists[m->engineId()];
    if (validateModule(*m, r.directory, lists)) {
      valid = true;
      names.insert(names.end(), lists.added.begin(), lists.added.end());
    } else {
      lists = Lists{};
    }
  }
  if (modules.empty()) NVTRACE(kModule, TRACE_ERROR, 1, "Couldn't find the scanner for dbtype: %lu\n", static_cast<unsigned long>(r.type));
  // A type-1 set is valid when one engine took it; a single engine's when it did.
  const bool listed = r.type == kDbTypeAntivirus && valid && !names.empty();
  NVMASTATUS st = send(kMsgDbuValidateStatus, EncodeValidateStatus(r.type, valid, listed ? &names : nullptr));
  if (!Delivered(st))
    NVTRACE(kModule, TRACE_WARNING, 1, "Failed send DBUH_VALIDATE_STATUS_INFO. Error: 0x%lX\n", static_cast<unsigned long>(st));
  return valid;
}

bool DatabaseUpdates::updateModule(FScanModule& m, const std::string& dir, Lists& lists, std::string& copied) {
  const std::string inUse = EngineDatabaseDirectory(m.path(), m.engineId());
  std::string live = inUse;
  if (!live.empty() && live.back() == '/') live.pop_back();
  const std::string staging = live + ".staging";
  const std::string from = Slash(dir);
  RemoveTree(staging);
  if (::mkdir(staging.c_str(), 0755) != 0) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Failed to create %s due to error %d\n", staging.c_str(), errno);
    return false;
  }
  // The new set: the set in use without its obsolete files, then the new ones.
  int error = 0;
  for (const std::string& name : FilesIn(inUse)) {
    if (Contains(lists.deletable, name) || Contains(lists.added, name)) continue;
    if (!CopyFile(inUse + name, staging + "/" + name, false, &error)) {
      noqueue::report_event(alerts::kFileWriteFailed, (staging + "/" + name).c_str(), std::strerror(error));
      RemoveTree(staging);
      return false;
    }
  }
  std::vector<std::string> names;
  for (const std::string& name : lists.added) {
    NVTRACE(kModule, TRACE_INFO, 3, "Coping %s to %s\n", (from + name).c_str(), (staging + "/" + name).c_str());
    if (!CopyFile(from + name, staging + "/" + name, true, &error)) {
      NVTRACE(kModule, TRACE_ERROR, 1, "Failed to copy, Error: %s\n", std::strerror(error));
      noqueue::report_event(alerts::kFileWriteFailed, (inUse + name).c_str(), std::strerror(error));
      RemoveTree(staging);
      return false;
    }
    names.push_back(name);
  }
  // The engine reads the new set where it stands before it goes live.
  Collected check;
  uint32_t date = 0;
  if (!EngineValidates(m, staging + "/", check, &date)) {
    NVTRACE(kModule, TRACE_ERROR, 1, "The staged database set of '%s' was refused\n", m.displayName().c_str());
    RemoveTree(staging);
    return false;
  }
  m.emxAutoReloadOff();
  // One step from the old set to the new: the two folders change places.
  bool exchanged = ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, live.c_str(), RENAME_EXCHANGE) == 0;
  if (!exchanged && errno == ENOENT) exchanged = ::rename(staging.c_str(), live.c_str()) == 0;
  if (!exchanged) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Cannot switch to the new database set: %d\n", errno);
    m.emxAutoReloadOn();
    RemoveTree(staging);
    return false;
  }
  NVTRACE(kModule, TRACE_INFO, 3, "New database files have been succesfully copied\n");
  NVTRACE(kModule, TRACE_INFO, 3, "Intruct the scanner to reload databases...\n");
  bool reloaded = m.emxReloadDatabases() != 0 && m.getReportedScanningStatus(true);
  if (!reloaded) {
    // Back to the previous set, which the engine loads again.
    NVTRACE(kModule, TRACE_ERROR, 1, "'%s' did not take the new databases: back to the previous set\n",
            m.displayName().c_str());
    ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, live.c_str(), RENAME_EXCHANGE);
    m.emxReloadDatabases();
    m.getReportedScanningStatus(true);
    std::string refused = m.displayName() + ": " + dir;
    noqueue::report_event(alerts::kDatabaseBad, refused.c_str());
  }
  m.emxAutoReloadOn();
  RemoveTree(staging);  // the set that is not in use
  if (!reloaded) return false;
  m.getModuleInfo(true);
  for (size_t i = lists.deletable.size(); i-- > 0;)
    NVTRACE(kModule, TRACE_INFO, 3, " Delete db file: '%s' Succeeded.\n", lists.deletable[i].c_str());
  for (const std::string& n : names) copied += (copied.empty() ? "" : ", ") + n;
  return true;
}

bool DatabaseUpdates::update(const DbuRequest& r) {
  std::vector<FScanModule*> modules = modulesOf(r.type);
  if (modules.empty())
    NVTRACE(kModule, TRACE_ERROR, 1, "Couldn't find the 'scanner'/'update' for dbtype: %lu\n", static_cast<unsigned long>(r.type));
  bool ok = false, failed = false;
  std::string copied;
  for (FScanModule* m : modules) {
    Lists& lists = m_lists[m->engineId()];
    if (lists.added.empty() && lists.deletable.empty()) continue;  // nothing validated for it
    NVTRACE(kModule, TRACE_INFO, 3, "Scanner '%s' updates its databases...\n", m->displayName().c_str());
    if (updateModule(*m, r.directory, lists, copied)) {
      ok = true;
      if (r.type == kDbTypeSpam) {
        if (m_hooks.spamUpdated) m_hooks.spamUpdated();
      } else if (m_hooks.engineUpdated) {
        m_hooks.engineUpdated(*m);
      }
    } else {
      failed = true;
      NVTRACE(kModule, TRACE_ERROR, 1, "Unable to update database files\n");
    }
    lists = Lists{};
  }
  const bool result = ok && (r.type == kDbTypeAntivirus || !failed);
  if (result) {
    if (!copied.empty()) noqueue::report_event(alerts::kDatabaseUpdated, copied.c_str());
    if (r.type == kDbTypeAntivirus && m_hooks.antivirusSetUpdated)
      m_hooks.antivirusSetUpdated(DatabaseSetVersion(modules));
    NVTRACE(kModule, TRACE_INFO, 3, "Notify connected clients about dbupdate...\n");
    if (m_hooks.notifyClients) m_hooks.notifyClients();
  } else {
    NVTRACE(kModule, TRACE_INFO, 3, "No one file was updated\n");
  }
  NVMASTATUS st = send(kMsgDbuUpdateStatus, EncodeUpdateStatus(r.type, result));
  if (!Delivered(st)) {
    NVTRACE(kModule, TRACE_WARNING, 1, "Failed send DBUHM_UPDATE_STATUS. Error: 0x%lX\n", static_cast<unsigned long>(st));
    if (r.type == kDbTypeAntivirus && st != NVMA_E_RECIPIENT_NOT_REGISTERED) noqueue::report_event(alerts::kDbuhUnreachable);
  }
  return result;
}

}  // namespace nvavsd
