#include "mime/ops/header_words.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>

#include "mime/codec.h"
#include "mime/ops/trace_ops.h"
#include "mime/tnef_message.h"
#include "platform/text.h"
#include "standins/cfilt/cfiltlib.h"

namespace velmoran::mime {

namespace {

std::string HeaderWordsStr(const CMfcString& s) { return std::string(s.data(), s.length()); }
CMfcString Mfc(const std::string& s) { return CMfcString(s.data(), static_cast<uint32_t>(s.size())); }
std::string_view View(const CMfcString& s) { return std::string_view(s.data(), s.length()); }

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One encoded word found in a text.
struct EncodedWord {
  uint32_t start = 0;      // at "=?"
  uint32_t end = 0;        // after its "?=" (or the end of the text)
  CMfcString charset;      // without an RFC 2231 language
  char letter = 0;
  uint32_t payload = 0;    // first byte of the encoded text
  uint32_t payloadEnd = 0; // at its closing "?="
};

// The word opened by "=?" at pos: a charset of token characters, one
// letter, "?", then the text up to the next "?=" (searched after the
// letter, so an escape right after it does not end the word) or the end.
bool ReadEncodedWord(const CMfcString& s, uint32_t pos, EncodedWord& w) {
  const char* p = s.data();
  const uint32_t n = s.length();
  if (pos + 2 > n || p[pos] != '=' || p[pos + 1] != '?') return false;
  uint32_t q = pos + 2;
  while (q < n && p[q] != '?') {
    const unsigned char c = static_cast<unsigned char>(p[q]);
    if (c <= ' ' || c >= 127 || c == '=' || c == '"' || c == '(' || c == ')') return false;
    ++q;
  }
  if (q >= n || q == pos + 2 || q + 2 >= n || p[q + 2] != '?') return false;
  w.start = pos;
  w.letter = p[q + 1];
  w.payload = q + 3;
  const uint32_t close = s.find("?=", q + 3);
  w.payloadEnd = close == CMfcString::npos ? n : close;
  w.end = close == CMfcString::npos ? n : close + 2;
  CMfcString charset(s, pos + 2, q - pos - 2);
  const uint32_t star = charset.find('*');
  if (star != CMfcString::npos) charset.resize(star);
  w.charset = charset;
  return true;
}

// The word's bytes; a non-zero result when it does not decode.
int32_t DecodeWordBytes(const CMfcString& s, const EncodedWord& w, CMfcString& bytes) {
  const CMfcString payload(s, w.payload, w.payloadEnd - w.payload);
  if (w.letter == 'B' || w.letter == 'b') return DecodeBase64(payload, bytes);
  if (w.letter == 'Q' || w.letter == 'q') return DecodeQEncodedWord(payload, bytes);
  return -1;
}

void AppendUtf16(std::u16string& out, const char* bytes, uint32_t n, uint32_t codePage) {
  std::u16string part;
  if (Ascii2BSTR(std::string_view(bytes, n), codePage, part)) out += part;
}

bool AllWhite(const char* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (!IsWhite(p[i])) return false;
  return true;
}

// Walks a header text: plain(from, n) for the text outside encoded words,
// decode(word) for each word (0 decoded, above 0 kept as text, below 0 stop
// the walk, which then gives false), then emit(word, decoded) after the
// text in front of it. White space between two decoded words is dropped.
template <class Plain, class Decode, class Emit>
bool WalkEncodedWords(const CMfcString& text, Plain&& plain, Decode&& decode, Emit&& emit) {
  const uint32_t n = text.length();
  uint32_t pos = 0;
  bool prevWord = false;
  while (pos < n) {
    const uint32_t at = text.find("=?", pos);
    EncodedWord w;
    if (at == CMfcString::npos || !ReadEncodedWord(text, at, w)) {
      const uint32_t to = at == CMfcString::npos ? n : at + 2;
      plain(pos, to - pos);
      pos = to;
      prevWord = false;
      continue;
    }
    const int result = decode(w);
    if (result < 0) return false;
    if (!(prevWord && result == 0 && AllWhite(text.data() + pos, at - pos))) plain(pos, at - pos);
    emit(w, result == 0);
    prevWord = result == 0;
    pos = w.end;
  }
  return true;
}

// Decodes the encoded words of an 8-bit text into UTF-8 (raw bytes for a
// charset nobody knows), keeping the text around them. False when a word
// does not decode.
bool DecodeWordsToUtf8(const CMfcString& text, CMfcString& out) {
  out.clear();
  CMfcString bytes;
  return WalkEncodedWords(
      text, [&](uint32_t from, uint32_t n) { out.append(text.data() + from, n); },
      [&](const EncodedWord& w) { return DecodeWordBytes(text, w, bytes) != 0 ? -1 : 0; },
      [&](const EncodedWord& w, bool) {
        std::u16string wide;
        const int32_t cp = Charset2Codepage(View(w.charset));
        if (cp != 0 && Ascii2BSTR(View(bytes), static_cast<uint32_t>(cp), wide)) {
          const std::string utf8 = plat::Utf16ToUtf8(wide);
          out.append(utf8.data(), static_cast<uint32_t>(utf8.size()));
        } else {
          out.append(bytes);
        }
      });
}

bool IsPlainAscii(const std::string& s) {
  for (unsigned char c : s)
    if ((c < 32 && c != '\t') || c > 126) return false;
  return true;
}

}  // namespace

CMfcString EncodeHeaderText(const CMfcString& text) {
  // Line breaks: a folded line is unfolded, any other break becomes a blank.
  std::string s;
  s.reserve(text.length());
  const char* p = text.data();
  for (uint32_t i = 0; i < text.length(); ++i) {
    const char c = p[i];
    if (c == '\0') continue;
    if (c == '\r' || c == '\n') {
      while (i + 1 < text.length() && (p[i + 1] == '\r' || p[i + 1] == '\n')) ++i;
      if (!(i + 1 < text.length() && (p[i + 1] == ' ' || p[i + 1] == '\t'))) s.push_back(' ');
      continue;
    }
    s.push_back(c);
  }
  if (IsPlainAscii(s)) return Mfc(s);
  // Blanks around the text stay outside the encoded words, which must stand
  // apart from the text next to them.
  const size_t lead = s.find_first_not_of(" \t");
  const size_t trail = s.find_last_not_of(" \t") + 1;
  const std::string before = s.substr(0, lead), after = s.substr(trail);
  s = s.substr(lead, trail - lead);
  const bool utf8 = plat::IsValidUtf8(s);
  const std::string prefix = utf8 ? "=?utf-8?B?" : "=?unknown-8bit?B?";
  // 45 bytes give 60 characters of base64: each word stays within 75.
  constexpr size_t kChunk = 45;
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = s.size() - i < kChunk ? s.size() - i : kChunk;
    if (utf8)  // never split a character
      while (n > 0 && i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) --n;
    CMfcString encoded;
    EncodeBase64(Mfc(s.substr(i, n)), encoded);
    std::string b = HeaderWordsStr(encoded);
    b.erase(b.find_last_not_of("\r\n") + 1);
    if (!out.empty()) out.push_back(' ');
    out += prefix + b + "?=";
    i += n;
  }
  return Mfc(before + out + after);
}

bool ChangeSubject(CMfcMessage* message, const CMfcString& text) {
  MIMEOPS_ENTRY("ChangeSubject");
  if (!message || text.empty()) return false;
  if (message->ClassId() == kIdTnefMessage) {
    static_cast<CMfcTnefMessage*>(message)->SetSubject(text);
    return true;
  }
  CMfcBasicMessage basic(message);
  basic.SetSubject(EncodeHeaderText(text));
  return true;
}

bool AddToSubject(CMfcMessage* message, const CMfcString& text) {
  MIMEOPS_ENTRY("AddToSubject");
  if (!message || text.empty()) return false;
  if (message->ClassId() == kIdTnefMessage) {
    auto* tnef = static_cast<CMfcTnefMessage*>(message);
    CMfcString subject = tnef->Subject();
    // The stored subject ends with its zero byte; the text goes before it.
    while (!subject.empty() && subject.data()[subject.length() - 1] == '\0')
      subject.resize(subject.length() - 1);
    subject.append(text);
    tnef->SetSubject(subject);
    return true;
  }
  CMfcBasicMessage basic(message);
  CMfcString subject = basic.SubjectText();
  subject.append(EncodeHeaderText(text));
  basic.SetSubject(subject);
  return true;
}

void RemoveMimeFields(CMfcBasicMessage& message) {
  MIMEOPS_ENTRY("RemoveMimeFields");
  CMfcHeaders* h = message.Headers();
  if (!h) return;
  CMfcField* f = h->FirstField();
  while (f) {
    CMfcField* next = f->Next();
    const CMfcString& name = f->FieldNameStr();
    if ((name.length() >= 8 && strncasecmp(name.data(), "content-", 8) == 0) ||
        (name.length() >= 12 && strncasecmp(name.data(), "mime-version", 12) == 0)) {
      MIMEOPS_TRACE(TRACE_INFO, 9, "Removing '%s' field..\n", HeaderWordsStr(name).c_str());
      h->RemoveField(f);
      delete f;
    }
    f = next;
  }
}

int32_t DecodeEncodedWord(const CMfcString& word, std::u16string& out, uint32_t defaultCodePage) {
  const uint32_t at = word.find("=?");
  EncodedWord w;
  if (at == CMfcString::npos || !ReadEncodedWord(word, at, w)) {
    AppendUtf16(out, word.data(), word.length(), defaultCodePage);
    return -1;
  }
  const int32_t cp = Charset2Codepage(View(w.charset));
  const uint32_t chosen = cp != 0 ? static_cast<uint32_t>(cp) : defaultCodePage;
  CMfcString bytes;
  const int32_t result = DecodeWordBytes(word, w, bytes);
  if (result != 0) {
    AppendUtf16(out, word.data(), word.length(), chosen);
    return result;
  }
  AppendUtf16(out, bytes.data(), bytes.length(), chosen);
  return 0;
}

CMfcString GetEncodedWordCharset(const CMfcString& text) {
  const uint32_t at = text.find("=?");
  EncodedWord w;
  if (at == CMfcString::npos || !ReadEncodedWord(text, at, w)) return CMfcString();
  if (w.letter != 'B' && w.letter != 'b' && w.letter != 'Q' && w.letter != 'q') return CMfcString();
  return w.charset;
}

void DecodeEncodedWordsToWide(const CMfcString& text, std::u16string& out,
                              uint32_t defaultCodePage) {
  MIMEOPS_TRACE(TRACE_INFO, 7, "src: '%s'\n", HeaderWordsStr(text).c_str());
  out.clear();
  std::u16string word;
  WalkEncodedWords(
      text, [&](uint32_t from, uint32_t n) { AppendUtf16(out, text.data() + from, n, defaultCodePage); },
      [&](const EncodedWord& w) {
        word.clear();
        return DecodeEncodedWord(CMfcString(text, w.start, w.end - w.start), word, defaultCodePage) == 0
                   ? 0
                   : 1;
      },
      [&](const EncodedWord&, bool) { out += word; });
  MIMEOPS_TRACE(TRACE_INFO, 7, "res: '%s'\n", plat::Utf16ToUtf8(out).c_str());
}

void DecodeFileNameWords(const CMfcString& name, CMfcString& out) {
  CMfcString decoded;
  const CMfcString& source = DecodeWordsToUtf8(name, decoded) ? decoded : name;
  // Unfolded: line breaks dropped, with a tab that follows them; the name
  // ends at a zero byte.
  std::string s;
  const char* p = source.data();
  for (uint32_t i = 0; i < source.length(); ++i) {
    const char c = p[i];
    if (c == '\0') break;
    if (c == '\r' || c == '\n') {
      while (i + 1 < source.length() && (p[i + 1] == '\r' || p[i + 1] == '\n')) ++i;
      if (i + 1 < source.length() && p[i + 1] == '\t') ++i;
      continue;
    }
    s.push_back(c);
  }
  out = Mfc(s);
  MIMEOPS_TRACE(TRACE_INFO, 1, "dest_filename = '%s'\n", s.c_str());
}

void DecodeFileNameToBuffer(const CMfcString& name, char* buffer, uint32_t size) {
  if (!buffer || size == 0) return;
  CMfcString decoded;
  DecodeFileNameWords(name, decoded);
  const uint32_t n = decoded.length() < size - 1 ? decoded.length() : size - 1;
  std::memcpy(buffer, decoded.data(), n);
  std::memset(buffer + n, 0, size - n);
}

void DecodeEncodedFileName(const CMfcString& name, CMfcString& out, uint32_t maximum) {
  MIMEOPS_TRACE(TRACE_INFO, 1, "src_filename: '%s'\n", HeaderWordsStr(name).c_str());
  CMfcString decoded;
  if (name.find("=?") == CMfcString::npos || !DecodeWordsToUtf8(name, decoded)) decoded = name;
  if (decoded.length() > maximum) {
    uint32_t cut = maximum;
    while (cut > 0 && (static_cast<unsigned char>(decoded.data()[cut]) & 0xC0) == 0x80) --cut;
    decoded.resize(cut);
  }
  out = decoded;
}

void QPHeaderWrap(CMfcString& text) {
  constexpr uint32_t kBlock = 50;
  const char* p = text.data();
  const uint32_t n = text.length();
  MIMEOPS_TRACE(TRACE_INFO, 1, "source string length: %u\n", n);
  std::string out;
  uint32_t i = 0;
  for (uint32_t block = 0; block < n; block += kBlock) {
    const uint32_t end = block + kBlock < n ? block + kBlock : n;
    MIMEOPS_TRACE(TRACE_INFO, 1, "block starts at position %u\n", block);
    MIMEOPS_TRACE(TRACE_INFO, 1, "block string: '%s'\n", std::string(p + block, end - block).c_str());
    if (block > 0) out += "\r\n\t";
    bool open = false;
    while (i < end) {
      if (p[i] == '=' && i + 1 < n && (p[i + 1] == '\r' || p[i + 1] == '\n')) {
        if (open) out += "?=\r\n\t";
        open = false;
        i += 2;
        if (i < n && (p[i] == '\r' || p[i] == '\n') && p[i] != p[i - 1]) ++i;
        continue;
      }
      if (!open) out += "=?unknown-8bit?Q?";
      open = true;
      out.push_back(p[i++]);
    }
    if (open) out += "?=";
  }
  text = Mfc(out);
}

void FormatIntoEncodedWords(CMfcString& text, const char* charset) {
  constexpr uint32_t kChunk = 50;
  const char* p = text.data();
  const uint32_t n = text.length();
  MIMEOPS_TRACE(TRACE_INFO, 1, "s_encoded.length()=%u\n", n);
  std::string out;
  uint32_t j = 0;
  while (j < n) {
    uint32_t len = kChunk;
    if (n - j < kChunk) {
      len = n - j;
      MIMEOPS_TRACE(TRACE_INFO, 1, "This is last run\n");
    }
    uint32_t offset = 0;
    if (j + len < n && p[j + len] == '=') {
      offset = 3;
    } else {
      if (len >= 1 && p[j + len - 1] == '=') offset = 2;
      if (len >= 2 && p[j + len - 2] == '=') offset = 1;
    }
    MIMEOPS_TRACE(TRACE_INFO, 1, "offset = %u\n", offset);
    const uint32_t take = j + len + offset > n ? n - j : len + offset;
    if (!out.empty()) out += "\r\n\t";
    out += "=?";
    out += charset ? charset : "";
    out += "?Q?";
    out.append(p + j, take);
    out += "?=";
    j += take;
  }
  text = Mfc(out);
}

int32_t EncodeQuotedPrintableText(const CMfcString& text, CMfcString& out) {
  static const char kHex[] = "0123456789ABCDEF";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const uint32_t n = text.length();
  const bool from = n >= 5 && std::memcmp(p, "From ", 5) == 0;
  std::string s;
  s.reserve(n * 3);
  auto hex = [&](unsigned char c) {
    s.push_back('=');
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 15]);
  };
  for (uint32_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    if (i == 0 && (c == '.' || (from && c == 'F'))) {
      hex(c);
    } else if (c == ' ') {
      s += "=20";
    } else if (c == '\r' && i + 1 < n && p[i + 1] == '\n') {
      s += "=0D=0A";
      ++i;
    } else if ((c >= 33 && c <= 60) || (c >= 62 && c <= 126)) {
      s.push_back(static_cast<char>(c));
    } else {
      hex(c);
    }
  }
  out = Mfc(s);
  return 0;
}

void WrapLines(CMfcString& text, uint32_t width) {
  if (width == 0) return;
  std::string s = HeaderWordsStr(text);
  size_t pos = 0;
  while (pos < s.size()) {
    size_t end = s.find('\n', pos);
    if (end == std::string::npos) end = s.size();
    if (end - pos <= width) {
      pos = end + 1;
      continue;
    }
    size_t brk = std::string::npos;
    for (size_t k = pos + width; k > pos; --k) {
      if (std::isspace(static_cast<unsigned char>(s[k]))) {
        brk = k;
        break;
      }
    }
    if (brk != std::string::npos) {
      s[brk] = '\n';
      pos = brk + 1;
    } else {
      s.insert(pos + width, 1, '\n');
      pos += width + 1;
    }
  }
  text = Mfc(s);
}

void WrapFlowed(CMfcString& text, uint32_t width, uint32_t breakLength) {
  if (breakLength > width) breakLength = width;
  if (breakLength == 0) return;
  const std::string s = HeaderWordsStr(text);
  std::string out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t end = s.find('\n', pos);
    const bool hasLf = end != std::string::npos;
    if (!hasLf) end = s.size();
    size_t body = end;
    const bool cr = body > pos && s[body - 1] == '\r';
    if (cr) --body;
    std::string line = s.substr(pos, body - pos);
    if (line.rfind(" ", 0) == 0 || line.rfind("From ", 0) == 0) line.insert(0, 1, ' ');
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // Broken after the last blank of the first breakLength characters (the
    // blank stays), or after breakLength characters when there is none.
    size_t from = 0;
    while (line.size() - from > width) {
      size_t cut = breakLength;
      for (size_t k = breakLength; k > 1; --k) {
        if (line[from + k - 1] == ' ') {
          cut = k;
          break;
        }
      }
      out.append(line, from, cut);
      out += "\n";
      from += cut;
    }
    out.append(line, from, std::string::npos);
    if (cr) out += "\r";
    if (hasLf) out += "\n";
    pos = hasLf ? end + 1 : s.size();
  }
  text = Mfc(out);
}

bool IsBlank(const CMfcString& text) {
  for (uint32_t i = 0; i < text.length(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text.data()[i]);
    if (!(std::isprint(c) && std::isspace(c))) return false;
  }
  return true;
}

const char* get_filename(const char* path, int32_t levels) {
  if (!path) {
    MIMEOPS_TRACE(TRACE_WARNING, 5, "get_filename(NULL, %d): NULL pathname!\n", levels);
    return "";
  }
  auto separator = [](char c) { return c == '\\' || c == '/' || c == ':'; };
  const char* result = path;
  for (const char* p = path; *p; ++p)
    if (separator(*p)) result = p + 1;
  for (int32_t l = 0; l < levels && result > path; ++l) {
    const char* p = result - 1;  // the separator before the current result
    while (p > path && !separator(p[-1])) --p;
    result = p;
  }
  MIMEOPS_TRACE(TRACE_INFO, 9, "get_filename(\"%s\", %d): result is \"%s\"\n", path, levels, result);
  return result;
}

}  // namespace velmoran::mime
