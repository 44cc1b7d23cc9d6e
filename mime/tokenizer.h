#pragma once
// Lexical scanners for structured header text: RFC 822 (atoms, specials,
// quoted strings, comments, domain literals) and RFC 1521 (tokens and
// tspecials). Tokens are substrings of the text; nothing is copied.
#include <cstdint>

#include "mime/mfc_string.h"

namespace velmoran::mime {

enum MfcTokenType : int32_t {
  kTokError = -1,
  kTokEnd = 0,
  kTokSpecial = 1,
  kTokAtom = 2,
  kTokComment = 3,
  kTokQuotedString = 4,
  kTokDomainLiteral = 5,
  kTokTSpecial = 6,
  kTokToken = 7,
};

class CMfcTokenizer {
 public:
  virtual ~CMfcTokenizer() = default;

  // Reads the next token and returns its type.
  int Advance();
  int Restart();
  // The current token as a substring of the text, made when first asked for.
  const CMfcString& CurrentToken() const {
    if (!m_tokenValid) {
      m_token.assign(m_text, m_tokenStart, m_tokenLength);
      m_tokenValid = true;
    }
    return m_token;
  }
  int CurrentType() const { return m_type; }
  uint32_t TokenStart() const { return m_tokenStart; }
  uint32_t TokenLength() const { return m_tokenLength; }
  uint32_t NextPosition() const { return m_next; }
  const CMfcString& Text() const { return m_text; }
  void StripDelimiters();

  // True when the current token is the given one-character special/tspecial.
  bool IsSpecial(char c) const {
    return (m_type == kTokSpecial || m_type == kTokTSpecial) && m_tokenLength == 1 &&
           m_text.data()[m_tokenStart] == c;
  }

 protected:
  CMfcTokenizer() = default;
  explicit CMfcTokenizer(const CMfcString& text) : m_text(text) {}
  void ReadToken(bool rfc1521);
  virtual void ReadNext() = 0;

  CMfcString m_text;
  mutable CMfcString m_token;
  mutable bool m_tokenValid = true;
  uint32_t m_tokenStart = 0;
  uint32_t m_tokenLength = 0;
  uint32_t m_next = 0;
  int32_t m_type = kTokError;
};

class CMfcRfc822Tokenizer : public CMfcTokenizer {
 public:
  explicit CMfcRfc822Tokenizer(const CMfcString& text);
  explicit CMfcRfc822Tokenizer(const char* text);

 protected:
  void ReadNext() override { ReadToken(false); }
};

class CMfcRfc1521Tokenizer : public CMfcTokenizer {
 public:
  explicit CMfcRfc1521Tokenizer(const CMfcString& text);
  explicit CMfcRfc1521Tokenizer(const char* text);

 protected:
  void ReadNext() override { ReadToken(true); }
};

// A stretch of the tokenized text from the start of one token to the start
// or end of a later one, whitespace and comments between included.
class CMfcTokenString {
 public:
  explicit CMfcTokenString(const CMfcString& text) : m_text(text) {}
  virtual ~CMfcTokenString() = default;

  void StartAt(const CMfcTokenizer& tok);
  void ExtendThrough(const CMfcTokenizer& tok);
  void ExtendUpTo(const CMfcTokenizer& tok);
  const CMfcString& Text() const { return m_current; }
  uint32_t Start() const { return m_start; }
  uint32_t Length() const { return m_length; }

 private:
  CMfcString m_text;
  CMfcString m_current;
  uint32_t m_start = 0;
  uint32_t m_length = 0;
};

}  // namespace velmoran::mime
