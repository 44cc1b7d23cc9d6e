#pragma once
// CMfcMediaType: the body of a Content-Type field: type, subtype and
// parameters.
#include <cstdint>
#include <string_view>

#include "mime/mechanism.h"

namespace velmoran::mime {

class CMfcMediaType : public CMfcFieldBody {
 public:
  CMfcMediaType() { m_classId = kIdMediaType; }
  CMfcMediaType(const CMfcMediaType& other);
  CMfcMediaType(const CMfcString& text, CMfcMessageComponent* parent)
      : CMfcFieldBody(text, parent) {
    m_classId = kIdMediaType;
  }
  CMfcMediaType& operator=(const CMfcMediaType& other);
  CMfcMessageComponent* Clone() const override;
  void Parse(bool deep = false) override;
  void Clear() override;
  void Compose() override;
  virtual void CreateBoundary(int32_t level);
  virtual void TypeAsString();
  virtual void TypeFromString();
  virtual void SubtypeAsString();
  virtual void SubtypeFromString();

  int32_t Type() { ParseIfUnparsed(); return m_type; }
  int32_t Subtype() { ParseIfUnparsed(); return m_subtype; }
  const CMfcString& TypeStr() { ParseIfUnparsed(); return m_typeText; }
  const CMfcString& SubtypeStr() { ParseIfUnparsed(); return m_subtypeText; }
  void SetType(int32_t code);
  void SetSubtype(int32_t code);
  void SetTypeStr(const CMfcString& word);
  void SetSubtypeStr(const CMfcString& word);
  CMfcString Boundary() { return ParamValue("boundary"); }
  void SetBoundary(const CMfcString& v) { SetParam("boundary", v); }
  CMfcString Name() { return ParamValue("name"); }
  void SetName(const CMfcString& v) { SetParam("name", v); }
  // Value of the first parameter of that name (ignoring case), else empty.
  CMfcString ParamValue(const char* attribute);
  // Sets the first parameter of that name, or appends a new one.
  void SetParam(const char* attribute, const CMfcString& value);
  CMfcParameter* FirstParameter() { ParseIfUnparsed(); return m_params.First(); }
  int32_t NumParameters() { ParseIfUnparsed(); return m_params.Count(); }
  bool ParameterLimitReached() { ParseIfUnparsed(); return m_params.LimitReached(); }
  void AddParameter(CMfcParameter* p);
  void DeleteAllParameters();

 private:
  int32_t m_type = kTypeNone;
  int32_t m_subtype = kSubNone;
  CMfcString m_typeText;
  CMfcString m_subtypeText;
  MfcParameterList m_params;
};

CMfcMediaType* NewMediaType(const CMfcString& text, CMfcMessageComponent* parent);

// Whether a body of the type is one whole mail: message/rfc822, and the
// types mail readers open alike, message/global (a mail with UTF-8 headers)
// and message/news. Case is ignored; the second form takes "type/subtype".
bool IsEnclosedMailType(int32_t type, const CMfcString& subtype);
bool IsEnclosedMailType(std::string_view mediaType);
// Whether the body is a mail that readers open: a message of any subtype
// but the reports (delivery-status, disposition-notification, their global
// forms, feedback-report), as lenient readers read them: the enclosed mail
// types, a piece of a partial mail whatever its number (the first piece
// holds the whole mail when it is the only one and its start otherwise; a
// piece numbered otherwise, "01", "2" or none, may hold a whole mail too),
// message/external-body and subtypes by other names. The second form takes
// "type/subtype".
bool CarriesWholeMail(CMfcMediaType& type);
bool CarriesWholeMail(std::string_view mediaType);

}  // namespace velmoran::mime
