#pragma once
// Content-Transfer-Encoding and Content-Disposition bodies, MIME parameters
// and the keyword tables of transfer encodings, media types and subtypes.
#include <cstdint>

#include "mime/field_body.h"
#include "mime/limits.h"
#include "mime/tokenizer.h"

namespace velmoran::mime {

enum MfcMechanismCode : int32_t {
  kCteNone = 0, kCteUnknown = 1, kCte7bit = 2, kCte8bit = 3, kCteBinary = 4,
  kCteQuotedPrintable = 5, kCteBase64 = 6, kCteUuencode = 7, kCteXxencode = 8, kCteBinhex = 9,
};

enum MfcMediaTypeCode : int32_t {
  kTypeNone = 0, kTypeUnknown = 1, kTypeText = 2, kTypeMultipart = 3, kTypeMessage = 4,
  kTypeApplication = 5, kTypeImage = 6, kTypeAudio = 7, kTypeVideo = 8, kTypeModel = 9,
};

enum MfcMediaSubtypeCode : int32_t {
  kSubNone = 0, kSubUnknown = 1, kSubPlain = 2, kSubRichtext = 3, kSubEnriched = 4,
  kSubHtml = 5, kSubMixed = 6, kSubAlternative = 7, kSubDigest = 8, kSubParallel = 9,
  kSubAppledouble = 10, kSubRfc822 = 11, kSubPartial = 12, kSubExternalBody = 13,
  kSubPostscript = 14, kSubOctetStream = 15, kSubMsTnef = 16, kSubMacBinhex40 = 17,
  kSubApplefile = 18, kSubJpeg = 19, kSubGif = 20, kSubBasic = 21, kSubMpeg = 22,
};

int32_t MechanismCode(const CMfcString& text);
const char* MechanismName(int32_t code);
void MechanismName(int32_t code, CMfcString& out);
int32_t MediaTypeCode(const CMfcString& text);
const char* MediaTypeName(int32_t code);
void MediaTypeName(int32_t code, CMfcString& out);
int32_t MediaSubtypeCode(const CMfcString& text);
const char* MediaSubtypeName(int32_t code);
void MediaSubtypeName(int32_t code, CMfcString& out);

// One attribute=value pair. The value is held unquoted and unescaped; it is
// always written quoted, with backslash and quote escaped and CR, LF and NUL
// dropped.
class CMfcParameter : public CMfcMessageComponent {
 public:
  CMfcParameter() { m_classId = kIdParameter; }
  CMfcParameter(const CMfcParameter& other);
  CMfcParameter(const CMfcString& text, CMfcMessageComponent* parent)
      : CMfcMessageComponent(text, parent) {
    m_classId = kIdParameter;
  }
  CMfcParameter& operator=(const CMfcParameter& other);
  CMfcMessageComponent* Clone() const override;
  void Parse(bool deep = false) override;
  void Clear() override {}
  void Compose() override;

  const CMfcString& Attribute() { ParseIfUnparsed(); return m_attribute; }
  const CMfcString& Value() { ParseIfUnparsed(); return m_value; }
  void SetAttribute(const CMfcString& a) { BeginChange(); m_attribute = a; }
  void SetValue(const CMfcString& v) { BeginChange(); m_value = v; }
  CMfcParameter* Next() const { return m_next; }
  void SetNext(CMfcParameter* next) { m_next = next; }

 private:
  CMfcString m_attribute;
  CMfcString m_value;
  CMfcParameter* m_next = nullptr;
};

CMfcParameter* NewParameter(const CMfcString& text, CMfcMessageComponent* parent);

// An owned, singly linked parameter list (shared by the media and disposition
// types).
class MfcParameterList {
 public:
  MfcParameterList() = default;
  ~MfcParameterList() { DeleteAll(); }
  MfcParameterList(const MfcParameterList&) = delete;
  MfcParameterList& operator=(const MfcParameterList&) = delete;

  void Append(CMfcParameter* p, CMfcMessageComponent* owner);
  void DeleteAll();
  void CloneFrom(const MfcParameterList& other, CMfcMessageComponent* owner);
  CMfcParameter* Find(const char* attribute) const;
  CMfcParameter* First() const { return m_first; }
  int32_t Count() const { return m_count; }
  // Whether parameters were dropped at the limit while scanning.
  bool LimitReached() const { return m_limitReached; }
  void NoteLimitReached() { m_limitReached = true; }
  // Appends the parameters' texts, each after the separator.
  void ComposeInto(CMfcString& out, const char* sep, uint32_t sepLen) const;

 private:
  CMfcParameter* m_first = nullptr;
  CMfcParameter* m_last = nullptr;
  int32_t m_count = 0;
  bool m_limitReached = false;
};

// Reads "; attribute=value" pairs after the type words of a media or
// disposition type into the list, at most LimitsOf(owner).parameters of
// them besides the exempt ones. Implemented once for both.
struct MfcParamScanRules {
  const char* exempt;    // attribute kept beyond the cap (or null)
  const char* fileName;  // file name attribute kept beyond the cap, with its RFC 2231 forms
  bool attributeStopsAtSemicolon;
};

// Whether attribute is name or one of its RFC 2231 forms (name*, name*N,
// name*N*), case ignored.
bool IsNameAttribute(const CMfcString& attribute, const char* name);
void ScanParameters(CMfcTokenizer& tok, const CMfcString& text, MfcParameterList& list,
                    CMfcMessageComponent* owner, bool deep, const MfcParamScanRules& rules);

class CMfcMechanism : public CMfcFieldBody {
 public:
  CMfcMechanism() { m_classId = kIdMechanism; }
  CMfcMechanism(const CMfcMechanism& other) = default;
  CMfcMechanism(const CMfcString& text, CMfcMessageComponent* parent)
      : CMfcFieldBody(text, parent) {
    m_classId = kIdMechanism;
  }
  CMfcMechanism& operator=(const CMfcMechanism& other);
  CMfcMessageComponent* Clone() const override;
  void Parse(bool deep = false) override;
  void Clear() override {}
  void Compose() override;

  int32_t AsEnum() { ParseIfUnparsed(); return m_code; }
  void SetAsEnum(int32_t code) { m_code = code; SetModified(); }

 private:
  int32_t m_code = kCteNone;
};

enum MfcDispositionCode : int32_t {
  kDispNone = 0, kDispOther = 1, kDispInline = 2, kDispAttachment = 3,
};

class CMfcDispositionType : public CMfcFieldBody {
 public:
  CMfcDispositionType() { m_classId = kIdDispositionType; }
  CMfcDispositionType(const CMfcDispositionType& other);
  CMfcDispositionType(const CMfcString& text, CMfcMessageComponent* parent)
      : CMfcFieldBody(text, parent) {
    m_classId = kIdDispositionType;
  }
  CMfcDispositionType& operator=(const CMfcDispositionType& other);
  CMfcMessageComponent* Clone() const override;
  void Parse(bool deep = false) override;
  void Clear() override;
  void Compose() override;
  virtual void TypeAsString();
  virtual void TypeFromString();

  int32_t Type() { ParseIfUnparsed(); return m_type; }
  const CMfcString& TypeStr() { ParseIfUnparsed(); return m_typeText; }
  void SetType(int32_t code);
  void SetTypeStr(const CMfcString& text);
  CMfcString Filename();
  void SetFilename(const CMfcString& name);
  CMfcParameter* FirstParameter() { ParseIfUnparsed(); return m_params.First(); }
  int32_t NumParameters() { ParseIfUnparsed(); return m_params.Count(); }
  bool ParameterLimitReached() { ParseIfUnparsed(); return m_params.LimitReached(); }
  void AddParameter(CMfcParameter* p);

 private:
  int32_t m_type = kDispNone;
  CMfcString m_typeText;
  MfcParameterList m_params;
};

CMfcMechanism* NewMechanism(const CMfcString& text, CMfcMessageComponent* parent);
CMfcDispositionType* NewDispositionType(const CMfcString& text, CMfcMessageComponent* parent);

}  // namespace velmoran::mime
