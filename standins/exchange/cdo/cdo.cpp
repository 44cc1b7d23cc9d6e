#include "standins/exchange/cdo/cdo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "mime/codec.h"
#include "mime/header_encode.h"
#include "mime/message.h"
#include "mime/ops/header_words.h"
#include "platform/process/process.h"
#include "platform/text.h"
#include "platform/timers/clock.h"
#include "standins/exchange/cdo/message_parts.h"
#include "standins/exchange/pickup/pickup_folder.h"

namespace velmoran::exchange::cdo {

namespace {

using plat::com::ComPtr;
using plat::com::IID;

// Longest line a 7bit body may have (RFC 5322), line end excluded.
constexpr size_t kMaxLineChars = 998;
// New names tried when another writer took one.
constexpr int kNameTries = 16;

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

mime::CMfcString M(std::string_view s) { return mime::CMfcString(s.data(), static_cast<uint32_t>(s.size())); }

using detail::FieldObject;
using detail::FieldsObject;
using detail::HandOut;
using detail::TakeFailure;
template <class I, const IID& Iid>
using Object = detail::Object<I, Iid>;

class BodyPartObject final : public Object<IBodyPart, IID_IBodyPart> {
 public:
  HRESULT get_Charset(std::string& charset) override {
    charset = m_charset;
    return S_OK;
  }
  HRESULT put_Charset(const std::string& charset) override {
    if (!plat::IEquals(charset, kUtf8Charset)) return E_INVALIDARG;
    m_charset = kUtf8Charset;
    return S_OK;
  }
  const std::string& Charset() const { return m_charset; }

  // A composed message's text part holds no content of its own.
  HRESULT get_BodyParts(IBodyParts**) override { return E_NOTIMPL; }
  HRESULT get_ContentMediaType(std::string&) override { return E_NOTIMPL; }
  HRESULT put_ContentMediaType(const std::string&) override { return E_NOTIMPL; }
  HRESULT get_ContentTransferEncoding(std::string&) override { return E_NOTIMPL; }
  HRESULT put_ContentTransferEncoding(const std::string&) override { return E_NOTIMPL; }
  HRESULT get_FileName(std::string&) override { return E_NOTIMPL; }
  HRESULT get_Fields(Fields**) override { return E_NOTIMPL; }
  HRESULT GetDecodedContentStream(ado::Stream**) override { return E_NOTIMPL; }
  HRESULT GetEncodedContentStream(ado::Stream**) override { return E_NOTIMPL; }

 private:
  std::string m_charset = kUtf8Charset;
};

class ConfigurationObject final : public Object<IConfiguration, IID_IConfiguration> {
 public:
  ConfigurationObject()
      : m_fields(ComPtr<FieldsObject>::Adopt(new FieldsObject(kConfigurationNamespace, {kSendUsingField}))) {}

  HRESULT get_Fields(Fields** out) override { return HandOut(m_fields, out); }
  const FieldsObject& FieldsOf() const { return *m_fields.get(); }

 private:
  ComPtr<FieldsObject> m_fields;
};

// The body with CR LF line ends; `sevenBit` when it is ASCII without NUL
// in lines of at most kMaxLineChars.
std::string CrlfBody(std::string_view text, bool& sevenBit) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  sevenBit = true;
  size_t line = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
      line = 0;
      continue;
    }
    if (c == 0 || c >= 0x80 || ++line > kMaxLineChars) sevenBit = false;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// Writes the whole text to a new file of the folder under a "." name and
// renames it to a new ".eml" name that no other file has.
HRESULT WriteToPickupFolder(const std::string& folder, const std::string& text) {
  static std::atomic<uint32_t> counter{0};
  const auto since = plat::WallNow().time_since_epoch();
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    char stem[64];
    std::snprintf(stem, sizeof stem, "cdo%llx-%d-%u", static_cast<unsigned long long>(nanoseconds),
                  static_cast<int>(getpid()), counter.fetch_add(1));
    const std::string temporary = folder + "/." + stem + kPickupExtension;
    const std::string final = folder + "/" + stem + kPickupExtension;
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return HResultFromWin32(static_cast<uint32_t>(plat::proc::ErrorFromErrno(errno)));
    }
    int err = 0;
    for (size_t done = 0; done < text.size() && err == 0;) {
      ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n > 0)
        done += static_cast<size_t>(n);
      else if (errno != EINTR)
        err = errno;
    }
    if (err == 0 && fsync(fd) != 0) err = errno;
    if (close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) == 0) return S_OK;
    if (err == 0) err = errno;
    unlink(temporary.c_str());
    if (err != EEXIST) return HResultFromWin32(static_cast<uint32_t>(plat::proc::ErrorFromErrno(err)));
  }
  return HResultFromWin32(static_cast<uint32_t>(plat::proc::ErrorFromErrno(EEXIST)));
}

class MessageObject;

// The data source of a message: opens it on an item, a stream or a part,
// and saves it there.
class DataSourceObject final : public Object<IDataSource, IID_IDataSource> {
 public:
  explicit DataSourceObject(MessageObject* message);
  HRESULT OpenObject(plat::com::IUnknown* source, const std::string& kind) override;
  HRESULT Open(const std::string& url) override;
  HRESULT Save() override;

 private:
  ~DataSourceObject() override;
  MessageObject* m_message;
};

class MessageObject final : public Object<IMessage, IID_IMessage> {
 public:
  MessageObject()
      : m_fields(ComPtr<FieldsObject>::Adopt(new FieldsObject("", {kMessageIdField}))),
        m_bodyPart(ComPtr<BodyPartObject>::Adopt(new BodyPartObject)),
        m_configuration(ComPtr<ConfigurationObject>::Adopt(new ConfigurationObject)) {}

  HRESULT get_MimeFormatted(bool& value) override {
    value = !m_doc || detail::IsMime(*m_doc);
    return S_OK;
  }
  // A composed mail is always written in MIME form, with the text body
  // alone.
  HRESULT put_MimeFormatted(bool value) override { return m_doc && value ? detail::MakeMime(*m_doc) : S_OK; }
  HRESULT put_AutoGenerateTextBody(bool) override { return S_OK; }
  HRESULT put_To(const std::string& to) override { return PutAddress("To", to, m_to); }
  HRESULT put_From(const std::string& from) override { return PutAddress("From", from, m_from); }
  HRESULT put_Subject(const std::string& subject) override {
    if (TakeFailure("Subject")) return E_FAIL;
    m_subject = subject;
    return S_OK;
  }
  HRESULT put_TextBody(const std::string& text) override {
    if (TakeFailure("TextBody")) return E_FAIL;
    if (m_doc) return detail::PutTextBody(*m_doc, text);
    m_textBody = text;
    return S_OK;
  }
  HRESULT get_From(std::string& from) override { return ReadHeader("From", "From", m_from, from); }
  HRESULT get_Subject(std::string& subject) override { return ReadHeader("Subject", "Subject", m_subject, subject); }
  HRESULT get_TextBody(std::string& text) override { return ReadBody("text/plain", m_textBody, text); }
  HRESULT get_HTMLBody(std::string& html) override { return ReadBody("text/html", "", html); }
  HRESULT get_TextBodyPart(IBodyPart** out) override {
    if (TakeFailure("TextBodyPart")) return E_FAIL;
    return HandOut(m_bodyPart, out);
  }
  HRESULT get_BodyPart(IBodyPart** out) override {
    if (HRESULT hr = EnsureDoc(); FAILED(hr)) return hr;
    return detail::MakeBodyPart(m_doc, m_doc->root.get(), out);
  }
  HRESULT get_Attachments(IBodyParts** out) override {
    if (HRESULT hr = EnsureDoc(); FAILED(hr)) return hr;
    return detail::MakeBodyParts(m_doc, m_doc->root.get(), out);
  }
  HRESULT get_DataSource(IDataSource** out) override {
    if (!out) return E_POINTER;
    *out = new (std::nothrow) DataSourceObject(this);
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetStream(ado::Stream** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (HRESULT hr = EnsureDoc(); FAILED(hr)) return hr;
    try {
      const std::string text = detail::Serialize(*m_doc);
      ComPtr<ado::Stream> stream;
      HRESULT hr = ado::Stream::Create(&stream);
      if (SUCCEEDED(hr)) hr = stream->Open(ado::adModeReadWrite);
      if (SUCCEEDED(hr)) hr = stream->put_Type(ado::adTypeBinary);
      if (SUCCEEDED(hr) && !text.empty()) hr = stream->Write(Variant::FromBytes(std::vector<uint8_t>(text.begin(), text.end())));
      if (SUCCEEDED(hr)) hr = stream->put_Position(0);
      if (SUCCEEDED(hr)) *out = stream.detach();
      return hr;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
  HRESULT get_Fields(Fields** out) override { return HandOut(m_fields, out); }
  HRESULT get_Configuration(IConfiguration** out) override { return HandOut(m_configuration, out); }

  // The data source's view.
  std::shared_ptr<detail::Doc>& DocRef() { return m_doc; }

  HRESULT Send() override {
    if (TakeFailure("Send")) return E_FAIL;
    const Variant* sendUsing = m_configuration->FieldsOf().Updated(kSendUsingField);
    if (!sendUsing || !sendUsing->Int32() || *sendUsing->Int32() != kSendUsingPickup) return CDO_E_INVALID_SENDUSING;
    std::string text;
    if (HRESULT hr = Compose(text); FAILED(hr)) return hr;
    const std::string folder = pickup::FindPickupFolder();
    std::string error;
    if (!pickup::CheckPickupFolder(folder, error)) return E_ACCESSDENIED;
    return WriteToPickupFolder(folder, text);
  }

 private:
  // A message neither opened nor composed reads as an empty one.
  HRESULT EnsureDoc() {
    if (m_doc) return S_OK;
    return detail::LoadDoc("", m_doc);
  }
  HRESULT ReadHeader(const char* method, const char* name, const std::string& composed, std::string& out) {
    if (TakeFailure(method)) return E_FAIL;
    if (!m_doc) {
      out = composed;
      return S_OK;
    }
    try {
      std::u16string wide;
      mime::DecodeEncodedWordsToWide(M(detail::HeaderText(m_doc->root.get(), name)), wide, 65001);
      out = plat::Utf16ToUtf8(wide);
      return S_OK;
    } catch (...) {
      return E_FAIL;
    }
  }
  HRESULT ReadBody(const char* type, const std::string& composed, std::string& out) {
    if (TakeFailure(type)) return E_FAIL;
    if (!m_doc) {
      out = composed;
      return S_OK;
    }
    try {
      out = detail::TextOf(detail::FindBodyOfType(m_doc->root.get(), type));
      return S_OK;
    } catch (...) {
      return E_FAIL;
    }
  }

  HRESULT PutAddress(const char* method, const std::string& address, std::string& into) {
    if (TakeFailure(method)) return E_FAIL;
    if (HasLineBreak(address)) return E_INVALIDARG;
    into = address;
    return S_OK;
  }

  HRESULT Compose(std::string& out) {
    mime::CMfcBasicMessage message;
    mime::CMfcHeaders* headers = message.Headers();
    if (!headers) return E_OUTOFMEMORY;
    if (!m_from.empty()) message.SetFrom(M(m_from));
    if (!m_to.empty()) message.SetTo(M(m_to));
    constexpr size_t kSubjectFieldUsed = sizeof "Subject: " - 1;
    if (!m_subject.empty())
      message.SetSubject(M(mime::EncodeUnstructured(mime::CleanHeaderText(m_subject), kSubjectFieldUsed)));
    message.SetDate(plat::WallSeconds());
    message.SetAutomaticFields();
    for (const auto& field : m_fields->All()) {
      const std::string& name = field->Name();
      if (name.size() <= sizeof kMailHeaderNamespace - 1 ||
          !plat::IEquals(name.substr(0, sizeof kMailHeaderNamespace - 1), kMailHeaderNamespace))
        continue;
      std::string value;
      if (!field->Updated() || !field->Updated()->ToText(value) || value.empty()) continue;
      const std::string header = name.substr(sizeof kMailHeaderNamespace - 1);
      for (char c : header)
        if (c <= ' ' || c >= 0x7F || c == ':') return E_INVALIDARG;
      if (HasLineBreak(value)) return E_INVALIDARG;
      mime::SetFieldBodyText(headers, header.c_str(), M(mime::CleanHeaderText(value)));
    }
    bool sevenBit = true;
    std::string body = CrlfBody(m_textBody, sevenBit);
    mime::SetFieldBodyText(headers, "Content-Type", M("text/plain; charset=\"" + m_bodyPart->Charset() + "\""));
    mime::SetFieldBodyText(headers, "Content-Transfer-Encoding", sevenBit ? "7bit" : "quoted-printable");
    if (sevenBit) {
      message.SetBody(M(body));
    } else {
      mime::CMfcString encoded;
      if (mime::EncodeQuotedPrintable(M(body), encoded) != 0) return E_OUTOFMEMORY;
      message.SetBody(encoded);
    }
    const mime::CMfcString& text = message.AsString();
    out.assign(text.data(), text.length());
    return S_OK;
  }

  ComPtr<FieldsObject> m_fields;
  ComPtr<BodyPartObject> m_bodyPart;
  ComPtr<ConfigurationObject> m_configuration;
  std::string m_to;
  std::string m_from;
  std::string m_subject;
  std::string m_textBody;
  std::shared_ptr<detail::Doc> m_doc;
};

DataSourceObject::DataSourceObject(MessageObject* message) : m_message(message) { m_message->AddRef(); }
DataSourceObject::~DataSourceObject() { m_message->Release(); }

HRESULT DataSourceObject::OpenObject(plat::com::IUnknown* source, const std::string& kind) {
  if (!source) return E_INVALIDARG;
  std::shared_ptr<detail::Doc> doc;
  HRESULT hr = E_INVALIDARG;
  if (kind == "IBodyPart") {
    ComPtr<IBodyPart> part;
    hr = source->QueryInterface(IID_IBodyPart, part.put_void());
    if (SUCCEEDED(hr)) hr = detail::OpenPartMessage(part.get(), doc);
  } else if (kind == "_Stream") {
    auto* stream = dynamic_cast<ado::Stream*>(source);
    if (!stream) return E_INVALIDARG;
    const std::vector<uint8_t>& bytes = stream->Bytes();
    hr = detail::LoadDoc(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), doc);
  }
  if (SUCCEEDED(hr)) m_message->DocRef() = std::move(doc);
  return hr;
}

HRESULT DataSourceObject::Open(const std::string& url) {
  std::shared_ptr<detail::Doc> doc;
  HRESULT hr = detail::OpenStoreItem(url, doc);
  if (SUCCEEDED(hr)) m_message->DocRef() = std::move(doc);
  return hr;
}

HRESULT DataSourceObject::Save() {
  if (!m_message->DocRef()) return CDO_E_NOT_OPENED;
  return detail::SaveDoc(*m_message->DocRef());
}

}  // namespace

HRESULT CreateMessage(const plat::com::CLSID& clsid, const IID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (clsid != CLSID_Message) return REGDB_E_CLASSNOTREG;
  try {
    ComPtr<MessageObject> message = ComPtr<MessageObject>::Adopt(new MessageObject);
    return message->QueryInterface(iid, out);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}


}  // namespace velmoran::exchange::cdo
