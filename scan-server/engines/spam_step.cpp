#include "scan-server/engines/spam_step.h"

#include "foundation/trace/trace.h"

namespace nvavsd {

bool scan_file_with_spam_engines(FScanRequest* request, const std::string&, const std::string&, int64_t) {
  NVTRACE("filescan", TRACE_INFO, 3, "No spam/vod analysis available");
  return request != nullptr;
}

}  // namespace nvavsd
