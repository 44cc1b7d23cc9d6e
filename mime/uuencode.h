#pragma once
// Uuencode and xxencode: the codec, the line tests that find encoded blocks
// (uu, xx, BinHex 4.0 and yEnc) inside a plain-text body, and
// CMfcUUBodyPart, one segment of such a body.
#include <cstdint>

#include "mime/codec_result.h"
#include "mime/component.h"

namespace velmoran::mime {

// Segment kinds of a plain-text body.
enum MfcSegmentKind : int32_t {
  kSegPlain = 0,
  kSegUndecided = 1,  // a begin line seen, uu or xx not yet known
  kSegUuencode = 2,
  kSegXxencode = 4,
  kSegBinHex = 6,
  kSegYenc = 8,     // every line up to "=yend" is data (yenc.h)
  kSegBase64 = 10,  // uuencode's base64 form: "begin-base64 mode name", base64 lines, "===="
};

class CMfcUuencode {
 public:
  CMfcUuencode();
  virtual ~CMfcUuencode();

  void SetName(const char* name);
  const char* Name() const { return m_name; }
  void SetMode(uint16_t mode) { m_mode = mode; }
  uint16_t Mode() const { return m_mode; }
  void SetDecoded(const CMfcString& s) { m_decoded = s; }
  const CMfcString& Decoded() const { return m_decoded; }
  void SetEncoded(const CMfcString& s) { m_encoded = s; }
  const CMfcString& Encoded() const { return m_encoded; }

  // Builds the encoded block (uuencode, or xxencode when xx); always true.
  bool Encode(bool xx);
  // kind 0 uu, 1 xx, other automatic. -1 fatal error, 0 automatic choice
  // failed, else the count of non-fatal problems.
  int32_t Decode(int32_t kind, bool noBegin, bool modeOptional, bool endOptional, bool nulIsBlank,
                 bool skipEmptyLines);
  // Offset in the encoded text of the last Decode's first problem, or
  // MfcCodecResult::kNoError.
  uint32_t FirstProblemAt() const { return m_firstProblem; }
  // 0 uuencode, 1 xxencode, 2 undecided.
  int32_t DetectEncoding();

 private:
  char m_name[256];
  uint16_t m_mode = 420;
  CMfcString m_decoded;
  CMfcString m_encoded;
  uint32_t m_firstProblem = MfcCodecResult::kNoError;
};

// Line tests over a position in a text (p, n). Each test that answers true
// moves pos past the line it recognised.
bool NextLine(const char* p, uint32_t n, uint32_t& pos);
bool IsBeginLine(const char* p, uint32_t n, uint32_t& pos, int32_t& mode, CMfcString& name,
                 int32_t& kind);
bool IsEncodedLine(const char* p, uint32_t n, uint32_t& pos, int32_t& kind);
bool IsEndLine(const char* p, uint32_t n, uint32_t& pos, int32_t kind);

class CMfcUUBodyPart : public CMfcMessageComponent {
 public:
  CMfcUUBodyPart() { m_classId = kIdUUBodyPart; }
  CMfcUUBodyPart(const CMfcUUBodyPart& other);
  CMfcUUBodyPart(const CMfcString& text, CMfcMessageComponent* parent)
      : CMfcMessageComponent(text, parent) {
    m_classId = kIdUUBodyPart;
  }
  CMfcUUBodyPart(const CMfcString& text, int32_t offset, int32_t kind, int32_t mode,
                 const CMfcString& name, CMfcMessageComponent* parent);
  CMfcUUBodyPart& operator=(const CMfcUUBodyPart& other);
  CMfcMessageComponent* Clone() const override { return new CMfcUUBodyPart(*this); }
  void Parse(bool /*deep*/ = false) override { m_state = kStateParsed; }
  void Clear() override {}
  void Compose() override { m_state = kStateParsed; }

  int32_t Offset() const { return m_offset; }
  int32_t Kind() const { return m_kind; }
  int32_t Mode() const { return m_mode; }
  void FileName(CMfcString& out) { ParseIfUnparsed(); out = m_fileName; }
  const CMfcString& FileNameStr() const { return m_fileName; }
  CMfcUUBodyPart* Next() const { return m_next; }
  void SetNext(CMfcUUBodyPart* next) { m_next = next; }

 private:
  int32_t m_offset = 0;
  int32_t m_kind = kSegPlain;
  int32_t m_mode = -1;
  CMfcString m_fileName;
  CMfcUUBodyPart* m_next = nullptr;
};

CMfcUUBodyPart* NewUUBodyPart(const CMfcString& text, CMfcMessageComponent* parent);

// The content of one segment: a plain segment's text as it stands, an
// encoded one decoded by its kind (uuencode, xxencode, the data fork of a
// BinHex stream, yEnc as DecodeYenc decodes it, the base64 lines of
// uuencode's base64 form), falling back to the automatic choice of uuencode or
// xxencode when that fails (a segment whose text was replaced). With name,
// the file name the segment gives its content: the one inside a BinHex
// stream when it has one, else the begin line's. With resource, the
// resource fork of a BinHex stream (empty for other kinds and for a stream
// without one): content of its own, which a scanner scans as well. A
// negative code: the segment could not be decoded, out holds what was
// decoded of it.
// Whether a content opens with the BinHex introduction line (after blank
// lines), as a BinHex file sent as an attachment does.
bool StartsAsBinHex(const CMfcString& content);

MfcCodecResult DecodeSegment(CMfcUUBodyPart& segment, CMfcString& out, CMfcString* name = nullptr,
                             CMfcString* resource = nullptr);

}  // namespace velmoran::mime
