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
#include "platform/process/process.h"
#include "platform/text.h"
#include "platform/timers/clock.h"
#include "standins/exchange/pickup/pickup_folder.h"

namespace velmoran::exchange::cdo {

namespace {

using plat::com::ComPtr;
using plat::com::IID;

// Longest line a 7bit body may have (RFC 5322), line end excluded.
constexpr size_t kMaxLineChars = 998;
// New names tried when another writer took one.
constexpr int kNameTries = 16;

std::mutex g_failMutex;
std::multiset<std::string> g_failNext;

bool TakeFailure(const char* method) {
  std::lock_guard<std::mutex> lock(g_failMutex);
  auto it = g_failNext.find(method);
  if (it == g_failNext.end()) return false;
  g_failNext.erase(it);
  return true;
}

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

mime::CMfcString M(std::string_view s) { return mime::CMfcString(s.data(), static_cast<uint32_t>(s.size())); }

template <class I, const IID& Iid>
using Object = plat::com::SingleInterfaceObject<I, Iid>;

// Hands out another reference to `object` as `*out`.
template <class I, class T>
HRESULT HandOut(const ComPtr<T>& object, I** out) {
  if (!out) return E_POINTER;
  object->AddRef();
  *out = object.get();
  return S_OK;
}

class FieldObject final : public Object<Field, IID_Field> {
 public:
  FieldObject(std::string name, Variant value, bool updated)
      : m_name(std::move(name)), m_value(std::move(value)), m_exists(updated) {
    if (updated) m_updated = m_value;
  }

  HRESULT get_Name(std::string& name) override {
    name = m_name;
    return S_OK;
  }
  HRESULT get_Value(Variant& value) override {
    value = m_value;
    return S_OK;
  }
  HRESULT put_Value(const Variant& value) override {
    m_value = value;
    return S_OK;
  }

  const std::string& Name() const { return m_name; }
  // Null until the field was first updated.
  const Variant* Updated() const { return m_exists ? &m_updated : nullptr; }
  void Commit() {
    m_updated = m_value;
    m_exists = true;
  }

 private:
  std::string m_name;
  Variant m_value;
  Variant m_updated;
  bool m_exists;
};

class FieldsObject final : public Object<Fields, IID_Fields> {
 public:
  // `nameSpace`: the prefix of names given without a scheme (none when
  // empty); `initial`: the names the collection starts with.
  FieldsObject(std::string nameSpace, std::initializer_list<const char*> initial) : m_namespace(std::move(nameSpace)) {
    for (const char* name : initial)
      m_fields.push_back(ComPtr<FieldObject>::Adopt(new FieldObject(name, Variant(), true)));
  }

  HRESULT get_Count(LONG& count) override {
    count = static_cast<LONG>(m_fields.size());
    return S_OK;
  }
  HRESULT get_Item(const std::string& name, Field** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    const ComPtr<FieldObject>* field = Find(name);
    if (!field) return ado::ADO_E_ITEM_NOT_FOUND;
    return HandOut(*field, out);
  }
  // The type, size and attributes are not checked: values are kept as given.
  HRESULT Append(const std::string& name, ado::DataTypeEnum, LONG, LONG, const Variant& value) override {
    if (name.empty()) return E_INVALIDARG;
    if (Find(name)) return ADO_E_OBJECT_IN_COLLECTION;
    FieldObject* field = new (std::nothrow) FieldObject(FullName(name), value, false);
    if (!field) return E_OUTOFMEMORY;
    m_fields.push_back(ComPtr<FieldObject>::Adopt(field));
    return S_OK;
  }
  HRESULT Update() override {
    for (const auto& field : m_fields) field->Commit();
    return S_OK;
  }

  // The updated value of the field, null when there is none.
  const Variant* Updated(const std::string& name) const {
    const ComPtr<FieldObject>* field = Find(name);
    return field ? (*field)->Updated() : nullptr;
  }
  const std::vector<ComPtr<FieldObject>>& All() const { return m_fields; }

 private:
  std::string FullName(const std::string& name) const {
    return m_namespace.empty() || name.find(':') != std::string::npos ? name : m_namespace + name;
  }
  const ComPtr<FieldObject>* Find(const std::string& name) const {
    const std::string full = FullName(name);
    for (const auto& field : m_fields)
      if (plat::IEquals(field->Name(), full)) return &field;
    return nullptr;
  }

  std::string m_namespace;
  std::vector<ComPtr<FieldObject>> m_fields;
};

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

class MessageObject final : public Object<IMessage, IID_IMessage> {
 public:
  MessageObject()
      : m_fields(ComPtr<FieldsObject>::Adopt(new FieldsObject("", {kMessageIdField}))),
        m_bodyPart(ComPtr<BodyPartObject>::Adopt(new BodyPartObject)),
        m_configuration(ComPtr<ConfigurationObject>::Adopt(new ConfigurationObject)) {}

  // The mail is always written in MIME form, with the text body alone.
  HRESULT put_MimeFormatted(bool) override { return S_OK; }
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
    m_textBody = text;
    return S_OK;
  }
  HRESULT get_TextBodyPart(IBodyPart** out) override {
    if (TakeFailure("TextBodyPart")) return E_FAIL;
    return HandOut(m_bodyPart, out);
  }
  HRESULT get_Fields(Fields** out) override { return HandOut(m_fields, out); }
  HRESULT get_Configuration(IConfiguration** out) override { return HandOut(m_configuration, out); }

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
};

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

namespace test {

void FailNext(const std::string& method) {
  std::lock_guard<std::mutex> lock(g_failMutex);
  g_failNext.insert(method);
}

void ClearFailures() {
  std::lock_guard<std::mutex> lock(g_failMutex);
  g_failNext.clear();
}

}  // namespace test

}  // namespace velmoran::exchange::cdo
