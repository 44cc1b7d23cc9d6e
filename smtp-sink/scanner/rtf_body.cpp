#include "smtp-sink/scanner/rtf_body.h"

#include <cstdio>
#include <string>

#include "foundation/sync/sync.h"
#include "foundation/trace/trace.h"
#include "mime/rtf_compressed.h"
#include "platform/bytes.h"
#include "platform/text.h"
#include "smtp-sink/message/guard.h"
#include "smtp-sink/settings/trace_module.h"
#include "standins/mapi/mapi.h"

namespace velmoran::smtpsink {
namespace {

constexpr const char* kRtfBodyModule = kTraceModule;

// The body a TNEF message without PR_RTF_COMPRESSED starts from.
constexpr char kDefaultRtf[] =
    "{\\rtf1\\ansi\\ansicpg1250\\deff0\\deflang1049{\\fonttbl{\\f0\\fswiss\\fcharset0 Arial;}}"
    "{\\*\\generator Riched20 5.50.99.2010;}\\viewkind4\\uc1\\pard\\f0\\fs20\\lang1033}";
constexpr char kFragmentStart[] = "\r\n\\uc0\\pard\\plain\\f0\\fs20 \\par \r\n";
constexpr char kHtmlFragmentStart[] =
    "<HTML><HEAD><meta http-equiv=\"Content-Type\" content=\"text/html\">"
    "</HEAD><BODY><FONT FACE=\"arial\" COLOR=\"#000000\" SIZE=\"3\">";
constexpr char kHtmlFragmentEnd[] = "</FONT></BODY></HTML>";
constexpr char kDocumentStart[] =
    "{\\rtf1\\ansi\\ansicpg1252\\deff0\\deflang1033{\\fonttbl{\\f0\\fswiss\\fprq2\\fcharset0 Verdana;}}"
    "\\viewkind4\\uc1\\pard\\f0\\fs20 ";
constexpr uint32_t kDocumentReserve = 8192;
// What BuildRtfFromText writes after a "\u" escape for readers without Unicode.
constexpr char kUnicodeFallback = '?';

// UTF-16, the code page the body's text is asked in.
constexpr ULONG kCodePageUtf16 = 1200;
constexpr ULONG kTextChunk = 8192;
constexpr size_t kTextInfoSize = 120;
constexpr BOOL kDeleteOnRelease = 1;

// Users of the messaging library and the lock over them and its calls.
NvCriticalSection& MapiLock() {
  static NvCriticalSection lock;
  return lock;
}
int32_t g_mapiUsers = 0;

const char* KindName(RtfBodyKind kind) {
  switch (kind) {
    case kRtfBodyHtml: return "HTML";
    case kRtfBodyText: return "TEXT";
    default: return "RTF";
  }
}

// "\u" and the unit as a signed 16-bit number.
void AppendUnicodeEscape(mime::CMfcString& out, char16_t unit) {
  char number[16];
  std::snprintf(number, sizeof number, "\\u%i", static_cast<int>(static_cast<int16_t>(unit)));
  out.append(number);
}

void StoreU32(mime::CMfcTnefMessage* message, uint32_t tag, uint32_t value) {
  uint8_t bytes[4];
  plat::StoreU32le(bytes, value);
  message->SetProperty(tag, bytes, sizeof bytes);
}

}  // namespace

HRESULT mapi_initialize() {
  FLockGuard guard(&MapiLock());
  if (g_mapiUsers++ != 0) {
    NVTRACE(kRtfBodyModule, TRACE_INFO, 5, "MAPI is already initialized, LockCounter = %d\n", g_mapiUsers);
    return S_OK;
  }
  HRESULT hr = E_FAIL;
  if (!Guarded([&] { hr = MAPIInitialize(nullptr); })) hr = E_FAIL;
  if (FAILED(hr)) {
    NVTRACE(kRtfBodyModule, TRACE_ERROR, 1, "MAPIInitialize() Failed : 0x%08X\n", static_cast<unsigned>(hr));
    --g_mapiUsers;
    return hr;
  }
  NVTRACE(kRtfBodyModule, TRACE_INFO, 5, "MAPIInitialize() Succeeded.\n");
  return S_OK;
}

void mapi_cleanup() {
  FLockGuard guard(&MapiLock());
  if (g_mapiUsers == 0) return;
  if (--g_mapiUsers != 0) {
    NVTRACE(kRtfBodyModule, TRACE_INFO, 5, "MAPI is still in use, LockCounter = %d\n", g_mapiUsers);
    return;
  }
  const bool done = Guarded([] { MAPIUninitialize(); });
  NVTRACE(kRtfBodyModule, TRACE_INFO, 5, "MAPIUninitialize() %s.\n", done ? "Succeeded" : "Failed");
}

RtfBodyKind GetRtfBodyKind(const mime::CMfcString& rtf) {
  if (rtf.find("\\fromhtml") != mime::CMfcString::npos) return kRtfBodyHtml;
  if (rtf.find("\\fromtext") != mime::CMfcString::npos) return kRtfBodyText;
  return kRtfBodyRtf;
}

bool prepare_text_to_insert_into_rtf(const std::u16string& text, RtfBodyKind kind, mime::CMfcString& fragment) {
  if (text.empty()) return false;
  return Guarded([&] {
    const bool html = kind == kRtfBodyHtml;
    mime::CMfcString out(kFragmentStart);
    if (html) out.append(kHtmlFragmentStart);
    const std::u16string lines = text + u'\n';
    size_t start = 0;
    for (size_t feed = lines.find(u'\n'); feed != std::u16string::npos; feed = lines.find(u'\n', start)) {
      for (size_t i = start; i < feed; ++i)
        if (lines[i] != u'\r') AppendUnicodeEscape(out, lines[i]);
      out.append(html ? "\r\n<br>" : "\\par\r\n");
      start = feed + 1;
    }
    if (html) out.append(kHtmlFragmentEnd);
    fragment = out;
  });
}

bool add_text_to_rtf(mime::CMfcString& rtf, const std::u16string& text) {
  const RtfBodyKind kind = GetRtfBodyKind(rtf);
  NVTRACE(kRtfBodyModule, TRACE_INFO, 5, "TNEF body type: %s\n", KindName(kind));
  mime::CMfcString fragment;
  if (!prepare_text_to_insert_into_rtf(text, kind, fragment) || fragment.empty()) return false;
  const uint32_t end = rtf.rfind('}');
  const bool placed = end != mime::CMfcString::npos;
  if (placed) {
    rtf.erase(end);
    rtf.append(fragment);
    rtf.append("}\r\n");
  }
  rtf.append(1, '\0');
  return placed;
}

bool AddTextToTnefRtfBody(mime::CMfcTnefMessage* message, const std::u16string& text) {
  if (message == nullptr || text.empty()) return false;
  bool changed = false;
  const bool completed = Guarded([&] {
    mime::CMfcString stored;
    message->GetProperty(mime::kPrRtfCompressed, stored);
    mime::CMfcString rtf;
    bool compressed = true;
    if (stored.length() >= mime::kRtfHeaderSize) {
      rtf = mime::DecompressRtf(reinterpret_cast<const uint8_t*>(stored.data()), stored.length(), compressed);
      NVTRACE(kRtfBodyModule, TRACE_INFO, 5, "TNEF: rtf size %u, wasCompressed:%u\n", rtf.length(),
              static_cast<unsigned>(compressed));
      if (rtf.length() < mime::kRtfHeaderSize) return;
    } else {
      NVTRACE(kRtfBodyModule, TRACE_INFO, 5, "PR_RTF_COMPRESSED size %u\n", stored.length());
      rtf = kDefaultRtf;
    }
    if (!add_text_to_rtf(rtf, text)) {
      NVTRACE(kRtfBodyModule, TRACE_WARNING, 1, "add_text_to_rtf() returned error\n");
      return;
    }
    NVTRACE(kRtfBodyModule, TRACE_INFO, 5, "new rtf size %u\n", rtf.length());
    const mime::CMfcString packed = mime::PackRtf(rtf, compressed);
    NVTRACE(kRtfBodyModule, TRACE_INFO, 5, "encoded rtf size %u\n", packed.length());
    message->SetProperty(mime::kPrRtfCompressed, packed.data(), packed.length());

    // Mail clients compare the count with the plain body to see whether the
    // RTF is newer; an absent count stays absent.
    mime::CMfcString count;
    message->GetProperty(mime::kPrRtfSyncBodyCount, count);
    if (!count.empty()) {
      const uint32_t old = count.length() >= 4 ? plat::LoadU32le(reinterpret_cast<const uint8_t*>(count.data())) : 0;
      StoreU32(message, mime::kPrRtfSyncBodyCount, old + static_cast<uint32_t>(text.size()));
    }
    StoreU32(message, mime::kPrRtfInSync, 0);
    changed = true;
  });
  return completed && changed;
}

const char* BuildRtfFromText(const char16_t* text, mime::CMfcString& rtf) {
  rtf.clear();
  rtf.reserve(kDocumentReserve);
  rtf.append(kDocumentStart);
  for (const char16_t* unit = text; unit != nullptr && *unit != u'\0'; ++unit) {
    const char16_t c = *unit;
    if (c == u'\n') {
      rtf.append("\\par\r\n");
    } else if (c < 0x20) {
      continue;
    } else if (c == u'\\' || c == u'{' || c == u'}') {
      rtf.append(1, '\\');
      rtf.append(1, static_cast<char>(c));
    } else if (c <= 0x7E) {
      rtf.append(1, static_cast<char>(c));
    } else {
      AppendUnicodeEscape(rtf, c);
      rtf.append(1, kUnicodeFallback);
    }
  }
  rtf.append("\\par\r\n}");
  rtf.append(2, '\0');
  return rtf.data();
}

bool GetANSIBodyFromRTF(const mime::CMfcString& compressed, std::u16string& text) {
  NVTRACE(kRtfBodyModule, TRACE_INFO, 5, "GetANSIBodyFromRTF()\n");
  text.clear();
  bool initialised = false;
  const bool completed = Guarded([&] {
    HRESULT hr = mapi_initialize();
    if (FAILED(hr)) {
      NVTRACE(kRtfBodyModule, TRACE_ERROR, 1, "mapi_initialize() Failed : 0x%08X\n", static_cast<unsigned>(hr));
      return;
    }
    initialised = true;
    plat::com::ComPtr<IStream> rtfStream;
    hr = CreateStreamOnHGlobal(nullptr, kDeleteOnRelease, rtfStream.put());
    if (FAILED(hr)) {
      NVTRACE(kRtfBodyModule, TRACE_ERROR, 1, "CreateStreamOnHGlobal() Failed : 0x%08X\n", static_cast<unsigned>(hr));
      return;
    }
    ULONG written = 0;
    rtfStream->Seek(0, STREAM_SEEK_SET, nullptr);
    hr = rtfStream->Write(compressed.data(), compressed.length(), &written);
    if (FAILED(hr)) {
      NVTRACE(kRtfBodyModule, TRACE_ERROR, 1, "lpRTFComp->Write() Failed : 0x%08X\n", static_cast<unsigned>(hr));
      return;
    }
    rtfStream->Seek(0, STREAM_SEEK_SET, nullptr);
    rtfStream->SetSize(written);
    rtfStream->Commit(0);

    uint8_t info[kTextInfoSize] = {};
    plat::com::ComPtr<IStream> textStream;
    hr = HrTextFromCompressedRTFStreamEx(rtfStream.get(), textStream.put(), info, kCodePageUtf16, 0, 0);
    if (FAILED(hr)) {
      NVTRACE(kRtfBodyModule, TRACE_ERROR, 1, "HrTextFromCompressedRTFStreamEx() Failed : 0x%08X\n",
              static_cast<unsigned>(hr));
      return;
    }
    textStream->Seek(0, STREAM_SEEK_SET, nullptr);
    std::string bytes;
    char chunk[kTextChunk];
    for (;;) {
      ULONG read = 0;
      if (FAILED(textStream->Read(chunk, kTextChunk, &read)) || read == 0 || read > kTextChunk) break;
      bytes.append(chunk, read);
    }
    text = plat::Utf16LeBytesToUtf16(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  });
  if (initialised) mapi_cleanup();
  if (!completed) text.clear();
  NVTRACE(kRtfBodyModule, TRACE_INFO, 5, "src_size: %u, body.length: %u\n", compressed.length(),
          static_cast<unsigned>(text.size()));
  return !text.empty();
}

}  // namespace velmoran::smtpsink
