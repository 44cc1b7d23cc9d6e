#include "standins/exchange/store/ado.h"

#include <functional>

#include "platform/text.h"
#include "standins/exchange/store/store_query.h"

namespace velmoran::exchange::ado {

namespace {

using store::MailStore;
using store::StoreObject;

// Every field of an object: the DAV fields, then its stored properties.
HRESULT ObjectFields(MailStore& holder, const StoreObject& object, std::vector<Field>& out) {
  out.clear();
  out.push_back({"DAV:href", Variant::FromString(object.url.ToString())});
  out.push_back({"DAV:displayname", Variant::FromString(object.name)});
  out.push_back({"DAV:contentclass", Variant::FromString(object.contentClass)});
  out.push_back({"DAV:isfolder", Variant::FromBool(object.isFolder)});
  if (!object.isFolder)
    out.push_back({"DAV:getcontentlength", Variant::FromInt64(static_cast<int64_t>(object.size))});
  store::Properties props;
  HRESULT hr = holder.GetProperties(object, props);
  if (FAILED(hr)) return hr;
  for (auto& [name, value] : props) out.push_back({name, value ? Variant::FromString(*value) : Variant()});
  return S_OK;
}

const Field* FindField(const std::vector<Field>& fields, const std::string& name) {
  for (const Field& f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

bool Matches(const std::vector<Field>& fields, const store::QueryCondition& c) {
  const Field* f = FindField(fields, c.property);
  if (f == nullptr) return false;
  switch (c.kind) {
    case store::QueryCondition::Kind::Boolean:
      return f->value.Bool() != nullptr && *f->value.Bool() == c.boolean;
    case store::QueryCondition::Kind::Number:
      if (const int64_t* l = f->value.Int64()) return *l == c.number;
      if (const int32_t* i = f->value.Int32()) return *i == c.number;
      return false;
    case store::QueryCondition::Kind::Text: {
      std::string text;
      return f->value.ToText(text) && plat::IEquals(text, c.text);
    }
  }
  return false;
}

HRESULT RemoteError(const StoreObject& object) {
  if (object.server.empty()) return S_OK;
  return object.url.IsMailbox() ? store::STORE_E_MAILBOX_REMOTE : store::STORE_E_PUBLIC_FOLDER_REMOTE;
}

}  // namespace

HRESULT Connection::put_Provider(const std::string& provider) {
  if (m_open) return ADO_E_OBJECT_OPEN;
  m_provider = provider;
  return S_OK;
}

HRESULT Connection::Resolve(const std::string& url, MailStore*& holder, StoreObject& object) {
  store::StoreUrl parsed;
  if (!store::ParseStoreUrl(url, parsed)) return E_INVALIDARG;
  MailStore* found = nullptr;
  for (auto& [name, s] : m_stores) {
    if (SUCCEEDED(s->Find(parsed, object))) {
      found = s.get();
      break;
    }
  }
  if (found == nullptr) {
    std::unique_ptr<MailStore> s;
    HRESULT hr = MailStore::OpenFor(parsed, s);
    if (FAILED(hr)) return hr;
    hr = s->Find(parsed, object);
    if (FAILED(hr)) return hr;
    found = s.get();
    std::string name = s->Name();
    m_stores[name] = std::move(s);
  }
  holder = found;
  return RemoteError(object);
}

HRESULT Connection::Open(const std::string& url, const std::string& /*user*/, const std::string& /*password*/,
                         LONG /*options*/) {
  if (m_open) return ADO_E_OBJECT_OPEN;
  if (!plat::IEquals(m_provider, kExOleDbProvider)) return ADO_E_PROVIDER_NOT_FOUND;
  MailStore* holder = nullptr;
  StoreObject object;
  HRESULT hr = Resolve(url, holder, object);
  if (FAILED(hr)) {
    m_stores.clear();
    return hr;
  }
  m_open = true;
  return S_OK;
}

HRESULT Connection::Close() {
  if (!m_open) return ADO_E_OBJECT_CLOSED;
  m_open = false;
  m_stores.clear();
  return S_OK;
}

LONG Field::Type() const {
  switch (value.vt()) {
    case VT_EMPTY: return adEmpty;
    case VT_I4: return adInteger;
    case VT_I8: return adBigInt;
    case VT_BOOL: return adBoolean;
    case VT_BSTR: return adBSTR;
    case VT_ARRAY | VT_UI1: return adVarBinary;
    default: return adVariant;
  }
}

HRESULT Fields::get_Item(const std::string& name, Field& field) const {
  const Field* f = FindField(m_items, name);
  if (f == nullptr) return ADO_E_ITEM_NOT_FOUND;
  field = *f;
  return S_OK;
}

HRESULT Record::Open(const std::string& source, Connection* active, LONG /*mode*/, LONG /*createOptions*/,
                     LONG /*options*/, const std::string& /*user*/, const std::string& /*password*/) {
  if (m_open) return ADO_E_OBJECT_OPEN;
  if (active == nullptr || active->State() != adStateOpen) return ADO_E_OBJECT_CLOSED;
  MailStore* holder = nullptr;
  StoreObject object;
  HRESULT hr = active->Resolve(source, holder, object);
  if (FAILED(hr)) return hr;
  hr = ObjectFields(*holder, object, m_fields.Items());
  if (FAILED(hr)) return hr;
  m_open = true;
  return S_OK;
}

HRESULT Record::get_Fields(Fields& fields) const {
  if (!m_open) return ADO_E_OBJECT_CLOSED;
  fields = m_fields;
  return S_OK;
}

HRESULT Record::Close() {
  if (!m_open) return ADO_E_OBJECT_CLOSED;
  m_open = false;
  m_fields = Fields();
  return S_OK;
}

HRESULT Recordset::put_CursorLocation(LONG location) {
  if (m_open) return ADO_E_OBJECT_OPEN;
  m_cursorLocation = location;
  return S_OK;
}

HRESULT Recordset::Open(const std::string& source, Connection* active, LONG /*cursorType*/, LONG /*lockType*/,
                        LONG /*options*/) {
  if (m_open) return ADO_E_OBJECT_OPEN;
  if (active == nullptr || active->State() != adStateOpen) return ADO_E_OBJECT_CLOSED;
  store::StoreQuery query;
  if (!store::ParseStoreQuery(source, query)) return DB_E_ERRORSINCOMMAND;
  MailStore* holder = nullptr;
  StoreObject folder;
  HRESULT hr = active->Resolve(query.url, holder, folder);
  if (FAILED(hr)) return hr;
  if (!folder.isFolder) return E_INVALIDARG;
  std::vector<std::vector<Variant>> rows;
  // Objects in the folder, and with a deep traversal everything below it,
  // parents before their children; folders of another server are not
  // entered.
  std::function<HRESULT(const StoreObject&, size_t)> visit = [&](const StoreObject& parent, size_t depth) {
    std::vector<StoreObject> children;
    HRESULT rc = holder->Children(parent, children);
    if (FAILED(rc)) return rc;
    for (const StoreObject& child : children) {
      std::vector<Field> fields;
      rc = ObjectFields(*holder, child, fields);
      if (FAILED(rc)) return rc;
      bool match = true;
      for (const store::QueryCondition& c : query.where) match = match && Matches(fields, c);
      if (match) {
        std::vector<Variant> row;
        for (const std::string& name : query.fields) {
          const Field* f = FindField(fields, name);
          row.push_back(f != nullptr ? f->value : Variant());
        }
        rows.push_back(std::move(row));
      }
      if (query.deep && child.isFolder && child.server.empty() && depth < store::kMaxFolderDepth) {
        rc = visit(child, depth + 1);
        if (FAILED(rc)) return rc;
      }
    }
    return S_OK;
  };
  hr = visit(folder, 0);
  if (FAILED(hr)) return hr;
  m_fieldNames = std::move(query.fields);
  m_rows = std::move(rows);
  m_next = 0;
  m_open = true;
  return S_OK;
}

HRESULT Recordset::GetRows(LONG rows, Variant& out) {
  if (!m_open) return ADO_E_OBJECT_CLOSED;
  if (m_next >= m_rows.size()) return ADO_E_NO_CURRENT_RECORD;
  size_t left = m_rows.size() - m_next;
  size_t n = rows < 0 ? left : std::min(left, static_cast<size_t>(rows));
  if (n == 0) return E_INVALIDARG;
  SafeArray array({ArrayBound{0, static_cast<ULONG>(m_fieldNames.size())}, ArrayBound{0, static_cast<ULONG>(n)}});
  for (size_t r = 0; r < n; ++r)
    for (size_t f = 0; f < m_fieldNames.size(); ++f)
      *array.At({static_cast<LONG>(f), static_cast<LONG>(r)}) = std::move(m_rows[m_next + r][f]);
  m_next += n;
  out = Variant::FromArray(std::move(array));
  return S_OK;
}

HRESULT Recordset::Close() {
  if (!m_open) return ADO_E_OBJECT_CLOSED;
  m_open = false;
  m_rows.clear();
  m_fieldNames.clear();
  m_next = 0;
  return S_OK;
}

}  // namespace velmoran::exchange::ado
