#include "standins/exchange/cdo/message_parts.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <optional>
#include <set>

#include "mime/message.h"
#include "mime/ops/header_words.h"
#include "mime/ops/message_ops.h"
#include "platform/text.h"
#include "standins/exchange/store/store_url.h"

namespace velmoran::exchange::cdo::detail {

namespace {

using plat::com::ComPtr;

std::mutex g_failMutex;
std::multiset<std::string> g_failNext;

mime::CMfcString M(std::string_view s) { return mime::CMfcString(s.data(), static_cast<uint32_t>(s.size())); }
std::string S(const mime::CMfcString& s) { return std::string(s.data(), s.length()); }

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Folded header text on one line: CR and LF dropped.
std::string Unfold(const mime::CMfcString& text) {
  std::string out;
  out.reserve(text.length());
  for (uint32_t i = 0; i < text.length(); ++i)
    if (text[i] != '\r' && text[i] != '\n') out.push_back(text[i]);
  return out;
}

bool IsUtf8Charset(mime::CMfcEntity* entity) {
  const std::string charset = Lower(S(mime::GetCharsetParameter(entity)));
  return charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "us-ascii" || charset == "ascii";
}

std::string Latin1ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string Utf8ToLatin1(std::string_view text) {
  std::string out;
  for (char16_t unit : plat::Utf8ToUtf16(text)) out.push_back(unit < 0x100 ? static_cast<char>(unit) : '?');
  return out;
}

// Text with CR LF line ends.
std::string ToCrlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::vector<uint8_t> Utf16LeBytes(const std::string& utf8) { return plat::Utf8ToUtf16LeBytes(utf8, false); }

std::string Utf8FromUtf16LeBytes(const std::vector<uint8_t>& bytes) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    units.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  return plat::Utf16ToUtf8(units);
}

// A header name as mail writes it: "content-type" as "Content-Type".
std::string WrittenName(std::string name) {
  bool start = true;
  for (char& c : name) {
    if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    start = c == '-';
  }
  return name;
}

bool IsMultipart(mime::CMfcEntity* entity) {
  return entity && entity->Body() && entity->Body()->Kind() == mime::kBodyMultipart;
}

// Sets a header field's text, adding the field at the end when absent.
void SetHeader(mime::CMfcEntity* entity, const char* name, const std::string& text) {
  mime::CMfcHeaders* headers = entity->Headers();
  if (mime::CMfcField* field = headers->FindField(name)) {
    field->SetBodyText(M(text));
    return;
  }
  mime::CMfcField* field = mime::NewField(M(std::string(name) + ": " + text + "\r\n"), headers);
  if (!field) throw std::bad_alloc();
  headers->AddField(field);
  headers->SetModified();
}

void RemoveHeader(mime::CMfcEntity* entity, const char* name) {
  mime::CMfcHeaders* headers = entity->Headers();
  bool removed = false;
  while (mime::CMfcField* field = headers->FindField(name)) {
    headers->RemoveField(field);  // unlinks; the field is ours to free
    delete field;
    removed = true;
  }
  if (removed) headers->SetModified();
}

HRESULT WriteContent(mime::CMfcEntity* entity, const std::string& bytes) {
  return mime::ReplaceBodyPartFromString(entity, M(bytes)) ? S_OK : E_FAIL;
}

// A memory stream holding the bytes, at position 0, of the type; Flush
// writes into the sink.
HRESULT MakeStream(const std::vector<uint8_t>& bytes, LONG type, ado::Stream::FlushSink sink, ado::Stream** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  ComPtr<ado::Stream> stream;
  HRESULT hr = ado::Stream::Create(&stream);
  if (SUCCEEDED(hr)) hr = stream->Open(ado::adModeReadWrite);
  if (SUCCEEDED(hr)) hr = stream->put_Type(ado::adTypeBinary);
  if (SUCCEEDED(hr) && !bytes.empty()) hr = stream->Write(Variant::FromBytes(bytes));
  if (SUCCEEDED(hr)) hr = stream->put_Position(0);
  if (SUCCEEDED(hr)) hr = stream->put_Type(type);
  if (FAILED(hr)) return hr;
  stream->SetFlushSink(std::move(sink));
  *out = stream.detach();
  return S_OK;
}

class BodyPartsObject;

class PartObject final : public Object<IBodyPart, IID_IBodyPart> {
 public:
  PartObject(std::shared_ptr<Doc> doc, mime::CMfcEntity* entity) : m_doc(std::move(doc)), m_entity(entity) {}
  ~PartObject() override { Guard([&] { return CommitMediaType(); }); }

  const std::shared_ptr<Doc>& DocOf() const { return m_doc; }
  mime::CMfcEntity* Entity() const { return m_entity; }

  HRESULT get_Charset(std::string& charset) override {
    return Guard([&] {
      charset = S(mime::GetCharsetParameter(m_entity));
      return S_OK;
    });
  }
  HRESULT put_Charset(const std::string&) override { return E_NOTIMPL; }
  HRESULT get_BodyParts(IBodyParts** out) override {
    return Guard([&] { return MakeBodyParts(m_doc, m_entity, out); });
  }
  HRESULT get_ContentMediaType(std::string& type) override {
    return Guard([&] {
      type = EffectiveType();
      return S_OK;
    });
  }
  HRESULT put_ContentMediaType(const std::string& type) override {
    if (HasLineBreak(type) || type.empty()) return E_INVALIDARG;
    return Guard([&] { return PutMediaType(type); });
  }
  HRESULT get_ContentTransferEncoding(std::string& encoding) override {
    return Guard([&] {
      encoding = Lower(HeaderText(m_entity, "Content-Transfer-Encoding"));
      return S_OK;
    });
  }
  HRESULT put_ContentTransferEncoding(const std::string& encoding) override {
    if (HasLineBreak(encoding) || encoding.empty()) return E_INVALIDARG;
    return Guard([&] {
      mime::CMfcString decoded;
      if (!mime::ExtractBodyPartToString(m_entity, decoded)) return E_FAIL;
      m_doc->Touch(m_entity);
      SetHeader(m_entity, "Content-Transfer-Encoding", encoding);
      return WriteContent(m_entity, S(decoded));
    });
  }
  HRESULT get_FileName(std::string& name) override {
    return Guard([&] {
      mime::CMfcString decoded;
      mime::DecodeFileNameWords(m_entity->AttachmentName(), decoded);
      name = S(decoded);
      return S_OK;
    });
  }
  HRESULT get_Fields(Fields** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    return Guard([&] {
      if (HRESULT hr = CommitMediaType(); FAILED(hr)) return hr;
      std::vector<std::pair<std::string, std::string>> values;
      for (mime::CMfcField* f = m_entity->Headers()->FirstField(); f; f = f->Next())
        values.emplace_back(kMailHeaderNamespace + Lower(S(f->FieldNameStr())), Unfold(f->FieldBodyStr()));
      std::string name;
      get_FileName(name);
      values.emplace_back(std::string(kHttpMailNamespace) + "attachmentfilename", name);
      values.emplace_back(std::string(kHttpMailNamespace) + "content-media-type", MediaTypeOf(m_entity));
      std::string disposition = Lower(HeaderText(m_entity, "Content-Disposition"));
      disposition = disposition.substr(0, disposition.find(';'));
      while (!disposition.empty() && (disposition.back() == ' ' || disposition.back() == '\t')) disposition.pop_back();
      values.emplace_back(std::string(kHttpMailNamespace) + "content-disposition-type", disposition);
      AddRef();
      ComPtr<PartObject> self = ComPtr<PartObject>::Adopt(this);
      auto fields = ComPtr<FieldsObject>::Adopt(new FieldsObject(
          values, [self](const std::vector<ComPtr<FieldObject>>& all, const std::vector<std::string>& deleted) {
            return self->ApplyFields(all, deleted);
          }));
      *out = fields.detach();
      return S_OK;
    });
  }
  HRESULT GetDecodedContentStream(ado::Stream** out) override {
    return Guard([&] {
      mime::CMfcString decoded;
      if (!mime::ExtractBodyPartToString(m_entity, decoded)) return E_FAIL;
      const bool text = EffectiveType().rfind("text/", 0) == 0;
      std::vector<uint8_t> bytes;
      if (text) {
        const std::string utf8 = IsUtf8Charset(m_entity) ? S(decoded) : Latin1ToUtf8(S(decoded));
        bytes = Utf16LeBytes(utf8);
      } else {
        bytes.assign(decoded.data(), decoded.data() + decoded.length());
      }
      std::shared_ptr<Doc> doc = m_doc;
      mime::CMfcEntity* entity = m_entity;
      return MakeStream(bytes, text ? ado::adTypeText : ado::adTypeBinary,
                        [doc, entity](const std::vector<uint8_t>& now, LONG type) -> HRESULT {
                          if (TakeFailure("Flush")) return E_FAIL;
                          doc->Touch(entity);
                          try {
                            std::string content;
                            if (type == ado::adTypeText) {
                              content = Utf8FromUtf16LeBytes(now);
                              if (!IsUtf8Charset(entity)) content = Utf8ToLatin1(content);
                            } else {
                              content.assign(now.begin(), now.end());
                            }
                            return WriteContent(entity, content);
                          } catch (const std::bad_alloc&) {
                            return E_OUTOFMEMORY;
                          }
                        },
                        out);
    });
  }
  HRESULT GetEncodedContentStream(ado::Stream** out) override {
    return Guard([&] {
      const mime::CMfcString& body = m_entity->Body()->AsString();
      std::vector<uint8_t> bytes(body.data(), body.data() + body.length());
      std::shared_ptr<Doc> doc = m_doc;
      mime::CMfcEntity* entity = m_entity;
      return MakeStream(bytes, ado::adTypeBinary,
                        [doc, entity](const std::vector<uint8_t>& now, LONG) -> HRESULT {
                          if (TakeFailure("Flush")) return E_FAIL;
                          doc->Touch(entity);
                          entity->Body()->FromString(M(std::string_view(reinterpret_cast<const char*>(now.data()),
                                                                        now.size())));
                          entity->Body()->SetModified();
                          return S_OK;
                        },
                        out);
    });
  }

 private:
  template <class F>
  HRESULT Guard(F&& f) {
    try {
      return f();
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_FAIL;
    }
  }

  // The media type the part shows: a type put and not yet written, else the
  // tree's.
  std::string EffectiveType() const {
    if (!m_pending) return MediaTypeOf(m_entity);
    return Lower(m_pending->substr(0, m_pending->find(';')));
  }

  // Whether the tree already says what `type` says: the whole field for a
  // type with parameters, the media type for a bare one.
  bool TreeSays(const std::string& type) {
    if (type.find(';') == std::string::npos) return plat::IEquals(type, MediaTypeOf(m_entity));
    return Unfold(m_entity->Headers()->FindField("content-type")
                      ? m_entity->Headers()->FindField("content-type")->FieldBodyStr()
                      : mime::CMfcString()) == type;
  }

  // A media type put is kept on the object and written into the tree when
  // the object's fields are read or the object goes, unless it was put back
  // to what the tree says by then: a type changed only for a while (a named
  // text attachment read as binary) leaves the part's bytes as they were.
  HRESULT PutMediaType(const std::string& type) {
    if (TreeSays(type))
      m_pending.reset();
    else
      m_pending = type;
    return S_OK;
  }

  HRESULT CommitMediaType() {
    if (!m_pending) return S_OK;
    const std::string type = *m_pending;
    m_pending.reset();
    if (TreeSays(type)) return S_OK;
    m_doc->Touch(m_entity);
    std::string text = type;
    mime::CMfcField* field = m_entity->Headers()->FindField("content-type");
    if (type.find(';') == std::string::npos && field) {
      const std::string current = Unfold(field->FieldBodyStr());
      const size_t semicolon = current.find(';');
      if (semicolon != std::string::npos) text += current.substr(semicolon);
    }
    SetHeader(m_entity, "Content-Type", text);
    return S_OK;
  }

  HRESULT ApplyFields(const std::vector<ComPtr<FieldObject>>& all, const std::vector<std::string>& deleted) {
    if (TakeFailure("FieldsUpdate")) return E_FAIL;
    return Guard([&] {
      const size_t prefix = sizeof kMailHeaderNamespace - 1;
      auto headerName = [&](const std::string& name) -> std::string {
        if (name.size() <= prefix || !plat::IEquals(name.substr(0, prefix), kMailHeaderNamespace)) return "";
        return name.substr(prefix);
      };
      for (const auto& field : all) {
        std::string value;
        if (headerName(field->Name()).empty() || !field->Value().ToText(value)) continue;
        if (HasLineBreak(value)) return E_INVALIDARG;
        for (char c : headerName(field->Name()))
          if (c <= ' ' || c >= 0x7F || c == ':') return E_INVALIDARG;
      }
      m_doc->Touch(m_entity);
      for (const std::string& name : deleted)
        if (!headerName(name).empty()) RemoveHeader(m_entity, headerName(name).c_str());
      for (const auto& field : all) {
        const std::string header = headerName(field->Name());
        std::string value, before;
        if (header.empty() || !field->Value().ToText(value)) continue;
        if (field->Updated() && field->Updated()->ToText(before) && before == value &&
            m_entity->Headers()->FindField(header.c_str()))
          continue;
        SetHeader(m_entity, WrittenName(header).c_str(), value);
      }
      return S_OK;
    });
  }

  std::shared_ptr<Doc> m_doc;
  mime::CMfcEntity* m_entity;
  std::optional<std::string> m_pending;
};

// The parts are looked up through an index of the owner's part list, made
// in one pass and again only after the owner changed (Doc::LastChangeOf), so
// a walk over all the items costs one pass, not one per item, also when it
// changes items. A deletion through the collection keeps the index.
class BodyPartsObject final : public Object<IBodyParts, IID_IBodyParts> {
 public:
  BodyPartsObject(std::shared_ptr<Doc> doc, mime::CMfcEntity* owner) : m_doc(std::move(doc)), m_owner(owner) {}

  HRESULT get_Count(LONG& count) override {
    count = static_cast<LONG>(Index().size());
    return S_OK;
  }
  HRESULT get_Item(LONG index, IBodyPart** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    const std::vector<mime::CMfcBodyPart*>& parts = Index();
    if (index < 1 || static_cast<size_t>(index) > parts.size()) return E_INVALIDARG;
    return MakeBodyPart(m_doc, parts[static_cast<size_t>(index) - 1], out);
  }
  HRESULT Delete(LONG index) override {
    if (TakeFailure("Delete")) return E_FAIL;
    const std::vector<mime::CMfcBodyPart*>& parts = Index();
    if (index < 1 || static_cast<size_t>(index) > parts.size()) return E_INVALIDARG;
    if (!m_owner->RemovePartAt(index - 1)) return E_FAIL;
    m_doc->Touch(m_owner);
    m_parts.erase(m_parts.begin() + (index - 1));
    m_indexed = m_doc->generation;
    return S_OK;
  }

 private:
  const std::vector<mime::CMfcBodyPart*>& Index() {
    if (!m_made || m_indexed < m_doc->LastChangeOf(m_owner)) {
      m_parts.clear();
      if (IsMultipart(m_owner))
        for (mime::CMfcBodyPart* p = m_owner->Body()->FirstBodyPart(); p; p = p->Next()) m_parts.push_back(p);
      m_indexed = m_doc->generation;
      m_made = true;
    }
    return m_parts;
  }

  std::shared_ptr<Doc> m_doc;
  mime::CMfcEntity* m_owner;
  std::vector<mime::CMfcBodyPart*> m_parts;
  uint64_t m_indexed = 0;
  bool m_made = false;
};

}  // namespace

bool TakeFailure(const char* method) {
  std::lock_guard<std::mutex> lock(g_failMutex);
  auto it = g_failNext.find(method);
  if (it == g_failNext.end()) return false;
  g_failNext.erase(it);
  return true;
}

// ---- fields

FieldsObject::FieldsObject(std::string nameSpace, std::initializer_list<const char*> initial)
    : m_namespace(std::move(nameSpace)) {
  for (const char* name : initial) m_fields.push_back(ComPtr<FieldObject>::Adopt(new FieldObject(name, Variant(), true)));
}

FieldsObject::FieldsObject(const std::vector<std::pair<std::string, std::string>>& values, UpdateSink sink)
    : m_sink(std::move(sink)) {
  for (const auto& [name, value] : values) {
    if (Find(name)) continue;
    m_fields.push_back(ComPtr<FieldObject>::Adopt(new FieldObject(name, Variant::FromString(value), true)));
  }
}

HRESULT FieldsObject::get_Count(LONG& count) {
  count = static_cast<LONG>(m_fields.size());
  return S_OK;
}

HRESULT FieldsObject::get_Item(const std::string& name, Field** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  const ComPtr<FieldObject>* field = Find(name);
  if (!field) return ado::ADO_E_ITEM_NOT_FOUND;
  return HandOut(*field, out);
}

HRESULT FieldsObject::Append(const std::string& name, ado::DataTypeEnum, LONG, LONG, const Variant& value) {
  if (name.empty()) return E_INVALIDARG;
  if (Find(name)) return ADO_E_OBJECT_IN_COLLECTION;
  FieldObject* field = new (std::nothrow) FieldObject(FullName(name), value, false);
  if (!field) return E_OUTOFMEMORY;
  m_fields.push_back(ComPtr<FieldObject>::Adopt(field));
  return S_OK;
}

HRESULT FieldsObject::Delete(const std::string& name) {
  const ComPtr<FieldObject>* field = Find(name);
  if (!field) return ado::ADO_E_ITEM_NOT_FOUND;
  m_deleted.push_back((*field)->Name());
  m_fields.erase(m_fields.begin() + (field - m_fields.data()));
  return S_OK;
}

HRESULT FieldsObject::Update() {
  if (m_sink) {
    if (HRESULT hr = m_sink(m_fields, m_deleted); FAILED(hr)) return hr;
  }
  m_deleted.clear();
  for (const auto& field : m_fields) field->Commit();
  return S_OK;
}

const Variant* FieldsObject::Updated(const std::string& name) const {
  const ComPtr<FieldObject>* field = Find(name);
  return field ? (*field)->Updated() : nullptr;
}

std::string FieldsObject::FullName(const std::string& name) const {
  return m_namespace.empty() || name.find(':') != std::string::npos ? name : m_namespace + name;
}

const ComPtr<FieldObject>* FieldsObject::Find(const std::string& name) const {
  const std::string full = FullName(name);
  for (const auto& field : m_fields)
    if (plat::IEquals(field->Name(), full)) return &field;
  return nullptr;
}

// ---- documents

HRESULT LoadDoc(std::string_view text, std::shared_ptr<Doc>& out) {
  try {
    auto doc = std::make_shared<Doc>();
    doc->root.reset(mime::CMfcMessage::Create(M(text), nullptr));
    if (!doc->root) return E_OUTOFMEMORY;
    out = std::move(doc);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

std::string Serialize(Doc& doc) {
  if (!doc.root) return "";
  mime::CMfcString text;
  doc.root->AppendTo(text);
  return S(text);
}

HRESULT SaveDoc(Doc& doc) {
  if (!doc.IsOpen()) return CDO_E_NOT_OPENED;
  if (TakeFailure("Save")) return E_FAIL;
  try {
    const std::string text = Serialize(doc);
    if (doc.parentPart) {
      if (doc.parentDoc) doc.parentDoc->Touch(doc.parentPart);
      return WriteContent(doc.parentPart, text);
    }
    if (doc.itemUrl.empty()) return CDO_E_NOT_OPENED;
    store::StoreUrl url;
    if (!store::ParseStoreUrl(doc.itemUrl, url)) return E_INVALIDARG;
    std::unique_ptr<store::MailStore> holder;
    store::StoreObject item;
    HRESULT hr = store::MailStore::OpenFor(url, holder);
    if (SUCCEEDED(hr)) hr = holder->Find(url, item);
    if (SUCCEEDED(hr)) hr = holder->ReplaceItem(item, text);
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT OpenStoreItem(const std::string& urlText, std::shared_ptr<Doc>& out) {
  store::StoreUrl url;
  if (!store::ParseStoreUrl(urlText, url)) return E_INVALIDARG;
  std::unique_ptr<store::MailStore> holder;
  store::StoreObject item;
  HRESULT hr = store::MailStore::OpenFor(url, holder);
  if (SUCCEEDED(hr)) hr = holder->Find(url, item);
  if (SUCCEEDED(hr) && item.isFolder) hr = CDO_E_INVALID_OBJECT;
  std::string content;
  if (SUCCEEDED(hr)) hr = holder->ReadItem(item, content, kMaxItemBytes);
  if (SUCCEEDED(hr)) hr = LoadDoc(content, out);
  if (SUCCEEDED(hr)) out->itemUrl = urlText;
  return hr;
}

HRESULT OpenPartMessage(IBodyPart* part, std::shared_ptr<Doc>& out) {
  auto* object = dynamic_cast<PartObject*>(part);
  if (!object) return CDO_E_INVALID_OBJECT;
  try {
    mime::CMfcString decoded;
    if (!mime::ExtractBodyPartToString(object->Entity(), decoded)) return CDO_E_INVALID_OBJECT;
    HRESULT hr = LoadDoc(std::string_view(decoded.data(), decoded.length()), out);
    if (FAILED(hr)) return hr;
    out->parentDoc = object->DocOf();
    out->parentPart = object->Entity();
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT MakeBodyPart(const std::shared_ptr<Doc>& doc, mime::CMfcEntity* entity, IBodyPart** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!entity) return E_INVALIDARG;
  PartObject* part = new (std::nothrow) PartObject(doc, entity);
  if (!part) return E_OUTOFMEMORY;
  *out = part;
  return S_OK;
}

HRESULT MakeBodyParts(const std::shared_ptr<Doc>& doc, mime::CMfcEntity* owner, IBodyParts** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  BodyPartsObject* parts = new (std::nothrow) BodyPartsObject(doc, owner);
  if (!parts) return E_OUTOFMEMORY;
  *out = parts;
  return S_OK;
}

std::string MediaTypeOf(mime::CMfcEntity* entity) {
  if (!entity) return "";
  const std::string type = Lower(S(entity->MediaTypeStr()));
  return type.empty() ? "text/plain" : type;
}

std::string TextOf(mime::CMfcEntity* entity) {
  mime::CMfcString decoded;
  if (!entity || !mime::ExtractBodyPartToString(entity, decoded)) return "";
  return IsUtf8Charset(entity) ? S(decoded) : Latin1ToUtf8(S(decoded));
}

mime::CMfcEntity* FindBodyOfType(mime::CMfcEntity* top, const char* mediaType) {
  if (!top) return nullptr;
  if (IsMultipart(top)) {
    for (mime::CMfcBodyPart* p = top->Body()->FirstBodyPart(); p; p = p->Next())
      if (mime::CMfcEntity* found = FindBodyOfType(p, mediaType)) return found;
    return nullptr;
  }
  if (MediaTypeOf(top) != mediaType || !top->AttachmentName().empty()) return nullptr;
  const std::string disposition = Lower(HeaderText(top, "Content-Disposition"));
  return disposition.rfind("attachment", 0) == 0 ? nullptr : top;
}

HRESULT PutTextBody(Doc& doc, const std::string& text) {
  if (!doc.root) return CDO_E_NOT_OPENED;
  try {
    doc.Touch(doc.root.get());
    const std::string crlf = ToCrlf(text);
    if (mime::CMfcEntity* body = FindBodyOfType(doc.root.get(), "text/plain")) {
      const std::string content = IsUtf8Charset(body) ? crlf : Utf8ToLatin1(crlf);
      doc.Touch(body);
      return WriteContent(body, content);
    }
    if (!IsMultipart(doc.root.get())) {
      SetHeader(doc.root.get(), "Content-Type", "text/plain; charset=\"utf-8\"");
      SetHeader(doc.root.get(), "Content-Transfer-Encoding", "8bit");
      return WriteContent(doc.root.get(), crlf);
    }
    const std::string partText =
        "Content-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + crlf;
    mime::CMfcBodyPart* part = mime::NewBodyPart(M(partText), doc.root->Body());
    if (!part) return E_OUTOFMEMORY;
    doc.root->Body()->AddBodyPart(part, 0);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

bool IsMime(Doc& doc) {
  if (!doc.root) return true;
  mime::CMfcHeaders* headers = doc.root->Headers();
  return headers->HasField("mime-version") || headers->HasField("content-type");
}

HRESULT MakeMime(Doc& doc) {
  if (!doc.root) return S_OK;
  try {
    doc.Touch(doc.root.get());
    if (!doc.root->Headers()->HasField("mime-version")) SetHeader(doc.root.get(), "MIME-Version", "1.0");
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

std::string HeaderText(mime::CMfcEntity* entity, const char* name) {
  if (!entity) return "";
  mime::CMfcField* field = entity->Headers()->FindField(name);
  return field ? Unfold(field->FieldBodyStr()) : "";
}

}  // namespace velmoran::exchange::cdo::detail

namespace velmoran::exchange::cdo::test {

void FailNext(const std::string& method) {
  std::lock_guard<std::mutex> lock(detail::g_failMutex);
  detail::g_failNext.insert(method);
}

void ClearFailures() {
  std::lock_guard<std::mutex> lock(detail::g_failMutex);
  detail::g_failNext.clear();
}

}  // namespace velmoran::exchange::cdo::test
