#pragma once
// The query interface of the simulated mail store, shaped the way the
// store's OLE DB provider is used through ADO: a Connection opened on a
// store URL (provider "ExOLEDB.DataSource"), Recordsets of queries
// (store_query.h) over a folder, and Records of one folder or item with its
// Fields.
//
// Every object carries the DAV fields "DAV:href" (its URL as the store
// writes it), "DAV:displayname", "DAV:contentclass", "DAV:isfolder" and, for
// items, "DAV:getcontentlength", and its stored properties (a property
// without a value is a field of type adEmpty). A query names its fields; a
// field an object lacks is an empty value in its row.
//
// A URL that does not parse gives E_INVALIDARG, one that names nothing
// STORE_E_NOT_FOUND; a mailbox held by another server
// STORE_E_MAILBOX_REMOTE and a public folder whose contents live on another
// server STORE_E_PUBLIC_FOLDER_REMOTE (mail_store.h).
//
// Ownership: objects are plain values owned by their caller; a Recordset or
// Record opened on a Connection must not outlive it. One thread at a time
// per object.
#include <map>
#include <memory>
#include <string>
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
constexpr LONG adOpenSource = 0x800000;
constexpr LONG adFailIfNotExists = -1;
constexpr LONG adOptionUnspecified = -1;
constexpr LONG adGetRowsRest = -1;

enum DataTypeEnum : LONG {
  adEmpty = 0,
  adInteger = 3,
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

 private:
  std::vector<Field> m_items;
};

class Record {
 public:
  HRESULT Open(const std::string& source, Connection* active, LONG mode, LONG createOptions, LONG options,
               const std::string& user, const std::string& password);
  LONG State() const { return m_open ? adStateOpen : adStateClosed; }
  HRESULT get_Fields(Fields& fields) const;
  HRESULT Close();

 private:
  bool m_open = false;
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

 private:
  bool m_open = false;
  LONG m_cursorLocation = 2;
  std::vector<std::string> m_fieldNames;
  std::vector<std::vector<Variant>> m_rows;
  size_t m_next = 0;
};

}  // namespace velmoran::exchange::ado
