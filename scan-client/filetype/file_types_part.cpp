#include "scan-client/filetype/file_types_part.h"

#include "foundation/trace/trace.h"
#include "scan-client/filetype/ftr.h"

namespace velmoran::scanclient {

bool FileTypesPart::start() {
  if (!ftr_initialize()) {
    NVTRACE(m_traceModule, TRACE_ERROR, 1, "ftr_initialize() failed\n");
    return false;
  }
  const std::string database = m_databasePath();
  if (!ftr_updateMagicDatabase(database.c_str()))
    NVTRACE(m_traceModule, TRACE_ERROR, 1, "ftr_updateMagicDatabase(%s) Failed\n", database.c_str());
  return true;
}

void FileTypesPart::stop() {
  try {
    ftr_terminate();
  } catch (...) {
    NVTRACE(m_traceModule, TRACE_ERROR, 1, "EXCEPTION!!! in ftr_terminate()\n");
  }
}

}  // namespace velmoran::scanclient
