#include "mime/enclosed.h"

#include <cstring>
#include <vector>

#include "mime/codec.h"
#include "mime/decodings.h"
#include "mime/media_type.h"

namespace velmoran::mime {

namespace {

// Where the line at pos ends, its line feed included.
uint32_t LineEnd(const char* s, uint32_t n, uint32_t pos) {
  const void* lf = std::memchr(s + pos, '\n', n - pos);
  return lf ? static_cast<uint32_t>(static_cast<const char*>(lf) - s) + 1 : n;
}

bool IsFromLine(const char* s, uint32_t n, uint32_t pos) {
  return n - pos >= 5 && std::memcmp(s + pos, "From ", 5) == 0;
}

// ---- BER ------------------------------------------------------------------

// Nesting deeper than this is not followed (real signatures nest a few
// levels; a constructed octet string rarely more than two).
constexpr int kMaxBerDepth = 32;

constexpr uint8_t kTagInteger = 0x02;
constexpr uint8_t kTagOctetString = 0x04;
constexpr uint8_t kTagOid = 0x06;
constexpr uint8_t kTagSequence = 0x30;
constexpr uint8_t kTagSet = 0x31;
constexpr uint8_t kTagExplicit0 = 0xA0;
constexpr uint8_t kConstructed = 0x20;
// 1.2.840.113549.1.7.2, id-signedData.
constexpr uint8_t kSignedDataOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};

// One element: its identifier octet (a high tag number keeps only the
// first), where its contents begin and, for a definite length, end.
struct Element {
  uint8_t tag = 0;
  bool indefinite = false;
  size_t start = 0;
  size_t end = 0;  // definite length only
};

class Ber {
 public:
  explicit Ber(const uint8_t* p) : m_p(p) {}

  // The header of the element at pos, which must lie within [pos, limit).
  bool Header(size_t pos, size_t limit, Element& e) const {
    if (pos >= limit) return false;
    e.tag = m_p[pos++];
    if ((e.tag & 0x1F) == 0x1F) {
      for (int k = 0;; ++k) {
        if (pos >= limit || k > 4) return false;
        if ((m_p[pos++] & 0x80) == 0) break;
      }
    }
    if (pos >= limit) return false;
    const uint8_t first = m_p[pos++];
    e.indefinite = first == 0x80;
    if (e.indefinite) {
      e.start = pos;
      return (e.tag & kConstructed) != 0;
    }
    size_t length = first;
    if (first > 0x80) {
      const int bytes = first & 0x7F;
      if (bytes > 4) return false;
      length = 0;
      for (int k = 0; k < bytes; ++k) {
        if (pos >= limit) return false;
        length = (length << 8) | m_p[pos++];
      }
    }
    if (length > limit - pos) return false;
    e.start = pos;
    e.end = pos + length;
    return true;
  }

  // Where the element at pos ends (past its end-of-contents octets when its
  // length is indefinite).
  bool End(size_t pos, size_t limit, int depth, size_t& end) const {
    Element e;
    if (!Header(pos, limit, e)) return false;
    if (!e.indefinite) {
      end = e.end;
      return true;
    }
    if (depth >= kMaxBerDepth) return false;
    size_t at = e.start;
    while (!EndOfContents(at, limit))
      if (!End(at, limit, depth + 1, at)) return false;
    end = at + 2;
    return true;
  }

  // The children of a constructed element: First, then Next until false.
  bool First(const Element& parent, size_t limit, Element& child, size_t& at) const {
    at = parent.start;
    return Child(parent, limit, child, at);
  }
  bool Next(const Element& parent, size_t limit, int depth, Element& child, size_t& at) const {
    if (!End(at, ParentLimit(parent, limit), depth, at)) return false;
    return Child(parent, limit, child, at);
  }

  // Lists where the octets of an octet string stand, primitive or
  // constructed (whose pieces must all be there), and counts them in
  // `total`: the caller copies them at once.
  bool Octets(const Element& e, size_t limit, int depth, std::vector<Element>& pieces, size_t& total) const {
    if (e.tag == kTagOctetString) {
      if (e.indefinite) return false;
      pieces.push_back(e);
      total += e.end - e.start;
      return true;
    }
    if (e.tag != (kTagOctetString | kConstructed) || depth >= kMaxBerDepth) return false;
    const size_t end = ParentLimit(e, limit);
    for (size_t at = e.start;;) {
      if (e.indefinite ? EndOfContents(at, end) : at == end) return true;
      Element piece;
      if (!Header(at, end, piece) || !Octets(piece, end, depth + 1, pieces, total) || !End(at, end, depth + 1, at))
        return false;
    }
  }

  bool Is(const Element& e, const uint8_t* bytes, size_t n) const {
    return !e.indefinite && e.end - e.start == n && std::memcmp(m_p + e.start, bytes, n) == 0;
  }

 private:
  bool EndOfContents(size_t at, size_t limit) const { return at + 2 <= limit && m_p[at] == 0 && m_p[at + 1] == 0; }
  static size_t ParentLimit(const Element& parent, size_t limit) { return parent.indefinite ? limit : parent.end; }
  // The child at `at`, unless the parent's contents end there.
  bool Child(const Element& parent, size_t limit, Element& child, size_t at) const {
    const size_t end = ParentLimit(parent, limit);
    if (parent.indefinite ? EndOfContents(at, end) : at >= end) return false;
    return Header(at, end, child);
  }

  const uint8_t* m_p;
};

}  // namespace

bool MboxMails(const CMfcString& text, std::vector<CMfcString>& mails, size_t maxMails) {
  mails.clear();
  const char* s = text.data();
  const uint32_t n = text.length();
  if (!IsFromLine(s, n, 0)) return false;
  uint32_t start = LineEnd(s, n, 0);
  bool afterEmpty = false;
  for (uint32_t pos = start; pos < n;) {
    const uint32_t next = LineEnd(s, n, pos);
    if (afterEmpty && IsFromLine(s, n, pos)) {
      if (mails.size() >= maxMails) return false;
      mails.emplace_back(text, start, pos - start);
      start = next;
      afterEmpty = false;
    } else {
      const uint32_t length = next - pos;
      afterEmpty = (length == 1 && s[pos] == '\n') || (length == 2 && s[pos] == '\r' && s[pos + 1] == '\n');
    }
    pos = next;
  }
  if (mails.size() >= maxMails) return false;
  mails.emplace_back(text, start, n - start);
  return true;
}

bool SignedDataContent(const CMfcString& ber, CMfcString& content) {
  content.clear();
  const Ber b(reinterpret_cast<const uint8_t*>(ber.data()));
  const size_t n = ber.length();
  // ContentInfo: SEQUENCE { id-signedData, [0] EXPLICIT SignedData }.
  Element info, type, wrapped, signedData, field, encap, inner, octets;
  size_t at = 0, atSigned = 0, atField = 0, atEncap = 0, atInner = 0;
  if (!b.Header(0, n, info) || info.tag != kTagSequence) return false;
  if (!b.First(info, n, type, at) || type.tag != kTagOid || !b.Is(type, kSignedDataOid, sizeof kSignedDataOid))
    return false;
  if (!b.Next(info, n, 1, wrapped, at) || wrapped.tag != kTagExplicit0) return false;
  if (!b.First(wrapped, n, signedData, atSigned) || signedData.tag != kTagSequence) return false;
  // SignedData: SEQUENCE { version, digestAlgorithms SET, encapContentInfo, ... }.
  if (!b.First(signedData, n, field, atField) || field.tag != kTagInteger) return false;
  if (!b.Next(signedData, n, 3, field, atField) || field.tag != kTagSet) return false;
  if (!b.Next(signedData, n, 3, encap, atField) || encap.tag != kTagSequence) return false;
  // EncapsulatedContentInfo: SEQUENCE { eContentType, [0] EXPLICIT OCTET STRING }.
  if (!b.First(encap, n, inner, atEncap) || inner.tag != kTagOid) return false;
  if (!b.Next(encap, n, 4, inner, atEncap) || inner.tag != kTagExplicit0) return false;
  if (!b.First(inner, n, octets, atInner)) return false;
  // Copied once, into room made for all of it: a content cut into many small
  // pieces costs no more than one piece.
  std::vector<Element> pieces;
  size_t total = 0;
  if (!b.Octets(octets, n, 5, pieces, total)) return false;
  content.reserve(static_cast<uint32_t>(total));
  for (const Element& piece : pieces)
    content.append(ber.data() + piece.start, static_cast<uint32_t>(piece.end - piece.start));
  return true;
}

bool IsOpaqueSigned(CMfcEntity& entity) {
  CMfcHeaders* h = entity.Headers();
  if (!h->HasContentType()) return false;
  CMfcMediaType* type = h->ContentType();
  if (type->Type() != kTypeApplication ||
      (!EqualsNoCase(type->SubtypeStr(), "pkcs7-mime") && !EqualsNoCase(type->SubtypeStr(), "x-pkcs7-mime")))
    return false;
  const CMfcString smime = type->ParamValue("smime-type");
  return smime.empty() || EqualsNoCase(smime, "signed-data");
}

bool SignedEntity(CMfcEntity& entity, CMfcString& text) {
  text.clear();
  if (!IsOpaqueSigned(entity)) return false;
  const CMfcString& body = entity.Body()->AsString();
  CMfcString der;
  switch (TransferEncodingOf(entity)) {
    case kCteBase64: DecodeBase64(body, der); break;
    case kCteQuotedPrintable: DecodeQuotedPrintableBody(body, der, false); break;
    default: der = body; break;
  }
  return SignedDataContent(der, text) && !text.empty();
}

}  // namespace velmoran::mime
