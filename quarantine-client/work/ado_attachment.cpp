#include "quarantine-client/work/ado_attachment.h"

#include <vector>

#include "foundation/crash/crash_handler.h"
#include "foundation/text/loaded_texts.h"
#include "foundation/trace/trace.h"
#include "platform/text.h"
#include "quarantine-client/quarantine_client.h"
#include "lib/templates/warning_message.h"
#include "quarantine-client/work/work_file.h"

namespace velmoran::quarantine {
namespace {

constexpr const char kAdoAttachmentModule[] = "quarantine";

unsigned Hex(HRESULT hr) { return static_cast<unsigned>(hr); }

// The stream's content from position 0 as the work file holds it.
HRESULT ReadStream(exchange::ado::Stream& stream, std::vector<std::vector<uint8_t>>& blocks) {
  LONG type = 0;
  HRESULT hr = stream.get_Type(type);
  if (SUCCEEDED(hr)) hr = stream.put_Position(0);
  if (FAILED(hr)) return hr;
  if (type == exchange::ado::adTypeBinary) {
    for (;;) {
      exchange::Variant data;
      hr = stream.Read(kAdoReadBlock, data);
      if (FAILED(hr)) return hr;
      const std::vector<uint8_t>* bytes = data.Bytes();
      if (bytes == nullptr) break;
      blocks.push_back(*bytes);
      if (bytes->size() < static_cast<size_t>(kAdoReadBlock)) break;
    }
    return S_OK;
  }
  std::string text;
  hr = stream.ReadText(exchange::ado::adReadAll, text);
  if (FAILED(hr)) {
    NVTRACE(kAdoAttachmentModule, TRACE_ERROR, 1, "lpStream->raw_ReadText() Failed : 0x%08X\n", Hex(hr));
    return hr;
  }
  blocks.push_back(plat::Utf8ToUtf16LeBytes(text, false));
  return S_OK;
}

HRESULT Quarantine(exchange::ado::Stream& stream, const char* const* texts, int reasonIndex, const char* reasonDetails,
                   std::string& quarantineId, uint32_t& size, WorkFile& work) {
  CQarantManagerGuard guard;
  if (!guard) return E_OUTOFMEMORY;
  std::vector<std::vector<uint8_t>> blocks;
  HRESULT hr = ReadStream(stream, blocks);
  if (FAILED(hr)) return hr;
  BufferList buffers;
  uint64_t total = 0;
  for (const auto& b : blocks) {
    buffers.emplace_back(b.data(), b.size());
    total += b.size();
  }
  if (total > UINT32_MAX) return E_OUTOFMEMORY;
  hr = work.Write(*guard.get(), buffers);
  if (FAILED(hr)) return hr;
  size = static_cast<uint32_t>(total);
  NVTRACE(kAdoAttachmentModule, TRACE_INFO, 1, "%u bytes were written to '%s'\n", size, work.path().c_str());

  CPropertyBag bag;
  if (!BuildAttachmentBag(bag, texts, reasonDetails, size)) return E_OUTOFMEMORY;
  uint64_t id = kNoQuarantineId;
  hr = guard->commitAttachment(work.path().c_str(), size, texts, reasonIndex, reasonDetails, bag.GetBag(),
                               bag.GetSize(), &id, false);
  if (FAILED(hr)) return hr;
  work.Keep();
  quarantineId = id == kNoQuarantineId ? NvLocalisedText(kTextReleasedAction) : std::to_string(id);
  return S_OK;
}

}  // namespace

HRESULT QuarantineADOAttachment(exchange::ado::Stream* stream, const char* const* texts, int reasonIndex,
                                const char* reasonDetails, std::string& quarantineId, uint32_t& size) {
  NVTRACE(kAdoAttachmentModule, TRACE_INFO, 1, "QuarantineADOAttachment()\n");
  quarantineId.clear();
  size = 0;
  if (stream == nullptr || texts == nullptr) return E_INVALIDARG;
  WorkFile work;
  HRESULT hr = E_FAIL;
  if (FAILED(NvGuardedCall(
          [&] { hr = Quarantine(*stream, texts, reasonIndex, reasonDetails, quarantineId, size, work); })))
    hr = E_FAIL;
  if (FAILED(hr)) size = 0;
  return hr;
}

}  // namespace velmoran::quarantine
