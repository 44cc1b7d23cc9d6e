#include "standins/exchange/store/ado.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>

#include "platform/text.h"
#include "standins/exchange/store/store_query.h"
#include "standins/exchange/store/store_time.h"

namespace velmoran::exchange::ado {

namespace {

using store::MailStore;
using store::StoreObject;

const Field* FindField(const std::vector<Field>& fields, const std::string& name) {
  for (const Field& f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

Field* FindField(std::vector<Field>& fields, const std::string& name) {
  for (Field& f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

bool IsHiddenValue(const std::optional<std::string>& value) {
  return value && (*value == "1" || plat::IEquals(*value, "true"));
}

// The value a stored property gives a DAV field of the same name.
Variant DavValue(const std::string& name, const std::optional<std::string>& value) {
  if (name == store::kLastModifiedProperty) {
    int64_t ms = 0;
    return value && store::ParseStoreTime(*value, ms) ? Variant::FromDate(store::OleDateOf(ms)) : Variant();
  }
  if (name == store::kHiddenProperty) return Variant::FromBool(IsHiddenValue(value));
  return value ? Variant::FromString(*value) : Variant();
}

// Children of a folder that are not hidden.
HRESULT VisibleCount(MailStore& holder, const StoreObject& folder, int32_t& count) {
  std::vector<StoreObject> children;
  HRESULT hr = holder.Children(folder, children);
  if (FAILED(hr)) return hr;
  count = 0;
  for (const StoreObject& child : children) {
    store::Properties props;
    hr = holder.GetProperties(child, props);
    if (FAILED(hr)) return hr;
    bool hidden = false;
    for (const auto& [name, value] : props)
      if (name == store::kHiddenProperty) hidden = IsHiddenValue(value);
    if (!hidden) ++count;
  }
  return S_OK;
}

// Every field of an object: the DAV fields (a stored property of the same
// name gives its value), then its other stored properties; `withCounts`
// adds a folder's visible count.
HRESULT ObjectFields(MailStore& holder, const StoreObject& object, std::vector<Field>& out, bool withCounts) {
  out.clear();
  out.push_back({"DAV:href", Variant::FromString(object.url.ToString())});
  out.push_back({"DAV:displayname", Variant::FromString(object.name)});
  out.push_back({"DAV:contentclass", Variant::FromString(object.contentClass)});
  out.push_back({"DAV:isfolder", Variant::FromBool(object.isFolder)});
  out.push_back({"DAV:iscollection", Variant::FromBool(object.isFolder)});
  out.push_back({store::kHiddenProperty, Variant::FromBool(false)});
  if (!object.isFolder) {
    out.push_back({"DAV:getcontentlength", Variant::FromInt64(static_cast<int64_t>(object.size))});
    out.push_back({store::kLastModifiedProperty, Variant()});
  } else if (withCounts) {
    int32_t visible = 0;
    HRESULT hr = VisibleCount(holder, object, visible);
    if (FAILED(hr)) return hr;
    out.push_back({"DAV:visiblecount", Variant::FromInt32(visible)});
  }
  store::Properties props;
  HRESULT hr = holder.GetProperties(object, props);
  if (FAILED(hr)) return hr;
  const size_t davCount = out.size();
  for (auto& [name, value] : props) {
    Field* dav = nullptr;
    for (size_t i = 0; i < davCount; ++i)
      if (out[i].name == name) dav = &out[i];
    if (dav != nullptr && name != "DAV:href" && name != "DAV:isfolder" && name != "DAV:iscollection")
      dav->value = DavValue(name, value);
    else if (dav == nullptr)
      out.push_back({name, value ? Variant::FromString(*value) : Variant()});
  }
  return S_OK;
}

// Orders two values of a sort field: dates and numbers by value, texts
// without regard to case, empty first.
int CompareValues(const Variant& a, const Variant& b) {
  double x = 0, y = 0;
  const bool ax = !a.IsEmpty() && a.String() == nullptr && a.ToDouble(x);
  const bool by = !b.IsEmpty() && b.String() == nullptr && b.ToDouble(y);
  if (ax && by) return x < y ? -1 : x > y ? 1 : 0;
  if (ax != by) return ax ? 1 : -1;
  std::string s, t;
  a.ToText(s);
  b.ToText(t);
  const std::string us = plat::AsciiUpper(s), ut = plat::AsciiUpper(t);
  return us < ut ? -1 : us > ut ? 1 : 0;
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
    case VT_R8: return adDouble;
    case VT_DATE: return adDate;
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

HRESULT Fields::Append(const std::string& name, DataTypeEnum /*type*/, LONG /*definedSize*/, LONG /*attributes*/,
                       const Variant& value) {
  if (!m_sink) return E_ACCESSDENIED;
  if (name.empty()) return E_INVALIDARG;
  if (FindField(m_items, name) != nullptr) return ADO_E_OBJECT_IN_COLLECTION;
  m_items.push_back({name, value});
  m_changed.push_back(name);
  return S_OK;
}

HRESULT Fields::put_Value(const std::string& name, const Variant& value) {
  if (!m_sink) return E_ACCESSDENIED;
  Field* f = FindField(m_items, name);
  if (f == nullptr) return ADO_E_ITEM_NOT_FOUND;
  f->value = value;
  if (std::find(m_changed.begin(), m_changed.end(), name) == m_changed.end()) m_changed.push_back(name);
  return S_OK;
}

HRESULT Fields::Update() {
  if (!m_sink) return E_ACCESSDENIED;
  std::vector<Field> changed;
  for (const std::string& name : m_changed)
    if (const Field* f = FindField(m_items, name)) changed.push_back(*f);
  HRESULT hr = m_sink(changed);
  if (SUCCEEDED(hr)) m_changed.clear();
  return hr;
}

HRESULT Record::Open(const std::string& source, Connection* active, LONG mode, LONG /*createOptions*/, LONG /*options*/,
                     const std::string& /*user*/, const std::string& /*password*/) {
  if (m_open) return ADO_E_OBJECT_OPEN;
  if (active == nullptr || active->State() != adStateOpen) return ADO_E_OBJECT_CLOSED;
  MailStore* holder = nullptr;
  StoreObject object;
  HRESULT hr = active->Resolve(source, holder, object);
  if (FAILED(hr)) return hr;
  hr = ObjectFields(*holder, object, m_fields.Items(), true);
  if (FAILED(hr)) return hr;
  m_mode = mode;
  m_connection = active;
  m_url = object.url.ToString();
  if (mode == adModeReadWrite) {
    // Fields written as properties of the object; the DAV fields are the
    // store's own.
    Connection* connection = active;
    const std::string url = m_url;
    m_fields.SetUpdateSink([connection, url](const std::vector<Field>& changed) {
      MailStore* owner = nullptr;
      StoreObject target;
      HRESULT rc = connection->Resolve(url, owner, target);
      if (FAILED(rc)) return rc;
      for (const Field& f : changed) {
        if (f.name.starts_with("DAV:")) return E_ACCESSDENIED;
        std::optional<std::string> text;
        if (const double* d = f.value.Double()) {
          char buffer[40];
          std::snprintf(buffer, sizeof buffer, "%.17g", *d);
          text = buffer;
        } else if (!f.value.IsEmpty()) {
          std::string t;
          if (!f.value.ToText(t)) return E_INVALIDARG;
          text = t;
        }
        rc = owner->SetProperty(target.url, f.name, text);
        if (FAILED(rc)) return rc;
      }
      return S_OK;
    });
  }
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
  m_connection = nullptr;
  m_url.clear();
  return S_OK;
}

HRESULT Record::ReadContent(std::string& content, size_t maxBytes) const {
  if (!m_open || m_connection == nullptr) return ADO_E_OBJECT_CLOSED;
  MailStore* holder = nullptr;
  StoreObject object;
  HRESULT hr = m_connection->Resolve(m_url, holder, object);
  if (FAILED(hr)) return hr;
  return holder->ReadItem(object, content, maxBytes);
}

HRESULT Record::WriteContent(std::string_view content) const {
  if (!m_open || m_connection == nullptr) return ADO_E_OBJECT_CLOSED;
  if (m_mode != adModeReadWrite) return E_ACCESSDENIED;
  MailStore* holder = nullptr;
  StoreObject object;
  HRESULT hr = m_connection->Resolve(m_url, holder, object);
  if (FAILED(hr)) return hr;
  return holder->ReplaceItem(object, content);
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
      rc = ObjectFields(*holder, child, fields, false);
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
  m_fieldNames = std::move(query.names);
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

HRESULT Recordset::put_Sort(const std::string& sort) {
  if (!m_open) return ADO_E_OBJECT_CLOSED;
  std::string name = sort;
  bool descending = false;
  const size_t blank = sort.rfind(' ');
  if (blank != std::string::npos) {
    const std::string order = sort.substr(blank + 1);
    if (plat::IEquals(order, "DESC"))
      descending = true;
    else if (!plat::IEquals(order, "ASC"))
      return E_INVALIDARG;
    name = sort.substr(0, blank);
  }
  const auto at = std::find(m_fieldNames.begin(), m_fieldNames.end(), name);
  if (at == m_fieldNames.end()) return E_INVALIDARG;
  const size_t column = static_cast<size_t>(at - m_fieldNames.begin());
  std::stable_sort(m_rows.begin(), m_rows.end(), [column, descending](const auto& a, const auto& b) {
    const int c = CompareValues(a[column], b[column]);
    return descending ? c > 0 : c < 0;
  });
  m_next = 0;
  return S_OK;
}

HRESULT Recordset::MoveFirst() {
  if (!m_open) return ADO_E_OBJECT_CLOSED;
  m_next = 0;
  return S_OK;
}

HRESULT Recordset::MoveNext() {
  if (!m_open) return ADO_E_OBJECT_CLOSED;
  if (m_next >= m_rows.size()) return ADO_E_NO_CURRENT_RECORD;
  ++m_next;
  return S_OK;
}

HRESULT Recordset::get_Fields(Fields& fields) const {
  if (!m_open) return ADO_E_OBJECT_CLOSED;
  if (m_next >= m_rows.size()) return ADO_E_NO_CURRENT_RECORD;
  fields = Fields();
  for (size_t f = 0; f < m_fieldNames.size(); ++f) fields.Items().push_back({m_fieldNames[f], m_rows[m_next][f]});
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
