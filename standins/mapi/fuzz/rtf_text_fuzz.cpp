// Fuzzes RTF to text on the input as a document, and the text routine on
// the input as a compressed stream and on the document packed both ways:
// the text of a packed document is the document's text.
#include <cstdlib>
#include <string>
#include <string_view>

#include "mime/rtf_compressed.h"
#include "standins/mapi/mapi.h"
#include "standins/mapi/rtf_text.h"
#include "tests/support/fuzz_target.h"

namespace {

using velmoran::mime::CMfcString;

// The routine's text of a stream, as UTF-16LE bytes.
std::string RoutineText(std::string_view stream) {
  plat::com::ComPtr<IStream> in, out;
  if (CreateStreamOnHGlobal(nullptr, 1, in.put()) != S_OK) std::abort();
  ULONG written = 0;
  if (in->Write(stream.data(), static_cast<ULONG>(stream.size()), &written) != S_OK) std::abort();
  if (in->Seek(0, STREAM_SEEK_SET, nullptr) != S_OK) std::abort();
  if (HrTextFromCompressedRTFStreamEx(in.get(), out.put(), nullptr, 1200, 0, 0) != S_OK) std::abort();
  std::string text;
  char buffer[8192];
  ULONG read = 0;
  while (out->Read(buffer, sizeof buffer, &read) == S_OK && read > 0) text.append(buffer, read);
  return text;
}

std::string Utf16Le(const std::u16string& text) {
  std::string bytes;
  for (char16_t u : text) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const velmoran::mapi::RtfContent content = velmoran::mapi::ReadRtf(input);
  if (content.text.size() > velmoran::mapi::kMaxRtfTextUnits) std::abort();
  if (content.html.size() > velmoran::mapi::kMaxRtfTextUnits) std::abort();
  if (content.kind != velmoran::mapi::RtfKind::kHtml && !content.html.empty()) std::abort();
  const std::string expected = Utf16Le(velmoran::mapi::RtfToText(input));

  if (MAPIInitialize(nullptr) != S_OK) std::abort();
  RoutineText(input);
  const CMfcString document(input.data(), static_cast<uint32_t>(input.size()));
  for (bool compress : {true, false}) {
    const CMfcString packed = velmoran::mime::PackRtf(document, compress);
    if (RoutineText(std::string_view(packed.data(), packed.length())) != expected) std::abort();
  }
  MAPIUninitialize();
  return 0;
}
