#pragma once
// The mail server's message objects for sending new mail (the class
// CDO.Message): a message with To, From, Subject and a plain-text body, its
// Fields (header fields by "urn:schemas:mailheader:<name>"), its text body
// part (the charset) and its Configuration (how Send hands the mail on).
//
// Fields: Item finds a field by name, case ignored; Append adds one and
// fails with ADO_E_OBJECT_IN_COLLECTION when the name is there already;
// values set or appended take effect when Update is called (until then
// Value reads the new value, but Send sees the last updated one). A
// message's Fields start with kMessageIdField (empty: Send then makes an
// identifier of its own); a configuration's start with kSendUsingField
// (empty), and in them a name without a scheme is taken below
// kConfigurationNamespace ("sendusing" is kSendUsingField).
//
// The mail Send writes: From, To, Subject (each when set), Date,
// MIME-Version, Message-ID, then each updated "urn:schemas:mailheader:"
// field with a value (as a header field of that name, replacing one written
// before, so a message-id value replaces the identifier), then a text/plain
// body in the body part's charset (only "utf-8": texts are UTF-8 here),
// 7bit when it is ASCII in short lines, else quoted-printable; line ends
// CR LF. MimeFormatted and AutoGenerateTextBody are taken and change
// nothing: the mail is always MIME with the text body alone. The subject is
// cleaned of control characters and non-ASCII in it becomes RFC 2047 words;
// addresses holding a CR or LF are refused (E_INVALIDARG), and so by Send
// are field values holding one and field names that are no header name.
//
// Send with sendusing kSendUsingPickup (a 32-bit integer) writes the mail
// whole under a name beginning with "." in the pickup folder
// (standins/exchange/pickup/pickup_folder.h), which must be this account's
// and closed to others for writing, and renames it to a new ".eml" name;
// any other sendusing gives CDO_E_INVALID_SENDUSING, a folder that cannot
// be used or written the system error as an HRESULT.
//
// Ownership: COM objects made with one reference, destroyed by the Release
// that brings the count to zero (thread-safe counting); every other call is
// made by one thread at a time per message. A field, body part or
// configuration handed out keeps its message's data alive.
#include <string>

#include "platform/com/unknown.h"
#include "platform/types.h"
#include "standins/exchange/store/ado.h"
#include "standins/exchange/variant.h"

namespace velmoran::exchange::cdo {

constexpr plat::com::CLSID CLSID_Message = plat::com::MakeGuid("{CD000001-8B95-11D1-82DB-00C04FB1625D}");
constexpr plat::com::IID IID_IMessage = plat::com::MakeGuid("{CD000020-8B95-11D1-82DB-00C04FB1625D}");
constexpr plat::com::IID IID_IBodyPart = plat::com::MakeGuid("{CD000021-8B95-11D1-82DB-00C04FB1625D}");
constexpr plat::com::IID IID_IConfiguration = plat::com::MakeGuid("{CD000022-8B95-11D1-82DB-00C04FB1625D}");
constexpr plat::com::IID IID_Fields = plat::com::MakeGuid("{00000564-0000-0010-8000-00AA006D2EA4}");
constexpr plat::com::IID IID_Field = plat::com::MakeGuid("{00000569-0000-0010-8000-00AA006D2EA4}");

constexpr const char kMailHeaderNamespace[] = "urn:schemas:mailheader:";
constexpr const char kMessageIdField[] = "urn:schemas:mailheader:message-id";
constexpr const char kConfigurationNamespace[] = "http://schemas.microsoft.com/cdo/configuration/";
constexpr const char kSendUsingField[] = "http://schemas.microsoft.com/cdo/configuration/sendusing";
constexpr int32_t kSendUsingPickup = 1;
constexpr const char kUtf8Charset[] = "utf-8";
// The field attribute "may be null".
constexpr LONG adFldMayBeNull = 0x40;

constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHr(0x80040154u);
// Append of a name the collection holds already.
constexpr HRESULT ADO_E_OBJECT_IN_COLLECTION = MakeHr(0x800A0D27u);
constexpr HRESULT CDO_E_INVALID_SENDUSING = MakeHr(0x80040220u);

class Field : public plat::com::IUnknown {
 public:
  virtual HRESULT get_Name(std::string& name) = 0;
  virtual HRESULT get_Value(Variant& value) = 0;
  virtual HRESULT put_Value(const Variant& value) = 0;

 protected:
  ~Field() = default;
};

class Fields : public plat::com::IUnknown {
 public:
  virtual HRESULT get_Count(LONG& count) = 0;
  // ADO_E_ITEM_NOT_FOUND for a name the collection lacks.
  virtual HRESULT get_Item(const std::string& name, Field** out) = 0;
  virtual HRESULT Append(const std::string& name, ado::DataTypeEnum type, LONG definedSize, LONG attrib,
                         const Variant& value) = 0;
  virtual HRESULT Update() = 0;

 protected:
  ~Fields() = default;
};

class IBodyPart : public plat::com::IUnknown {
 public:
  virtual HRESULT get_Charset(std::string& charset) = 0;
  virtual HRESULT put_Charset(const std::string& charset) = 0;

 protected:
  ~IBodyPart() = default;
};

class IConfiguration : public plat::com::IUnknown {
 public:
  virtual HRESULT get_Fields(Fields** out) = 0;

 protected:
  ~IConfiguration() = default;
};

class IMessage : public plat::com::IUnknown {
 public:
  virtual HRESULT put_MimeFormatted(bool value) = 0;
  virtual HRESULT put_AutoGenerateTextBody(bool value) = 0;
  virtual HRESULT put_To(const std::string& to) = 0;
  virtual HRESULT put_From(const std::string& from) = 0;
  virtual HRESULT put_Subject(const std::string& subject) = 0;
  virtual HRESULT put_TextBody(const std::string& text) = 0;
  virtual HRESULT get_TextBodyPart(IBodyPart** out) = 0;
  virtual HRESULT get_Fields(Fields** out) = 0;
  virtual HRESULT get_Configuration(IConfiguration** out) = 0;
  virtual HRESULT Send() = 0;

 protected:
  ~IMessage() = default;
};

// A new object of the class (CLSID_Message only) with the interface `iid`:
// REGDB_E_CLASSNOTREG for another class, E_NOINTERFACE for an interface a
// message lacks.
HRESULT CreateMessage(const plat::com::CLSID& clsid, const plat::com::IID& iid, void** out);

namespace test {
// The next call of the named method of any message ("To", "From",
// "Subject", "TextBody", "TextBodyPart", "Send") fails with E_FAIL.
void FailNext(const std::string& method);
// Forgets failures set and not yet used.
void ClearFailures();
}  // namespace test

}  // namespace velmoran::exchange::cdo
