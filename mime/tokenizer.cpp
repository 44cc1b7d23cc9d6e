#include "mime/tokenizer.h"

#include <cstring>

namespace velmoran::mime {

namespace {

// Character classes in the C locale; bytes 0x80 and above are neither space
// nor control characters.
bool IsSpaceOrCtl(unsigned char c) { return c < 0x20 || c == 0x20 || c == 0x7F; }

struct Classes {
  bool special822[256] = {};
  bool special1521[256] = {};
  bool atomEnd[256] = {};
  bool tokenEnd[256] = {};
  Classes() {
    for (const char* p = ")<>@,;:.]\\"; *p; ++p) special822[static_cast<unsigned char>(*p)] = true;
    for (const char* p = ")<>@,;:/]?=\\"; *p; ++p)
      special1521[static_cast<unsigned char>(*p)] = true;
    for (int c = 0; c < 256; ++c) {
      atomEnd[c] = tokenEnd[c] = IsSpaceOrCtl(static_cast<unsigned char>(c));
    }
    for (const char* p = "()<>@,;:.[]\\\""; *p; ++p) atomEnd[static_cast<unsigned char>(*p)] = true;
    for (const char* p = "()<>@,;:/[]?=\\\""; *p; ++p)
      tokenEnd[static_cast<unsigned char>(*p)] = true;
  }
};

const Classes& Cls() {
  static const Classes c;
  return c;
}

}  // namespace

CMfcRfc822Tokenizer::CMfcRfc822Tokenizer(const CMfcString& text) : CMfcTokenizer(text) {
  ReadNext();
}
CMfcRfc822Tokenizer::CMfcRfc822Tokenizer(const char* text) : CMfcTokenizer(CMfcString(text)) {
  ReadNext();
}
CMfcRfc1521Tokenizer::CMfcRfc1521Tokenizer(const CMfcString& text) : CMfcTokenizer(text) {
  ReadNext();
}
CMfcRfc1521Tokenizer::CMfcRfc1521Tokenizer(const char* text) : CMfcTokenizer(CMfcString(text)) {
  ReadNext();
}

int CMfcTokenizer::Advance() {
  ReadNext();
  return m_type;
}

int CMfcTokenizer::Restart() {
  m_next = 0;
  ReadNext();
  return m_type;
}

namespace {

constexpr uint32_t kNoEnd = 0xFFFFFFFFu;

// The end of a quoted string or a domain literal opening at `i`: past the
// `close` that ends it, `unterminated` when the text ends first; kNoEnd when
// the text ends in an escape.
uint32_t DelimitedEnd(const unsigned char* p, uint32_t n, uint32_t i, unsigned char close, uint32_t unterminated) {
  uint32_t j = i + 1;
  for (;;) {
    if (j >= n) return unterminated;
    if (p[j] == '\\') {
      if (j + 1 >= n) return kNoEnd;
      j += 2;
      continue;
    }
    if (p[j] == close) return j + 1;
    ++j;
  }
}

// The end of a comment opening at `i`, past the parenthesis that closes it
// (comments nest); kNoEnd when the text ends first.
uint32_t CommentEnd(const unsigned char* p, uint32_t n, uint32_t i) {
  uint32_t depth = 0;
  uint32_t j = i;
  for (;;) {
    if (j >= n) return kNoEnd;
    if (p[j] == '\\') {
      if (j + 1 >= n) return kNoEnd;
      j += 2;
      continue;
    }
    if (p[j] == '(') {
      ++depth;
    } else if (p[j] == ')') {
      if (--depth == 0) return j + 1;
    }
    ++j;
  }
}

}  // namespace

void CMfcTokenizer::ReadToken(bool rfc1521) {
  const Classes& cls = Cls();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(m_text.data());
  const uint32_t n = m_text.length();
  m_tokenStart = m_next;
  m_tokenLength = 0;
  m_type = kTokEnd;
  m_tokenValid = false;
  if (m_next >= n) {
    m_tokenStart = n;
    return;
  }
  uint32_t i = m_next;
  while (i < n && IsSpaceOrCtl(p[i])) ++i;
  m_tokenStart = i;
  if (i >= n) {
    m_next = n;
    return;
  }
  const unsigned char c = p[i];
  uint32_t end;
  if (c == '"') {
    m_type = kTokQuotedString;
    end = DelimitedEnd(p, n, i, '"', n);  // unterminated: runs to the end of the text
  } else if (c == '(') {
    m_type = kTokComment;
    end = CommentEnd(p, n, i);
  } else if (c == '[') {
    m_type = kTokDomainLiteral;
    end = DelimitedEnd(p, n, i, ']', kNoEnd);
  } else if (rfc1521 ? cls.special1521[c] : cls.special822[c]) {
    m_type = rfc1521 ? kTokTSpecial : kTokSpecial;
    end = i + 1;
  } else {
    m_type = rfc1521 ? kTokToken : kTokAtom;
    const bool* stop = rfc1521 ? cls.tokenEnd : cls.atomEnd;
    uint32_t j = i + 1;
    while (j < n && !stop[p[j]]) ++j;
    end = j;
  }
  if (end == kNoEnd) {
    m_type = kTokError;
    m_tokenLength = 0;
    m_next = n;
    return;
  }
  m_tokenLength = end - i;
  m_next = end;
}

void CMfcTokenizer::StripDelimiters() {
  if (m_tokenLength < 2) return;
  char open, close;
  switch (m_type) {
    case kTokComment: open = '('; close = ')'; break;
    case kTokQuotedString: open = '"'; close = '"'; break;
    case kTokDomainLiteral: open = '['; close = ']'; break;
    default: return;
  }
  const char* p = m_text.data();
  if (p[m_tokenStart] == open) {
    ++m_tokenStart;
    --m_tokenLength;
  }
  if (m_tokenLength > 0 && p[m_tokenStart + m_tokenLength - 1] == close) --m_tokenLength;
  m_tokenValid = false;
}

void CMfcTokenString::StartAt(const CMfcTokenizer& tok) {
  m_start = tok.TokenStart();
  m_length = (tok.CurrentType() == kTokEnd || tok.CurrentType() == kTokError)
                 ? 0
                 : tok.TokenLength();
  m_current.assign(m_text, m_start, m_length);
}

void CMfcTokenString::ExtendThrough(const CMfcTokenizer& tok) {
  if (tok.TokenStart() >= m_start) {
    m_length = tok.TokenStart() + tok.TokenLength() - m_start;
    m_current.assign(m_text, m_start, m_length);
  }
}

void CMfcTokenString::ExtendUpTo(const CMfcTokenizer& tok) {
  if (tok.TokenStart() >= m_start) {
    m_length = tok.TokenStart() - m_start;
    m_current.assign(m_text, m_start, m_length);
  }
}

}  // namespace velmoran::mime
