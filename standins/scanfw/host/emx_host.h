#pragma once
// A small EMX host for tests and benchmarks: loads an engine module by absolute path,
// resolves its entry points (falling back to the "_" names), gives it a file
// table over in-memory objects and records the events it raises.
//
// The file table and callback are plain C functions, so the host keeps its
// state in one process-wide object; one EmxHost at a time.
#include <dlfcn.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "standins/scanfw/emx.h"

namespace scanfw::test {

struct RecordedEvent {
  uint16_t event = 0;
  uint16_t code = 0;
  uint32_t flags = 0;
  std::string text;
  bool hasText = false;
  void* context = nullptr;
};

struct ValidatedFile {
  std::string name;
  uint16_t status = 0;
  uint32_t date = 0;
};

// The host's file table over its in-memory objects, without and with the
// memory view (slot 15) that lets a module scan an object in place.
extern const EMX_FILE_TABLE kMemoryFiles;
extern const EMX_FILE_TABLE kMemoryFilesWithView;

class EmxHost {
 public:
  struct Entry {
    PFN_EMX_GetModuleInformation getModuleInformation = nullptr;
    PFN_EMX_Initialize initialize = nullptr;
    PFN_EMX_Uninitialize uninitialize = nullptr;
    PFN_EMX_ScanFile scanFile = nullptr;
    PFN_EMX_ScanFileEx scanFileEx = nullptr;
    PFN_EMX_ReportScanningStatus reportScanningStatus = nullptr;
    PFN_EMX_CustomSettings customSettings = nullptr;
    PFN_EMX_ValidateDatabases validateDatabases = nullptr;
    PFN_EMX_ReloadDatabases reloadDatabases = nullptr;
    PFN_EMX_AutoReloadOff autoReloadOff = nullptr;
    PFN_EMX_AutoReloadOn autoReloadOn = nullptr;
    PFN_NVE_CheckFileInWhiteList checkFileInWhiteList = nullptr;
    PFN_EMX_SetScratchDirectory setScratchDirectory = nullptr;
  };

  EmxHost();
  ~EmxHost();
  EmxHost(const EmxHost&) = delete;
  EmxHost& operator=(const EmxHost&) = delete;

  // dlopen by absolute path and resolve the entry points. False when the
  // library does not load; missing entry points stay null.
  bool Load(const std::string& path);
  void Unload();
  const Entry& entry() const { return m_entry; }
  // Names of required entry points the module lacks (both spellings).
  std::vector<std::string> MissingRequired() const;
  // Whether the module exports `name` exactly (no "_" fallback).
  bool ExportsExactly(const char* name) const;

  // EMX_GetModuleInformation with the host's file table and callback; the
  // record's size is set for the version first.
  int32_t GetInfo(uint32_t version, EMX_MODULE_INFO* info);
  // Probes 1.18, 1.17, 1.12, 1.11, 1.10 in that order; 0 when none answers.
  uint32_t ProbeVersion(EMX_MODULE_INFO* info);
  // The table the next GetInfo hands over: with the memory view or without
  // (the default).
  void OfferMemoryView(bool offer) { m_offerView = offer; }

  // In-memory objects, addressed by name through the file table.
  void PutObject(const std::string& name, std::string content);
  std::string Object(const std::string& name) const;
  size_t OpenHandles() const;

  // Scans an object with a request context; events land in events().
  int32_t Scan(const std::string& name, uint16_t cleaning = 0);
  int32_t ScanEx(const std::string& name, uint16_t cleaning = 0, const char* settings = nullptr);
  int32_t Validate(const char* directory);
  // Scans `content` from `threads` threads, `rounds` times each, while
  // `meanwhile` runs on the calling thread; the number of scans that
  // succeeded. Each thread has an object of its own.
  int ScanFromThreads(const std::string& content, int threads, int rounds, const std::function<void()>& meanwhile);

  const std::vector<RecordedEvent>& events() const;
  std::vector<RecordedEvent> EventsOf(uint16_t event) const;
  const std::vector<ValidatedFile>& validated() const;
  void ClearEvents();

  // Events 2 and 8 (inner objects) answered "go on" instead of "stop".
  void GoOnUnpacking(bool on);
  // Event 4 answers: "go on" for the first `goOn` questions, then "stop".
  void StopAfterQueries(int goOn);
  int Queries() const;
  // Makes reads of the file table fail.
  void FailReads(bool fail);
  // Makes opens of the file table fail.
  void FailOpens(bool fail);
  // Makes the table's size call answer `size` (negative: the real size).
  void FakeSize(int64_t size);

  EMX_REQUEST_CONTEXT* context() { return &m_context; }

 private:
  void* m_lib = nullptr;
  bool m_offerView = false;
  Entry m_entry;
  EMX_REQUEST_CONTEXT m_context{};
};

}  // namespace scanfw::test
