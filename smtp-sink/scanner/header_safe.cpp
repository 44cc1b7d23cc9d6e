#include "smtp-sink/scanner/header_safe.h"

#include <string>

#include "mime/ops/header_words.h"

namespace velmoran::smtpsink {
namespace {

mime::CMfcString Mfc(std::string_view s) { return mime::CMfcString(s.data(), static_cast<uint32_t>(s.size())); }

// The text without C0 controls (CR and LF among them) and DEL.
std::string WithoutControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out.push_back(c);
  return out;
}

}  // namespace

mime::CMfcString HeaderSafe(std::string_view text, bool address) {
  const std::string clean = WithoutControls(text);
  const size_t open = clean.rfind('<');
  if (address && open != std::string::npos && !clean.empty() && clean.back() == '>') {
    const mime::CMfcString name = mime::EncodeHeaderText(Mfc(std::string_view(clean).substr(0, open)));
    return name + Mfc(std::string_view(clean).substr(open));
  }
  return mime::EncodeHeaderText(Mfc(clean));
}

}  // namespace velmoran::smtpsink
