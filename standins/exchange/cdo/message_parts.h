#pragma once
// Inside the message objects (cdo.h): the field collections, and read
// messages as a tree of mime/ entities with their body part objects,
// collections and content streams. Not part of the stand-in's API.
//
// A Doc owns one parsed message and knows where Save writes it; body part
// objects, collections and streams hold a shared reference to the Doc and
// point at entities inside it. One thread at a time per Doc.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "mime/body.h"
#include "platform/com/unknown.h"
#include "standins/exchange/cdo/cdo.h"
#include "standins/exchange/store/mail_store.h"

namespace velmoran::exchange::cdo::detail {

// True once per FailNext of the method (cdo.h's test seam).
bool TakeFailure(const char* method);

template <class I, const plat::com::IID& Iid>
using Object = plat::com::SingleInterfaceObject<I, Iid>;

// Hands out another reference to `object` as `*out`.
template <class I, class T>
HRESULT HandOut(const plat::com::ComPtr<T>& object, I** out) {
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
  const Variant& Value() const { return m_value; }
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
  // Told at Update the fields as they are and the names deleted since the
  // last Update; a failure leaves the collection's updated values as they
  // were.
  using UpdateSink = std::function<HRESULT(const std::vector<plat::com::ComPtr<FieldObject>>& fields,
                                           const std::vector<std::string>& deleted)>;

  // `nameSpace`: the prefix of names given without a scheme (none when
  // empty); `initial`: the names the collection starts with.
  FieldsObject(std::string nameSpace, std::initializer_list<const char*> initial);
  // A collection holding the given (name, value) pairs as updated values.
  FieldsObject(const std::vector<std::pair<std::string, std::string>>& values, UpdateSink sink);

  HRESULT get_Count(LONG& count) override;
  HRESULT get_Item(const std::string& name, Field** out) override;
  // The type, size and attributes are not checked: values are kept as given.
  HRESULT Append(const std::string& name, ado::DataTypeEnum, LONG, LONG, const Variant& value) override;
  HRESULT Delete(const std::string& name) override;
  HRESULT Update() override;

  // The updated value of the field, null when there is none.
  const Variant* Updated(const std::string& name) const;
  const std::vector<plat::com::ComPtr<FieldObject>>& All() const { return m_fields; }

 private:
  std::string FullName(const std::string& name) const;
  const plat::com::ComPtr<FieldObject>* Find(const std::string& name) const;

  std::string m_namespace;
  std::vector<plat::com::ComPtr<FieldObject>> m_fields;
  std::vector<std::string> m_deleted;
  UpdateSink m_sink;
};

// A read message and where it is saved.
struct Doc {
  std::unique_ptr<mime::CMfcMessage> root;
  // Opened on a body part: that part's Doc and entity.
  std::shared_ptr<Doc> parentDoc;
  mime::CMfcEntity* parentPart = nullptr;
  // Opened on a store item: its URL.
  std::string itemUrl;
  // Counts the changes of the tree and keeps, per entity changed, the count
  // of its latest change: a collection's index of an entity's parts is made
  // again only after that entity changed (its content, its header or its
  // parts); a change inside one of its parts leaves the index as it is.
  uint64_t generation = 0;
  std::unordered_map<const mime::CMfcEntity*, uint64_t> changed;

  bool IsOpen() const { return root != nullptr; }
  void Touch(const mime::CMfcEntity* entity) { changed[entity] = ++generation; }
  uint64_t LastChangeOf(const mime::CMfcEntity* entity) const {
    const auto it = changed.find(entity);
    return it == changed.end() ? 0 : it->second;
  }
};

// A Doc over the message text (copied).
HRESULT LoadDoc(std::string_view text, std::shared_ptr<Doc>& out);
// The message as Save would write it.
std::string Serialize(Doc& doc);
// Writes the message where it was opened.
HRESULT SaveDoc(Doc& doc);
// The Doc of a store item.
HRESULT OpenStoreItem(const std::string& url, std::shared_ptr<Doc>& out);
// The Doc of the message that a body part object made here holds.
HRESULT OpenPartMessage(IBodyPart* part, std::shared_ptr<Doc>& out);

HRESULT MakeBodyPart(const std::shared_ptr<Doc>& doc, mime::CMfcEntity* entity, IBodyPart** out);
// The parts of a multipart entity (empty for any other, or a null entity).
HRESULT MakeBodyParts(const std::shared_ptr<Doc>& doc, mime::CMfcEntity* owner, IBodyParts** out);

// Lower-case "type/subtype" of an entity ("text/plain" without Content-Type).
std::string MediaTypeOf(mime::CMfcEntity* entity);
// The decoded content of an entity as UTF-8 text (text parts by charset).
std::string TextOf(mime::CMfcEntity* entity);
// The first part of that media type without a file name, depth first.
mime::CMfcEntity* FindBodyOfType(mime::CMfcEntity* top, const char* mediaType);
// Writes the text (UTF-8) as the message's text body, making a text/plain
// part in front when there is none.
HRESULT PutTextBody(Doc& doc, const std::string& text);
// True when the message declares MIME (MIME-Version or Content-Type).
bool IsMime(Doc& doc);
HRESULT MakeMime(Doc& doc);
// The unfolded text of a header field of the message, empty when absent.
std::string HeaderText(mime::CMfcEntity* entity, const char* name);

}  // namespace velmoran::exchange::cdo::detail
