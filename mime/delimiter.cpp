// Finding the delimiter lines of a multipart body: "--" and the boundary
// after a line end (CRLF, LF or a lone CR after a blank line), also with
// comments in the boundary or an extra "--", the closing delimiter marked
// ("--" after the boundary and blanks alone to the line's end); a part that
// declares the same boundary again is skipped up to the nesting limit.
#include <cstring>
#include <string>

#include "mime/body.h"

namespace velmoran::mime {

namespace {

inline bool At(const char* t, uint32_t l, uint32_t a, const char* s, uint32_t n) {
  return l - a >= n && std::memcmp(t + a, s, n) == 0;
}

// Comments removed from a delimiter line (nesting and backslash escapes).
bool StripComments(const char* t, uint32_t from, uint32_t to, std::string& out) {
  int depth = 0;
  bool any = false;
  for (uint32_t i = from; i < to; ++i) {
    const char c = t[i];
    if (c == '\\' && i + 1 < to) {
      if (depth == 0) out.push_back(t[i + 1]);
      ++i;
      continue;
    }
    if (c == '(') {
      ++depth;
      any = true;
      continue;
    }
    if (c == ')' && depth > 0) {
      --depth;
      continue;
    }
    if (depth == 0) out.push_back(c);
  }
  return any;
}

// A delimiter line whose boundary carries comments: "--" at a, K with
// comments up to the line end. Sets closing.
bool MatchWithComments(const char* t, uint32_t l, uint32_t a, const CMfcString& k, bool& closing,
                       uint32_t& lineEnd) {
  uint32_t e = a;
  const uint32_t lim = l - a > 1025 ? a + 1025 : l;
  while (e < lim && t[e] != '\r' && t[e] != '\n') ++e;
  if (e >= lim || e == l) return false;
  if (!std::memchr(t + a, '(', e - a)) return false;
  std::string s;
  if (!StripComments(t, a, e, s)) return false;
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  const std::string key(k.data(), k.length());
  if (s == key) {
    closing = false;
  } else if (s == key + "--") {
    closing = true;
  } else {
    return false;
  }
  lineEnd = e;
  return true;
}

uint32_t AfterDelimiterLine(const char* t, uint32_t l, uint32_t j, bool atP) {
  while (j < l && t[j] != '\r' && t[j] != '\n') ++j;
  if (j >= l) return l;
  if (t[j] == '\r') return (j + 1 < l && t[j + 1] == '\n') ? j + 2 : j + 1;
  if (!atP && j + 1 < l && t[j + 1] == '\r') return j + 2;
  return j + 1;
}

// The delimiter line whose boundary ends at afterK. "--" after the boundary
// closes the multipart only when blanks alone follow to the line's end, as
// lenient readers read it: a line with more after that "--" is no
// delimiter of this boundary (another boundary may begin with this one's
// closing delimiter), and nothing is found.
MfcDelimiter Finish(const char* t, uint32_t l, uint32_t start, uint32_t afterK, bool atP) {
  MfcDelimiter d;
  uint32_t j = afterK;
  if (j + 2 <= l && t[j] == '-' && t[j + 1] == '-') {
    uint32_t e = j + 2;
    while (e < l && (t[e] == ' ' || t[e] == '\t')) ++e;
    if (e < l && t[e] != '\r' && t[e] != '\n') return d;
    d.closing = true;
    j += 2;
  }
  d.found = true;
  d.start = start;
  d.next = AfterDelimiterLine(t, l, j, atP);
  return d;
}

// Whether the byte after a boundary declared in a part ends its value (a
// longer boundary that begins with this one is another).
bool EndsDeclaredBoundary(const char* t, uint32_t l, uint32_t at) {
  return at >= l || t[at] == '"' || t[at] == ';' || t[at] == ' ' || t[at] == '\t' || t[at] == '\r' || t[at] == '\n';
}

MfcDelimiter FindDelimiterAt(const char* t, uint32_t l, const CMfcString& key, uint32_t p,
                             bool first, int nesting, int maxNesting) {
  MfcDelimiter none;
  const char* k = key.data();
  const uint32_t b = key.length();
  if (p >= l) return none;
  if (At(t, l, p, "--", 2) && l - p - 2 >= b && std::memcmp(t + p + 2, k, b) == 0) {
    if (MfcDelimiter d = Finish(t, l, p, p + 2 + b, true); d.found) return d;
  }
  // A part that starts with its empty line has no header lines to pass.
  bool blank = (l - p >= 2 && t[p] == '\r' && t[p + 1] == '\n') || t[p] == '\n';
  uint32_t a = p;
  // Next CR and next LF at or after a, each searched again once passed.
  uint32_t nextCr = 0, nextLf = 0;
  bool crValid = false, lfValid = false;
  while (true) {
    if (l - a < b + 3) return none;
    const char c = t[a];
    if (c == '\r' || c == '\n') {
      if (At(t, l, a, "\r\n\r\n", 4) || At(t, l, a, "\n\n", 2) || At(t, l, a, "\r\r", 2)) blank = true;
      const bool open = blank || first;
      if (open && c == '\r' && At(t, l, a, "\r\n--", 4)) {
        if (l - a - 4 >= b && std::memcmp(t + a + 4, k, b) == 0) {
          if (MfcDelimiter d = Finish(t, l, a, a + 4 + b, false); d.found) return d;
        }
        if (At(t, l, a, "\r\n----", 6) && l - a - 6 >= b && std::memcmp(t + a + 6, k, b) == 0) {
          if (MfcDelimiter d = Finish(t, l, a, a + 6 + b, false); d.found) return d;
        }
        bool closing = false;
        uint32_t e = 0;
        if (MatchWithComments(t, l, a + 4, key, closing, e) ||
            (At(t, l, a, "\r\n----", 6) && MatchWithComments(t, l, a + 6, key, closing, e))) {
          MfcDelimiter d;
          d.found = true;
          d.start = a;
          d.closing = closing;
          d.next = AfterDelimiterLine(t, l, e, false);
          return d;
        }
      }
      if (open && c == '\n' && At(t, l, a, "\n--", 3) && l - a - 3 >= b && std::memcmp(t + a + 3, k, b) == 0) {
        if (MfcDelimiter d = Finish(t, l, a, a + 3 + b, false); d.found) return d;
      }
      if (blank && c == '\r' && At(t, l, a, "\r--", 3) && l - a - 3 >= b && std::memcmp(t + a + 3, k, b) == 0) {
        if (MfcDelimiter d = Finish(t, l, a, a + 3 + b, false); d.found) return d;
      }
      ++a;
      continue;
    }
    // (The declaration may quote the boundary or not.)
    // The short "boundary=" test comes first so that a long boundary is
    // compared only where it is declared.
    if (!blank && b > 0 && a > 35 && c == k[0] && nesting < maxNesting &&
        (EqualsNoCase(t + a - 10, 9, "boundary=") || EqualsNoCase(t + a - 9, 9, "boundary=")) &&
        std::memcmp(t + a, k, b) == 0 && EndsDeclaredBoundary(t, l, a + b)) {
      // The part declares the same boundary for a nested multipart: skip to
      // the end of the nested one.
      uint32_t from = a + b;
      MfcDelimiter d;
      do {
        d = FindDelimiterAt(t, l, key, from, false, nesting + 1, maxNesting);
        if (!d.found) return none;
        from = d.next;
      } while (!d.closing);
      a = d.next + 1 > l ? l : d.next + 1;
      blank = true;
      crValid = lfValid = false;
      continue;
    }
    if (!blank) {
      ++a;
      continue;
    }
    // Past the part's header lines only line starts matter: jump to the
    // next CR or LF.
    if (!crValid || nextCr < a) {
      const void* x = std::memchr(t + a, '\r', l - a);
      nextCr = x ? static_cast<uint32_t>(static_cast<const char*>(x) - t) : l;
      crValid = true;
    }
    if (!lfValid || nextLf < a) {
      const void* x = std::memchr(t + a, '\n', l - a);
      nextLf = x ? static_cast<uint32_t>(static_cast<const char*>(x) - t) : l;
      lfValid = true;
    }
    a = nextCr < nextLf ? nextCr : nextLf;
    if (a >= l) return none;
  }
}

}  // namespace

MfcDelimiter FindDelimiter(const char* text, uint32_t length, const CMfcString& boundary,
                           uint32_t from, bool firstSearch, int32_t maxNesting) {
  return FindDelimiterAt(text, length, boundary, from, firstSearch, 0, maxNesting);
}

}  // namespace velmoran::mime
