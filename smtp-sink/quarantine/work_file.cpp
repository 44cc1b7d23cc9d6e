#include "smtp-sink/quarantine/work_file.h"

#include <unistd.h>

#include "foundation/trace/trace.h"
#include "quarantine-client/paths.h"
#include "smtp-sink/settings/trace_module.h"

namespace velmoran::smtpsink {

WorkFile::~WorkFile() {
  if (!m_path.empty()) unlink(m_path.c_str());
}

HRESULT WorkFile::Write(CQuarantineManager& client, const BufferList& buffers) {
  client.setQuarantineDirectory(false);
  std::string directory;
  HRESULT hr = client.getWorkFileDirectory(directory);
  if (FAILED(hr)) return hr;
  std::string name;
  const std::string path = JoinPath(directory, MakeSpoolFileName(name, false, 0));
  hr = WriteBufferListToFile(path.c_str(), buffers);
  if (FAILED(hr)) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "WriteData2File('%s') Failed : 0x%08X\n", path.c_str(),
            static_cast<unsigned>(hr));
    return hr;
  }
  m_path = path;
  return S_OK;
}

}  // namespace velmoran::smtpsink
