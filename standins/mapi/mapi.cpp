// The initialisation count and the text of a compressed RTF stream.
#include "standins/mapi/mapi.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "mime/rtf_compressed.h"
#include "standins/cfilt/cfiltlib.h"
#include "standins/mapi/rtf_text.h"

namespace {

// The code page that HrTextFromCompressedRTFStreamEx writes as UTF-16LE.
constexpr ULONG kUtf16CodePage = 1200;
// Size of the information record the text routine zeroes.
constexpr size_t kTextInfoSize = 120;
// Bytes read from the compressed stream at a time.
constexpr ULONG kReadChunk = 64 * 1024;

struct InitState {
  std::mutex lock;
  uint32_t users = 0;
  HRESULT failWith = S_OK;
  uint32_t initialisations = 0;
  uint32_t uninitialisations = 0;
};
InitState& Init() {
  static InitState state;
  return state;
}

bool Initialised() {
  InitState& s = Init();
  const std::lock_guard<std::mutex> hold(s.lock);
  return s.users > 0;
}

// The stream from its current position to its end.
HRESULT ReadRest(IStream* stream, std::string& out) {
  std::vector<char> chunk(kReadChunk);
  for (;;) {
    ULONG read = 0;
    const HRESULT hr = stream->Read(chunk.data(), kReadChunk, &read);
    if (FAILED(hr)) return hr;
    if (read == 0 || read > kReadChunk) return S_OK;
    out.append(chunk.data(), read);
  }
}

// The text as bytes of the code page asked for.
bool Encode(const std::u16string& text, ULONG codePage, std::string& out) {
  if (codePage != kUtf16CodePage) return Unicode2Ascii(text, codePage, out);
  out.resize(text.size() * 2);
  for (size_t i = 0; i < text.size(); ++i) {
    out[2 * i] = static_cast<char>(text[i] & 0xFF);
    out[2 * i + 1] = static_cast<char>(text[i] >> 8);
  }
  return true;
}

}  // namespace

HRESULT MAPIInitialize(void*) {
  InitState& s = Init();
  const std::lock_guard<std::mutex> hold(s.lock);
  if (FAILED(s.failWith)) return s.failWith;
  if (s.users++ == 0) ++s.initialisations;
  return S_OK;
}

void MAPIUninitialize() {
  InitState& s = Init();
  const std::lock_guard<std::mutex> hold(s.lock);
  if (s.users == 0) return;
  if (--s.users == 0) ++s.uninitialisations;
}

HRESULT HrTextFromCompressedRTFStreamEx(IStream* compressed, IStream** text, void* info, ULONG codePage, ULONG, ULONG) {
  if (!Initialised()) return MAPI_E_NOT_INITIALIZED;
  if (!compressed || !text) return MAPI_E_INVALID_PARAMETER;
  *text = nullptr;
  if (info) std::memset(info, 0, kTextInfoSize);

  std::string stream;
  HRESULT hr = ReadRest(compressed, stream);
  if (FAILED(hr)) return hr;
  bool wasCompressed = false;
  const velmoran::mime::CMfcString rtf =
      velmoran::mime::DecompressRtf(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), wasCompressed);
  std::string bytes;
  if (!Encode(velmoran::mapi::RtfToText(std::string_view(rtf.data(), rtf.length())), codePage, bytes))
    return MAPI_E_INVALID_PARAMETER;

  plat::com::ComPtr<IStream> out;
  hr = CreateStreamOnHGlobal(nullptr, 1, out.put());
  if (FAILED(hr)) return hr;
  // The text is bounded by the renderer's limit, far below 4 GiB.
  ULONG written = 0;
  hr = out->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
  if (FAILED(hr)) return hr;
  if (written != bytes.size()) return E_OUTOFMEMORY;
  hr = out->Seek(0, STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) return hr;
  *text = out.detach();
  return S_OK;
}

namespace mapi::test {

void FailInitialize(HRESULT hr) {
  InitState& s = Init();
  const std::lock_guard<std::mutex> hold(s.lock);
  s.failWith = hr;
}

uint32_t Initialisations() {
  InitState& s = Init();
  const std::lock_guard<std::mutex> hold(s.lock);
  return s.initialisations;
}

uint32_t Uninitialisations() {
  InitState& s = Init();
  const std::lock_guard<std::mutex> hold(s.lock);
  return s.uninitialisations;
}

}  // namespace mapi::test
