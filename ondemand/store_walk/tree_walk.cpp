#include "ondemand/store_walk/tree_walk.h"

#include <algorithm>

#include "foundation/crash/crash_handler.h"
#include "foundation/trace/trace.h"
#include "ondemand/store_walk/pool_threads.h"
#include "ondemand/store_walk/selection.h"

namespace velmoran::ods {

namespace ado = exchange::ado;

namespace {

constexpr const char kHref[] = "DAV:href";
constexpr const char kDisplayName[] = "DAV:displayname";
constexpr const char kIsCollection[] = "DAV:iscollection";
constexpr const char kLastModified[] = "DAV:getlastmodified";
constexpr const char kIsHidden[] = "DAV:ishidden";
constexpr const char kVisibleCount[] = "DAV:visiblecount";
constexpr const char kSortNewestFirst[] = "DAV:getlastmodified DESC";

bool TreeWalkIsStopped(plat::Handle event) {
  return event == nullptr || plat::WaitForSingle(event, 0) == WAIT_OBJECT_0;
}

bool WalkStopped(const TreeWalkItem& walk, const WalkOptions& options) {
  return TreeWalkIsStopped(walk.StopEvent) || (options.globalStop != nullptr && TreeWalkIsStopped(options.globalStop));
}

// One row's four values; false (traced) when one is missing.
struct Row {
  std::string url, name, modifiedText;
  bool isFolder = false;
  double modified = 0.0;
};

bool ReadRow(const ado::Fields& fields, Row& row) {
  ado::Field href, name, collection, modified;
  const std::pair<const char*, ado::Field*> wanted[] = {
      {kHref, &href}, {kDisplayName, &name}, {kIsCollection, &collection}, {kLastModified, &modified}};
  for (const auto& [field, out] : wanted) {
    const HRESULT hr = fields.get_Item(field, *out);
    if (FAILED(hr)) {
      NVTRACE("", TRACE_WARNING, 1, "Flds->get_Item(%s) Failed : 0x%08X\n", field, static_cast<unsigned>(hr));
      return false;
    }
  }
  if (!href.value.ToText(row.url) || !name.value.ToText(row.name)) return false;
  row.isFolder = collection.value.Bool() != nullptr && *collection.value.Bool();
  // A folder row has no modification time of its own here.
  if (!modified.value.ToDouble(row.modified)) row.modified = 0.0;
  modified.value.ToText(row.modifiedText);
  NVTRACE("", TRACE_INFO, 5, "Item Url: %s\n", row.url.c_str());
  NVTRACE("", TRACE_INFO, 5, "Item Name: %s\n", row.name.c_str());
  NVTRACE("", TRACE_INFO, 5, "Is folder? %s\n", row.isFolder ? "TRUE" : "FALSE");
  NVTRACE("", TRACE_INFO, 5, "LastModified: '%s'\n", row.modifiedText.c_str());
  return true;
}

}  // namespace

uint32_t ProgressOfFolder(int32_t visibleCount, uint32_t handedOver) {
  return std::max(visibleCount > 0 ? static_cast<uint32_t>(visibleCount) : 0u, handedOver);
}

bool BuildWalkQuery(const std::string& folderUrl, bool includeItems, std::string& query) {
  std::string quoted;
  if (!ScopeUrlText(folderUrl, quoted)) return false;
  query = std::string("select \"") + kHref + "\", \"" + kDisplayName + "\", \"" + kIsCollection + "\", \"" +
          kLastModified + "\" from scope ('shallow traversal of \"" + quoted + "\"') WHERE \"" + kIsHidden +
          "\" = false";
  if (!includeItems) query += std::string(" AND \"") + kIsCollection + "\" = true";
  return true;
}

double GetOdsScanIdHeader(ado::Connection* connection, const std::string& folderUrl, std::string* text,
                          int32_t* visibleCount) {
  if (text != nullptr) text->clear();
  if (visibleCount != nullptr) *visibleCount = 0;
  ado::Record record;
  if (connection == nullptr ||
      FAILED(record.Open(folderUrl, connection, ado::adModeRead, ado::adFailIfNotExists, ado::adOpenSource, "", "")))
    return 0.0;
  ado::Fields fields;
  if (FAILED(record.get_Fields(fields))) return 0.0;
  ado::Field field;
  if (visibleCount != nullptr && SUCCEEDED(fields.get_Item(kVisibleCount, field))) {
    double count = 0;
    if (field.value.ToDouble(count) && count > 0 && count < 2147483647.0) *visibleCount = static_cast<int32_t>(count);
  }
  double mark = 0.0;
  if (FAILED(fields.get_Item(kScanMarkProperty, field)) || !field.value.ToDouble(mark)) return 0.0;
  if (text != nullptr) exchange::Variant::FromDate(mark).ToText(*text);
  return mark;
}

bool SetOdsScanIdHeader(ado::Connection* connection, const std::string& folderUrl, double mark) {
  ado::Record record;
  HRESULT hr =
      record.Open(folderUrl, connection, ado::adModeReadWrite, ado::adFailIfNotExists, ado::adOpenSource, "", "");
  if (FAILED(hr)) {
    NVTRACE("", TRACE_ERROR, 1, "Failed to open recordset for writing: 0x%08X\n", static_cast<unsigned>(hr));
    return false;
  }
  ado::Fields fields;
  hr = record.get_Fields(fields);
  if (FAILED(hr)) return false;
  ado::Field existing;
  const exchange::Variant value = exchange::Variant::FromDouble(mark);
  if (FAILED(fields.get_Item(kScanMarkProperty, existing))) {
    hr = fields.Append(kScanMarkProperty, ado::adDouble, 64, ado::adFldMayBeNull, value);
    if (FAILED(hr))
      NVTRACE("", TRACE_ERROR, 1, "pFlds->raw_Append(cdoHeadODScanId) Failed : 0x%08X\n", static_cast<unsigned>(hr));
  } else {
    hr = fields.put_Value(kScanMarkProperty, value);
    if (FAILED(hr))
      NVTRACE("", TRACE_ERROR, 1, "pFld->put_Value(cdoHeadODScanId) Failed : 0x%08X\n", static_cast<unsigned>(hr));
  }
  if (hr != S_OK) return false;
  hr = fields.Update();
  if (FAILED(hr)) {
    NVTRACE("", TRACE_ERROR, 1, "pFlds->raw_Update(cdoHeadODScanId) Failed : 0x%08X\n", static_cast<unsigned>(hr));
    return false;
  }
  NVTRACE("", TRACE_INFO, 5, "dNewLastScanTime: has been saved\n");
  return true;
}

bool WritePendingMarks(const std::vector<PendingMark>& marks) {
  bool all = true;
  for (const PendingMark& m : marks) {
    ado::Connection connection;
    const bool written = SUCCEEDED(connection.put_Provider(ado::kExOleDbProvider)) &&
                         SUCCEEDED(connection.Open(m.folderUrl, "", "", ado::adOptionUnspecified)) &&
                         SetOdsScanIdHeader(&connection, m.folderUrl, m.mark);
    all = all && written;
  }
  return all;
}

namespace {

// One folder's walk as it goes: its result so far, the previous walk's mark
// and the new one.
struct FolderWalk {
  FolderWalk(const std::string& url, const TreeWalkCallback& handOver, const TreeWalkItem& walkItem,
             const WalkOptions& walkOptions)
      : folderUrl(url), callback(handOver), walk(walkItem), options(walkOptions) {}

  const std::string& folderUrl;
  const TreeWalkCallback& callback;
  const TreeWalkItem& walk;
  const WalkOptions& options;
  HRESULT result = S_OK;
  // The folder's visible count less the items handed over.
  int32_t notProcessed = 0;
  double previous = 0.0;
  std::string previousText;
  bool haveNewMark = false;
  double newMark = 0.0;
  bool stopped = false;
  // Past the previous mark no item is handed over, but every subfolder is
  // still walked: each keeps a mark of its own.
  bool markReached = false;
};

// The folder's rows, newest first; false when there are none to walk
// (`result` says whether the listing failed).
bool OpenFolderRows(ado::Recordset& rows, const std::string& query, FolderWalk& f) {
  NVTRACE("", TRACE_INFO, 5, "### Process tree: %s\n", f.folderUrl.c_str());
  NVTRACE("", TRACE_INFO, 5, "Query: %s\n", query.c_str());
  rows.put_CursorLocation(ado::adUseClient);
  f.result = rows.Open(query, f.walk.Connection, ado::adOpenForwardOnly, ado::adLockOptimistic, 0);
  if (FAILED(f.result)) {
    NVTRACE("", TRACE_ERROR, 1, "Rst->raw_Open() Failed : 0x%08X\n", static_cast<unsigned>(f.result));
    return false;
  }
  if (rows.State() != ado::adStateOpen) return false;
  rows.put_Sort(kSortNewestFirst);
  if (rows.RecordCount() <= 0) {
    NVTRACE("", TRACE_INFO, 5, "Folder empty: %s\n", f.folderUrl.c_str());
    return false;
  }
  NVTRACE("", TRACE_INFO, 5, "RecordCount: %u\n", static_cast<unsigned>(rows.RecordCount()));
  return true;
}

// The row's item handed to the callback, its answer in `rc`; false when the
// scan server is unreachable (the walk ends here).
bool CallBack(FolderWalk& f, const TreeWalkItem& item, HRESULT& rc) {
  rc = f.callback(item);
  if (rc == kScanServerUnreachable) {
    f.result = rc;
    return false;
  }
  f.result = S_OK;
  return true;
}

// Hands one row to the callback: an item until the previous mark is
// reached, a folder always (walked in turn when the walk is recursive);
// false when the walk ends here (the scan server is unreachable).
bool HandOverRow(FolderWalk& f, const Row& row) {
  TreeWalkItem item = f.walk;
  item.Name = row.name;
  item.Url = row.url;
  item.IsFolder = row.isFolder;
  HRESULT rc = S_OK;
  if (!row.isFolder) {
    if (f.markReached) return true;
    if (f.options.newFilesOnly && f.previous >= row.modified) {
      NVTRACE("", TRACE_INFO, 5, "Previous Scanning Time has been reached ('%s'): Done...\n", f.previousText.c_str());
      f.result = S_OK;
      f.markReached = true;
      return true;
    }
    if (!CallBack(f, item, rc)) return false;
    if (SUCCEEDED(rc)) {
      --f.notProcessed;
      if (f.walk.ProcessedCounter) f.walk.ProcessedCounter(1);
    }
    return true;
  }
  if (!CallBack(f, item, rc)) return false;
  if (SUCCEEDED(rc) && f.options.recursive) {
    const HRESULT sub = ProcessTreeADO(row.url, f.callback, f.walk, f.options);
    if (sub == kScanServerUnreachable) {
      f.result = sub;
      return false;
    }
  }
  return true;
}

// The rows from the first on, until the last or a stop; the newest time
// among them becomes the new mark.
void WalkRows(ado::Recordset& rows, FolderWalk& f) {
  for (; !rows.IsEOF(); rows.MoveNext()) {
    if (WalkStopped(f.walk, f.options)) {
      f.stopped = true;
      break;
    }
    ado::Fields fields;
    f.result = rows.get_Fields(fields);
    if (FAILED(f.result)) {
      NVTRACE("", TRACE_ERROR, 1, "Rst->get_Fields() Failed : 0x%08X\n", static_cast<unsigned>(f.result));
      break;
    }
    Row row;
    if (!ReadRow(fields, row)) continue;
    // Rows come newest first: the first with a time is the newest.
    if (f.options.odScanner && !f.haveNewMark && row.modified != 0.0) {
      f.newMark = row.modified;
      f.haveNewMark = true;
      NVTRACE("", TRACE_INFO, 5, "dNewLastScanTime: has been updated\n");
    }
    if (!HandOverRow(f, row)) break;
  }
}

// The folder's listing, its rows handed over and its new mark kept.
HRESULT WalkFolder(ado::Recordset& rows, const std::string& query, FolderWalk& f) {
  if (!OpenFolderRows(rows, query, f)) return f.result;
  if (f.options.odScanner) {
    f.previous = GetOdsScanIdHeader(f.walk.Connection, f.folderUrl, &f.previousText, &f.notProcessed);
    NVTRACE("", TRACE_INFO, 5, "szPrvLastScanTime: %s\n", f.previousText.c_str());
    NVTRACE("", TRACE_INFO, 5, "not_processed_objects: %d\n", f.notProcessed);
  }
  f.result = rows.MoveFirst();
  if (FAILED(f.result)) {
    NVTRACE("", TRACE_ERROR, 1, "Rst->raw_MoveFirst() Failed : 0x%08X\n", static_cast<unsigned>(f.result));
    return f.result;
  }
  WalkRows(rows, f);
  if (SUCCEEDED(f.result) && !f.stopped && !WalkStopped(f.walk, f.options) && f.options.odScanner && f.haveNewMark) {
    if (f.options.marks != nullptr)
      f.options.marks->push_back({f.folderUrl, f.newMark});
    else
      SetOdsScanIdHeader(f.walk.Connection, f.folderUrl, f.newMark);
  }
  return f.result;
}

}  // namespace

HRESULT ProcessTreeADO(const std::string& folderUrl, const TreeWalkCallback& callback, const TreeWalkItem& walk,
                       const WalkOptions& options) {
  NVTRACE("", TRACE_INFO, 5, "IsODScanner: %d\n", options.odScanner ? 1 : 0);
  NVTRACE("", TRACE_INFO, 5, "IsODNewFilesOnly: %d\n", options.newFilesOnly ? 1 : 0);
  FolderWalk f{folderUrl, callback, walk, options};
  if (WalkStopped(walk, options)) return S_OK;
  std::string query;
  if (!BuildWalkQuery(folderUrl, options.includeItems, query)) {
    NVTRACE("", TRACE_WARNING, 1, "Folder URL skipped, it is no store URL: %s\n", folderUrl.c_str());
    return E_INVALIDARG;
  }
  ado::Recordset rows;
  const HRESULT guarded = NvGuardedCall([&]() -> HRESULT { return WalkFolder(rows, query, f); });
  if (guarded == E_FAIL && SUCCEEDED(f.result)) f.result = E_FAIL;
  // The rest of the folder's visible count: in all, the progress grows by
  // ProgressOfFolder(visible, handed over).
  if (walk.ProcessedCounter && f.notProcessed > 0) walk.ProcessedCounter(static_cast<uint32_t>(f.notProcessed));
  if (rows.State() == ado::adStateOpen) rows.Close();
  return f.result;
}

}  // namespace velmoran::ods
