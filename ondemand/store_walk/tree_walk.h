#pragma once
// The walk of one mailbox or public folder through the store's query layer
// (standins/exchange/store/ado.h), newest first, with the incremental scan
// mark kScanMarkProperty on each folder.
//
// ProcessTreeADO lists a folder's visible children (DAV:ishidden = false)
// sorted by DAV:getlastmodified descending and hands each to the callback:
// items, and folders (into which it descends when recursive). With
// newFilesOnly it hands over no item from the first one not newer than the
// folder's mark on, but still descends into every subfolder, which is
// walked against its own mark.
// A folder's new mark is the newest modification time among its rows; it
// is kept pending in `marks` (when given) for the caller to write once the
// items handed over have all been scanned, or written at once without
// `marks`; never for a walk that was stopped or failed. The callback's
// answers: success, handed over; kScanServerUnreachable, the whole walk
// ends with it and no enclosing folder gets a mark; any other failure, the
// item is skipped. Progress: the counter grows by the larger of the
// folder's visible count and the items handed over.
//
// Folder URLs enter the query text only in canonical form
// (CanonicalStoreUrl); one that does not parse is skipped with a trace.
//
// Threads: a walk runs on one manual scanner thread with its entry's
// connection; the callback may block; the progress callback must be
// thread-safe.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/kobj/kobj.h"
#include "standins/exchange/store/ado.h"

namespace velmoran::ods {

constexpr const char kScanMarkProperty[] = "urn:schemas:mailheader:x-nvavods-id";

struct TreeWalkItem {
  uint32_t EntryIndex = 0;
  plat::Handle StopEvent = nullptr;
  uint32_t ExamineType = 0;
  const void* EntrySettings = nullptr;
  exchange::ado::Connection* Connection = nullptr;
  void* Scanner = nullptr;
  // Adds to the progress counter (may be null).
  std::function<void(uint32_t)> ProcessedCounter;
  bool IsFolder = false;
  std::string Name;
  std::string Url;
};

using TreeWalkCallback = std::function<HRESULT(const TreeWalkItem& item)>;

// A folder's new mark waiting for its items to be scanned.
struct PendingMark {
  std::string folderUrl;
  double mark = 0.0;
};

struct WalkOptions {
  bool recursive = false;
  bool includeItems = true;
  bool odScanner = true;
  bool newFilesOnly = false;
  // The global stop event, tested with the walk's own (may be null).
  plat::Handle globalStop = nullptr;
  // Null: marks are written at once.
  std::vector<PendingMark>* marks = nullptr;
};

HRESULT ProcessTreeADO(const std::string& folderUrl, const TreeWalkCallback& callback, const TreeWalkItem& walk,
                       const WalkOptions& options);

// The query text of a folder's listing: the four fields, a shallow
// traversal of the canonical URL (its apostrophes doubled inside the
// quoted scope), the hidden filter and, without items, only subfolders.
// False when the URL does not parse.
bool BuildWalkQuery(const std::string& folderUrl, bool includeItems, std::string& query);

// A folder's mark (0.0 when it has none or it cannot be read), its text
// for traces, and its visible count.
double GetOdsScanIdHeader(exchange::ado::Connection* connection, const std::string& folderUrl,
                          std::string* text = nullptr, int32_t* visibleCount = nullptr);
// Writes a folder's mark (appended as a double when missing); false when
// it could not be written.
bool SetOdsScanIdHeader(exchange::ado::Connection* connection, const std::string& folderUrl, double mark);
// Writes the pending marks on a new connection; false when one failed.
bool WritePendingMarks(const std::vector<PendingMark>& marks);

// How much a folder's walk adds to the progress: the larger of its visible
// count and the items handed over.
uint32_t ProgressOfFolder(int32_t visibleCount, uint32_t handedOver);

}  // namespace velmoran::ods
