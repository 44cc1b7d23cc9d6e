#pragma once
// The query interface of the simulated mail store, shaped the way the
// store's OLE DB provider is used through ADO: a Connection opened on a
// store URL (provider "ExOLEDB.DataSource"), Recordsets of queries
// (store_query.h) over a folder, and Records of one folder or item with its
// Fields.
//
// Every object carries the DAV fields "DAV:href" (its URL as the store
// writes it), "DAV:displayname", "DAV:contentclass", "DAV:isfolder",
// "DAV:iscollection" (the same), "DAV:ishidden" (a boolean) and, for items,
// "DAV:getcontentlength" and "DAV:getlastmodified" (a date, store_time.h),
// for folders "DAV:visiblecount" (children not hidden), and its stored
// properties (a property without a value is a field of type adEmpty); a
// stored property named like a DAV field gives that field its value (an
// item's own content class, its hidden flag). A query names its fields; a
// field an object lacks is an empty value in its row.
//
// A Recordset is read row by row (MoveFirst, MoveNext, EOF, the current
// row's Fields by name) or in blocks (GetRows); Sort orders its rows by one
// field, "NAME [ASC|DESC]" (dates and numbers by value, texts without
// regard to case; equal rows keep their order).
//
// A Record opened with adModeReadWrite writes through its Fields: Append
// adds a field, put_Value changes one, Update stores the changed ones as
// properties of the object (a double as its text with every digit). An
// item's content is read and replaced whole through a Stream opened on the
// Record (ado_stream.h); each replacement is atomic (mail_store.h).
//
// A URL that does not parse gives E_INVALIDARG, one that names nothing
// STORE_E_NOT_FOUND; a mailbox held by another server
// STORE_E_MAILBOX_REMOTE and a public folder whose contents live on another
// server STORE_E_PUBLIC_FOLDER_REMOTE (mail_store.h).
//
// Ownership: objects are plain values owned by their caller; a Recordset or
// Record opened on a Connection must not outlive it. One thread at a time
// per object.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"
#include "standins/exchange/store/mail_store.h"
#include "standins/exchange/variant.h"

namespace velmoran::exchange::ado {

constexpr const char kExOleDbProvider[] = "ExOLEDB.DataSource";

constexpr LONG adStateClosed = 0;
constexpr LONG adStateOpen = 1;
constexpr LONG adUseClient = 3;
constexpr LONG adModeRead = 1;
constexpr LONG adModeReadWrite = 3;
constexpr LONG adOpenForwardOnly = 0;
constexpr LONG adLockOptimistic = 3;
constexpr LONG adFldMayBeNull = 64;
constexpr LONG adOpenSource = 0x800000;
constexpr LONG adFailIfNotExists = -1;
constexpr LONG adOptionUnspecified = -1;
constexpr LONG adGetRowsRest = -1;

enum DataTypeEnum : LONG {
  adEmpty = 0,
  adInteger = 3,
  adDouble = 5,
  adDate = 7,
  adBoolean = 11,
  adBigInt = 20,
  adVarBinary = 204,
  adBSTR = 8,
  adVariant = 12,
};

constexpr HRESULT ADO_E_NO_CURRENT_RECORD = MakeHr(0x800A0BCDu);
constexpr HRESULT ADO_E_ITEM_NOT_FOUND = MakeHr(0x800A0CC1u);
constexpr HRESULT ADO_E_OBJECT_CLOSED = MakeHr(0x800A0E78u);
constexpr HRESULT ADO_E_OBJECT_OPEN = MakeHr(0x800A0E79u);
constexpr HRESULT ADO_E_PROVIDER_NOT_FOUND = MakeHr(0x800A0E7Au);
// A query outside the store's query language.
constexpr HRESULT DB_E_ERRORSINCOMMAND = MakeHr(0x80040E14u);

class Connection {
 public:
  HRESULT put_Provider(const std::string& provider);
  HRESULT Open(const std::string& url, const std::string& user, const std::string& password, LONG options);
  LONG State() const { return m_open ? adStateOpen : adStateClosed; }
  HRESULT Close();

  // The object a URL names, with the store that holds it (kept open by the
  // connection).
  HRESULT Resolve(const std::string& url, store::MailStore*& holder, store::StoreObject& object);

 private:
  std::string m_provider;
  bool m_open = false;
  std::map<std::string, std::unique_ptr<store::MailStore>> m_stores;
};

struct Field {
  std::string name;
  Variant value;
  LONG Type() const;
};

class Fields {
 public:
  HRESULT get_Item(const std::string& name, Field& field) const;
  LONG Count() const { return static_cast<LONG>(m_items.size()); }
  std::vector<Field>& Items() { return m_items; }
  // ADO_E_OBJECT_IN_COLLECTION when the name is there already; E_ACCESSDENIED
  // on fields that cannot be written (a query's row, a read-only Record).
  HRESULT Append(const std::string& name, DataTypeEnum type, LONG definedSize, LONG attributes, const Variant& value);
  HRESULT put_Value(const std::string& name, const Variant& value);
  // Writes the appended and changed fields to the object.
  HRESULT Update();

  using UpdateSink = std::function<HRESULT(const std::vector<Field>& changed)>;
  void SetUpdateSink(UpdateSink sink) { m_sink = std::move(sink); }

 private:
  std::vector<Field> m_items;
  std::vector<std::string> m_changed;
  UpdateSink m_sink;
};

constexpr HRESULT ADO_E_OBJECT_IN_COLLECTION = MakeHr(0x800A0D27u);

class Record {
 public:
  HRESULT Open(const std::string& source, Connection* active, LONG mode, LONG createOptions, LONG options,
               const std::string& user, const std::string& password);
  LONG State() const { return m_open ? adStateOpen : adStateClosed; }
  // The object's fields; on a read-write Record their Update writes.
  HRESULT get_Fields(Fields& fields) const;
  HRESULT Close();

  // An item's content (E_INVALIDARG on a folder), and its replacement
  // (E_ACCESSDENIED unless opened read-write); for the Stream.
  HRESULT ReadContent(std::string& content, size_t maxBytes) const;
  HRESULT WriteContent(std::string_view content) const;

 private:
  bool m_open = false;
  LONG m_mode = adModeRead;
  Connection* m_connection = nullptr;
  std::string m_url;
  Fields m_fields;
};

class Recordset {
 public:
  HRESULT put_CursorLocation(LONG location);
  HRESULT Open(const std::string& source, Connection* active, LONG cursorType, LONG lockType, LONG options);
  LONG State() const { return m_open ? adStateOpen : adStateClosed; }
  // Up to `rows` rows (adGetRowsRest: all that are left) from the current
  // one on, as a two-dimensional array indexed (field, row);
  // ADO_E_NO_CURRENT_RECORD when no row is left.
  HRESULT GetRows(LONG rows, Variant& out);
  HRESULT Close();

  // "NAME [ASC|DESC]" over an open Recordset (E_INVALIDARG for a name the
  // rows lack); moves to the first row.
  HRESULT put_Sort(const std::string& sort);
  LONG RecordCount() const { return m_open ? static_cast<LONG>(m_rows.size()) : -1; }
  HRESULT MoveFirst();
  HRESULT MoveNext();
  bool IsEOF() const { return !m_open || m_next >= m_rows.size(); }
  // The current row's fields (read only); ADO_E_NO_CURRENT_RECORD at the end.
  HRESULT get_Fields(Fields& fields) const;

 private:
  bool m_open = false;
  LONG m_cursorLocation = 2;
  std::vector<std::string> m_fieldNames;
  std::vector<std::vector<Variant>> m_rows;
  size_t m_next = 0;
};

}  // namespace velmoran::exchange::ado
