#include "mime/header_encode.h"

#include <cstdint>

#include "mime/codec.h"
#include "platform/text.h"

namespace velmoran::mime {

namespace {

bool PrintableAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

std::string Base64(std::string_view bytes) {
  CMfcString encoded;
  EncodeBase64(CMfcString(bytes.data(), static_cast<uint32_t>(bytes.size())), encoded);
  std::string out(encoded.data(), encoded.length());
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Length of the longest run of whole UTF-8 characters from `at` that fits
// in `maximum` bytes (at least one character).
size_t WholeCharacters(std::string_view text, size_t at, size_t maximum) {
  size_t end = at;
  while (end < text.size()) {
    size_t n = plat::Utf8SequenceAt(text, end, nullptr);
    if (n == 0) n = 1;
    if (end + n - at > maximum && end > at) break;
    end += n;
  }
  return end - at;
}

std::string EncodedWords(std::string_view text, size_t used) {
  constexpr std::string_view kOpen = "=?utf-8?B?";
  constexpr std::string_view kClose = "?=";
  std::string out;
  size_t at = 0;
  bool first = true;
  while (at < text.size()) {
    size_t room = kEncodedWordMax - kOpen.size() - kClose.size();
    if (first && used + kEncodedWordMax > kHeaderLineTarget) {
      size_t left = kHeaderLineTarget > used + kOpen.size() + kClose.size() + 4
                        ? kHeaderLineTarget - used - kOpen.size() - kClose.size()
                        : 4;
      room = std::min(room, left);
    }
    size_t take = WholeCharacters(text, at, room / 4 * 3);
    if (!first) out += "\r\n ";
    out += kOpen;
    out += Base64(text.substr(at, take));
    out += kClose;
    at += take;
    first = false;
  }
  return out;
}

bool AttributeChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::string_view("*'%()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

std::string Escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string CleanHeaderText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t n = plat::Utf8SequenceAt(text, i, &cp);
    if (n == 0) {
      plat::AppendUtf8(out, 0xFFFD);
      ++i;
      continue;
    }
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
      out.push_back(' ');
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string EncodeUnstructured(std::string_view text, size_t used) {
  if (text.empty()) return "";
  bool plain = PrintableAscii(text) && text.find("=?") == std::string_view::npos;
  if (plain) {
    // Fold before blanks; every word must fit on a continuation line.
    std::string out;
    size_t line = used;
    size_t at = 0;
    while (at < text.size()) {
      size_t next = text.find(' ', at + 1);
      std::string_view piece = text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
      if (piece.size() + 1 > kHeaderLineTarget) {
        plain = false;
        break;
      }
      if (line + piece.size() > kHeaderLineTarget && at > 0) {
        out += "\r\n";
        line = 0;
      }
      out += piece;
      line += piece.size();
      at += piece.size();
    }
    if (plain) return out;
  }
  return EncodedWords(text, used);
}

std::string EncodeParameter(std::string_view name, std::string_view value) {
  std::string n(name);
  if (PrintableAscii(value)) {
    std::string escaped = Escaped(value);
    if (escaped.size() <= kParameterSectionMax) return n + "=\"" + escaped + "\"";
    std::string out;
    size_t section = 0;
    for (size_t at = 0; at < value.size(); ++section) {
      std::string part;
      while (at < value.size() && part.size() < kParameterSectionMax) part += Escaped(value.substr(at++, 1));
      if (section > 0) out += ";\r\n\t";
      out += n + "*" + std::to_string(section) + "=\"" + part + "\"";
    }
    return out;
  }
  // Percent-encoded UTF-8, cut between characters.
  std::string encoded = "utf-8''";
  std::string out;
  size_t section = 0;
  bool single = true;
  std::string sections;
  for (size_t at = 0; at < value.size();) {
    size_t n8 = plat::Utf8SequenceAt(value, at, nullptr);
    if (n8 == 0) n8 = 1;
    std::string piece;
    for (size_t k = 0; k < n8; ++k) {
      auto c = static_cast<unsigned char>(value[at + k]);
      if (AttributeChar(c)) {
        piece.push_back(static_cast<char>(c));
      } else {
        static const char kHex[] = "0123456789ABCDEF";
        piece += '%';
        piece += kHex[c >> 4];
        piece += kHex[c & 0x0F];
      }
    }
    if (encoded.size() + piece.size() > kParameterSectionMax) {
      if (section > 0) sections += ";\r\n\t";
      sections += n + "*" + std::to_string(section) + "*=" + encoded;
      ++section;
      encoded.clear();
      single = false;
    }
    encoded += piece;
    at += n8;
  }
  if (single) return n + "*=" + encoded;
  if (!encoded.empty()) {
    sections += ";\r\n\t" + n + "*" + std::to_string(section) + "*=" + encoded;
  }
  out = sections;
  return out;
}

}  // namespace velmoran::mime
