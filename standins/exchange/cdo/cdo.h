#pragma once
// The mail server's message objects (the class CDO.Message): messages
// composed and sent through the pickup folder, and stored messages read,
// edited and saved back.
//
// Composing: a message with To, From, Subject and a plain-text body, its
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
// CR LF. The subject is cleaned of control characters and non-ASCII in it
// becomes RFC 2047 words; addresses holding a CR or LF are refused
// (E_INVALIDARG), and so by Send are field values holding one and field
// names that are no header name.
//
// Send with sendusing kSendUsingPickup (a 32-bit integer) writes the mail
// whole under a name beginning with "." in the pickup folder
// (standins/exchange/pickup/pickup_folder.h), which must be this account's
// and closed to others for writing, and renames it to a new ".eml" name;
// any other sendusing gives CDO_E_INVALID_SENDUSING, a folder that cannot
// be used or written the system error as an HRESULT.
//
// Reading and editing: a message's IDataSource opens it on an item of the
// simulated store (Open, by its store URL; at most kMaxItemBytes), on the
// bytes of an ADO stream (OpenObject with "_Stream"), or on a body part
// holding a message/rfc822 (OpenObject with "IBodyPart": the part's decoded
// content becomes the message). Save writes the message back where it was
// opened: a store item whole into the folder's "tmp/" and renamed over the
// item (so a reader sees the old or the new message, never a mix), a body
// part as its new content (encoded by the part's transfer encoding).
// Parsing and writing go through mime/: parts nobody changed are written
// back byte for byte, and the MIME library's limits bound the tree.
//
// The main body part is the message itself; a multipart part's BodyParts
// are its parts (index from 1), any other part has none. Attachments are
// the main part's parts (none for a single-part message). Media types are
// "type/subtype" in lower case ("text/plain" without a Content-Type). A
// media type put is kept on the part object (its content streams and
// ContentMediaType follow it at once) and written into the message when the
// part's Fields are read or the object is released: with parameters as the
// whole Content-Type, without them as the type (parameters kept); a type
// put back to what the message says by then changes nothing.
// A part's Fields are its header fields ("urn:schemas:mailheader:<name>",
// the field's text unfolded) and the views
// "urn:schemas:httpmail:attachmentfilename", "...:content-media-type" and
// "...:content-disposition-type"; Update writes changed and deleted
// mailheader fields into the part (values with CR or LF: E_INVALIDARG).
// Content streams are ADO memory streams (ado_stream.h) whose Flush writes
// their bytes into the part: the decoded stream of a text/* part is a text
// stream (its charset's text as ADO's UTF-16), any other a binary stream of
// the decoded bytes; the encoded stream holds the body as stored.
// TextBody and HTMLBody are the first text/plain and text/html parts
// without a file name (a TextBody put where there is none makes one in
// front). Message texts are UTF-8; 8-bit content in another charset is
// taken as Latin-1.
//
// Ownership: COM objects made with one reference, destroyed by the Release
// that brings the count to zero (thread-safe counting); every other call is
// made by one thread at a time per message. A field, body part, collection,
// stream or configuration handed out keeps its message's data alive; a body
// part deleted from its collection must not be used afterwards.
#include <cstddef>
#include <string>

#include "platform/com/unknown.h"
#include "platform/types.h"
#include "standins/exchange/infostore/vsapi.h"
#include "standins/exchange/store/ado.h"
#include "standins/exchange/store/ado_stream.h"
#include "standins/exchange/variant.h"

namespace velmoran::exchange::cdo {

inline constexpr plat::com::CLSID CLSID_Message = plat::com::MakeGuid("{CD000001-8B95-11D1-82DB-00C04FB1625D}");
inline constexpr plat::com::IID IID_IMessage = plat::com::MakeGuid("{CD000020-8B95-11D1-82DB-00C04FB1625D}");
inline constexpr plat::com::IID IID_IBodyPart = plat::com::MakeGuid("{CD000021-8B95-11D1-82DB-00C04FB1625D}");
inline constexpr plat::com::IID IID_IConfiguration = plat::com::MakeGuid("{CD000022-8B95-11D1-82DB-00C04FB1625D}");
inline constexpr plat::com::IID IID_Fields = plat::com::MakeGuid("{00000564-0000-0010-8000-00AA006D2EA4}");
inline constexpr plat::com::IID IID_Field = plat::com::MakeGuid("{00000569-0000-0010-8000-00AA006D2EA4}");
inline constexpr plat::com::IID IID_IBodyParts = plat::com::MakeGuid("{CD000023-8B95-11D1-82DB-00C04FB1625D}");
inline constexpr plat::com::IID IID_IDataSource = plat::com::MakeGuid("{CD000029-8B95-11D1-82DB-00C04FB1625D}");

constexpr const char kMailHeaderNamespace[] = "urn:schemas:mailheader:";
constexpr const char kMessageIdField[] = "urn:schemas:mailheader:message-id";
constexpr const char kConfigurationNamespace[] = "http://schemas.microsoft.com/cdo/configuration/";
constexpr const char kSendUsingField[] = "http://schemas.microsoft.com/cdo/configuration/sendusing";
constexpr int32_t kSendUsingPickup = 1;
constexpr const char kUtf8Charset[] = "utf-8";
constexpr const char kHttpMailNamespace[] = "urn:schemas:httpmail:";
// Largest stored item a data source opens: the largest the store keeps.
using vsapi::kMaxItemBytes;
// The field attribute "may be null".
constexpr LONG adFldMayBeNull = 0x40;

constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHr(0x80040154u);
// Append of a name the collection holds already.
constexpr HRESULT ADO_E_OBJECT_IN_COLLECTION = MakeHr(0x800A0D27u);
constexpr HRESULT CDO_E_INVALID_SENDUSING = MakeHr(0x80040220u);
// A data source asked to save before it was opened, or opened on a part that
// holds no message.
constexpr HRESULT CDO_E_NOT_OPENED = MakeHr(0x80040213u);
constexpr HRESULT CDO_E_INVALID_OBJECT = MakeHr(0x80040216u);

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
  // Removes the field (ADO_E_ITEM_NOT_FOUND when absent); takes effect at
  // Update.
  virtual HRESULT Delete(const std::string& name) = 0;
  virtual HRESULT Update() = 0;

 protected:
  ~Fields() = default;
};

class IBodyParts;

class IBodyPart : public plat::com::IUnknown {
 public:
  virtual HRESULT get_Charset(std::string& charset) = 0;
  virtual HRESULT put_Charset(const std::string& charset) = 0;
  virtual HRESULT get_BodyParts(IBodyParts** out) = 0;
  virtual HRESULT get_ContentMediaType(std::string& type) = 0;
  virtual HRESULT put_ContentMediaType(const std::string& type) = 0;
  virtual HRESULT get_ContentTransferEncoding(std::string& encoding) = 0;
  // Re-encodes the content with the new encoding.
  virtual HRESULT put_ContentTransferEncoding(const std::string& encoding) = 0;
  // Empty when the part names no file.
  virtual HRESULT get_FileName(std::string& name) = 0;
  virtual HRESULT get_Fields(Fields** out) = 0;
  virtual HRESULT GetDecodedContentStream(ado::Stream** out) = 0;
  virtual HRESULT GetEncodedContentStream(ado::Stream** out) = 0;

 protected:
  ~IBodyPart() = default;
};

class IBodyParts : public plat::com::IUnknown {
 public:
  virtual HRESULT get_Count(LONG& count) = 0;
  // 1-based; E_INVALIDARG outside the collection.
  virtual HRESULT get_Item(LONG index, IBodyPart** out) = 0;
  virtual HRESULT Delete(LONG index) = 0;

 protected:
  ~IBodyParts() = default;
};

class IDataSource : public plat::com::IUnknown {
 public:
  // `kind`: "IBodyPart" (source an IBodyPart) or "_Stream" (an ado::Stream).
  virtual HRESULT OpenObject(plat::com::IUnknown* source, const std::string& kind) = 0;
  // A store item by its URL (store_url.h).
  virtual HRESULT Open(const std::string& url) = 0;
  virtual HRESULT Save() = 0;

 protected:
  ~IDataSource() = default;
};

class IConfiguration : public plat::com::IUnknown {
 public:
  virtual HRESULT get_Fields(Fields** out) = 0;

 protected:
  ~IConfiguration() = default;
};

class IMessage : public plat::com::IUnknown {
 public:
  virtual HRESULT get_MimeFormatted(bool& value) = 0;
  // A read message becomes MIME (MIME-Version added); a composed one is
  // always MIME.
  virtual HRESULT put_MimeFormatted(bool value) = 0;
  virtual HRESULT put_AutoGenerateTextBody(bool value) = 0;
  virtual HRESULT put_To(const std::string& to) = 0;
  virtual HRESULT put_From(const std::string& from) = 0;
  virtual HRESULT put_Subject(const std::string& subject) = 0;
  virtual HRESULT put_TextBody(const std::string& text) = 0;
  virtual HRESULT get_From(std::string& from) = 0;
  virtual HRESULT get_Subject(std::string& subject) = 0;
  virtual HRESULT get_TextBody(std::string& text) = 0;
  virtual HRESULT get_HTMLBody(std::string& html) = 0;
  virtual HRESULT get_TextBodyPart(IBodyPart** out) = 0;
  virtual HRESULT get_BodyPart(IBodyPart** out) = 0;
  virtual HRESULT get_Attachments(IBodyParts** out) = 0;
  virtual HRESULT get_DataSource(IDataSource** out) = 0;
  // The whole message as it would be saved, in a new binary stream.
  virtual HRESULT GetStream(ado::Stream** out) = 0;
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
// "Subject", "TextBody", "TextBodyPart", "Send"; for read messages also
// "Save", "Delete", "FieldsUpdate", "Flush") fails with E_FAIL.
void FailNext(const std::string& method);
// Forgets failures set and not yet used.
void ClearFailures();
}  // namespace test

}  // namespace velmoran::exchange::cdo
