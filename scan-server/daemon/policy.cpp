#include "scan-server/daemon/policy.h"

#include <dirent.h>
#include <sys/stat.h>

#include "foundation/text/strings.h"
#include "platform/paths.h"
#include "platform/wildcard.h"

namespace nvavsd {

int FPolicy::getPolicy(const char* oid, FPolicyVar& var) {
  var.close();
  ZbPolicyVar v = nullptr;
  int rc = ZbpGetPolicy(m_module, oid, &v);
  if (rc == 0) var.attach(v);
  return rc;
}

int FPolicy::setPolicy(FPolicyVar& var) {
  if (var.empty()) return -1;
  return PolicyClientSetPolicy(m_module, var.handle());
}

int FPolicy::getInt(const char* oid, int32_t* value, int32_t defaultValue) {
  return ZbpGetPolicyInt(m_module, oid, value, defaultValue);
}

int FPolicy::setInt(const char* oid, int32_t value) { return ZbpSetPolicyInt(m_module, oid, value); }

int FPolicy::getString(const char* oid, char* buffer, uint32_t size, const char* defaultText) {
  return ZbpGetPolicyStringA(m_module, oid, buffer, size, defaultText);
}

int FPolicy::setString(const char* oid, const char* text) { return ZbpSetPolicyStringA(m_module, oid, text); }

FPolicyVar::~FPolicyVar() { close(); }

int FPolicyVar::close() {
  if (m_var == nullptr) return -1;
  int rc = ZbpClose(m_var);
  m_var = nullptr;
  return rc;
}

int FPolicyVar::setOID(const char* oid) { return m_var == nullptr ? -1 : ZbpSetOID(m_var, oid); }

void FPolicyVar::attach(ZbPolicyVar var) {
  close();
  m_var = var;
}

int FPolicyTable::getTableDimensions(uint32_t* rows, uint32_t* columns) {
  return m_var == nullptr ? -1 : ZbpGetTableDimensions(m_var, rows, columns);
}
int FPolicyTable::insertRow(int32_t position) { return m_var == nullptr ? -1 : ZbpInsertRow(m_var, position); }
int FPolicyTable::removeRow(uint32_t row) { return m_var == nullptr ? -1 : ZbpRemoveRow(m_var, row); }
int FPolicyTable::getCellInt(uint32_t row, uint32_t column, int32_t* value) {
  return m_var == nullptr ? -1 : ZbpGetCellInt(m_var, row, column, value);
}
int FPolicyTable::getCellString(uint32_t row, uint32_t column, char* buffer, uint32_t size) {
  return m_var == nullptr ? -1 : ZbpGetCellStringA(m_var, row, column, buffer, size);
}
int FPolicyTable::setCellInt(uint32_t row, uint32_t column, int32_t value) {
  return m_var == nullptr ? -1 : ZbpSetCellInt(m_var, row, column, value);
}
int FPolicyTable::setCellString(uint32_t row, uint32_t column, const char* text) {
  return m_var == nullptr ? -1 : ZbpSetCellStringA(m_var, row, column, text);
}

FPolicyEmptyVar::FPolicyEmptyVar() { ZbpCreatePolicyVar(&m_var); }

namespace {

bool NextMatching(FindFileRecord* record) {
  DIR* dir = static_cast<DIR*>(record->handle);
  while (dirent* e = readdir(dir)) {
    if (record->mask.empty() || record->mask == "*" || record->mask == "*.*" ||
        plat::WildcardMatch(NvDecodeUtf8(e->d_name), NvDecodeUtf8(record->mask))) {
      record->name = e->d_name;
      return true;
    }
  }
  return false;
}

}  // namespace

int find_first_file(const char* pattern, unsigned, FindFileRecord* record) {
  if (pattern == nullptr || record == nullptr) return -1;
  std::string p(pattern);
  if (p.size() > MAX_PATH) p.resize(MAX_PATH);
  size_t cut = p.find_last_of("/\\");
  if (cut == std::string::npos) {
    // A bare pattern names entries of the current folder.
    record->directory = ".";
    record->mask = p;
  } else {
    record->directory = p.substr(0, cut);
    record->mask = p.substr(cut + 1);
  }
  std::string dirPath = record->directory.empty() ? std::string("/") : record->directory;
  DIR* dir = opendir(dirPath.c_str());
  if (dir == nullptr) return -1;
  record->handle = dir;
  if (!NextMatching(record)) {
    closedir(dir);
    record->handle = nullptr;
    return -1;
  }
  return 0;
}

int find_next_file(FindFileRecord* record) {
  if (record == nullptr || record->handle == nullptr) return -1;
  return NextMatching(record) ? 0 : -1;
}

int find_close(FindFileRecord* record) {
  if (record == nullptr || record->handle == nullptr) return -1;
  int rc = closedir(static_cast<DIR*>(record->handle));
  record->handle = nullptr;
  return rc;
}

const char* findEntryPath(FindFileRecord* record) {
  record->fullPath = record->directory + "/" + record->name;
  if (record->fullPath.size() > MAX_PATH) record->fullPath.resize(MAX_PATH);
  return record->fullPath.c_str();
}

uint32_t findEntryAccessTime(FindFileRecord* record) {
  struct stat st {};
  if (stat(findEntryPath(record), &st) != 0) return 0;
  return static_cast<uint32_t>(st.st_atime);
}

}  // namespace nvavsd

namespace nvavsd {
FPolicy* g_thePolicy = nullptr;
}  // namespace nvavsd
