#pragma once
// Engine database updates driven by the agent's database update handler
// (module oid::kDatabaseUpdateHandler): the server registers its database types,
// then answers validate and update requests one at a time on a job thread
// of its own.
//
// Messages (little-endian, no padding):
//   register 0x212C0001      u16 size (13 + path chars), u32 type, u32 0,
//                            u16 path length with its NUL, path, NUL
//   unregister 0x212C0002    no data
//   validate 0x212C0003 /    u16 size, u32 type, u32 (not read), u16 path
//   update 0x212C0005        length with its NUL, update directory, NUL
//   validate status 0x212C0004  u16 14 + list bytes, u32 type, u32 result,
//                            u32 list bytes + 1, names each NUL-ended,
//                            "header.ini" NUL, NUL (no list: 16, 2, NUL NUL)
//   update status 0x212C0006 u16 10, u32 type, u32 result
// Types: 1 every anti-virus engine, 2 spam scanner, 6 Tervel, 7 Duovex.
//
// An update is staged and verified: each engine's databases live in
// <program dir>/databases/<engine id>/; the new set (the set in use, minus
// the files validation found obsolete, plus the validated new files) is
// built in a staging folder beside it, validated there by the engine, then
// exchanged with the set in use in one rename. The previous set stays until
// the engine has reloaded the new one and reports scanning; otherwise the
// exchange is undone, the engine reloads the previous set and alert 301
// names the refused update. Names with separators or "..", and files of
// kinds the engine does not read, are refused; update folders and files
// must belong to root or the server's account and not be writable by others.
//
// Threads: the agent pump queues (queue), the one job thread works; stop()
// joins it before the object goes. Lock order: the queue lock only, never
// held while a job runs.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "standins/agent/nvma.h"

namespace nvavsd {

class FScanModule;

constexpr uint32_t kDbTypeAntivirus = 1;
constexpr uint32_t kDbTypeSpam = 2;
constexpr uint32_t kDbTypeTervel = 6;
constexpr uint32_t kDbTypeDuovex = 7;
constexpr uint32_t kMsgDbuRegisterType = 0x212C0001;
constexpr uint32_t kMsgDbuUnregisterTypes = 0x212C0002;
constexpr uint32_t kMsgDbuValidateStatus = 0x212C0004;
constexpr uint32_t kMsgDbuUpdateStatus = 0x212C0006;
constexpr uint32_t kDbuQueueFailed = 0x812C0003;
constexpr uint32_t kDbuTimeoutMs = 10000;
constexpr uint64_t kMaxDatabaseFileBytes = 1ull << 30;
constexpr size_t kMaxDbuRequestBytes = 4096;
constexpr size_t kMaxDbuJobs = 16;  // queued requests; more are refused

struct DbuRequest {
  uint32_t type = 0;
  std::string directory;
};
// Reads a validate or update request; false when it is malformed.
bool ParseDbuRequest(const uint8_t* data, size_t size, DbuRequest& out);
std::vector<uint8_t> EncodeRegister(uint32_t type, const std::string& path);
std::vector<uint8_t> EncodeValidateStatus(uint32_t type, bool valid, const std::vector<std::string>* names);
std::vector<uint8_t> EncodeUpdateStatus(uint32_t type, bool updated);

// A file name from an update set that may stand in an engine's database
// folder: no separators, not "." or "..", and of a kind that engine reads.
bool AcceptableDatabaseName(int32_t engineId, const std::string& name);

// The database folder of an engine whose module is `modulePath`.
std::string EngineDatabaseDirectory(const std::string& modulePath, int32_t engineId);

// The database set version: the greatest database version (compared number
// by number) that the anti-virus engines report in their module
// information (EMX 1.18 on), "major.minor.build"; empty when none reports
// one.
std::string DatabaseSetVersion(const std::vector<FScanModule*>& engines);

struct UpdateHooks {
  HNVMAMODULE module = nullptr;                       // the server's registration
  std::function<std::vector<FScanModule*>()> engines;  // loaded anti-virus engines
  std::function<FScanModule*()> spamScanner;
  std::function<void()> notifyClients;
  // A validation an engine passed reported files of this packed date (the
  // newest): the engine's pending database date.
  std::function<void(int32_t engineId, uint32_t packedDate)> databaseDated;
  // After an anti-virus engine took a new set: statistics (last update,
  // versions).
  std::function<void(FScanModule& engine)> engineUpdated;
  // After the spam scanner took a new set: the spam database update time.
  std::function<void()> spamUpdated;
  // After a type-1 update: the database set version (DatabaseSetVersion),
  // and the databases' age checked at once.
  std::function<void(const std::string& setVersion)> antivirusSetUpdated;
};

class DatabaseUpdates {
 public:
  explicit DatabaseUpdates(UpdateHooks hooks);
  ~DatabaseUpdates();
  DatabaseUpdates(const DatabaseUpdates&) = delete;
  DatabaseUpdates& operator=(const DatabaseUpdates&) = delete;

  // Starts the job thread and registers every type; false when the thread
  // cannot start or a registration was refused.
  bool start();
  // Unregisters, ends the job thread and joins it.
  void stop();
  // Registers each type with the update handler; its last result.
  uint32_t registerAll();
  // From the agent pump: copies the request and queues the job.
  NVMASTATUS queue(HNVMAMSG msg, bool validate);
  // Runs one job now (tests and the job thread).
  bool validate(const DbuRequest& r);
  bool update(const DbuRequest& r);

 private:
  struct Lists {
    std::vector<std::string> added;      // validated new files, newest first
    std::vector<std::string> deletable;  // obsolete in the new set
  };
  struct Job {
    bool validate = false;
    DbuRequest request;
  };
  void run();
  NVMASTATUS send(uint32_t id, const std::vector<uint8_t>& data);
  std::vector<FScanModule*> modulesOf(uint32_t type);
  bool validateModule(FScanModule& m, const std::string& dir, Lists& lists);
  bool updateModule(FScanModule& m, const std::string& dir, Lists& lists, std::string& copied);

  UpdateHooks m_hooks;
  std::map<int32_t, Lists> m_lists;  // job thread only
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<Job> m_jobs;
  bool m_stop = false;
  std::thread m_thread;
};

}  // namespace nvavsd
