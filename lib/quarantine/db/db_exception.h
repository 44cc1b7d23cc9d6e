#pragma once
// The error records of the quarantine manager's database layer.
//
// CDBException is one error (description, number, source, SQL state, native
// error); built from values it writes itself to the trace, a copy does not.
// CDBExceptionList is the only type the layer throws: its base part is the
// main error, and it carries an ordered list of records with a read
// position. Callers catch it as CDBException and see the main error.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sqldb/sqldb.h"

namespace vlt {

class CDBException {
 public:
  CDBException(std::string description, int32_t number, std::string source, std::string sqlState,
               int32_t nativeError);
  CDBException(const CDBException&) = default;
  CDBException& operator=(const CDBException&) = default;
  virtual ~CDBException();

  // One trace line per field that is set (error severity, level 5).
  void Trace() const;

  const std::string& GetDescription() const { return m_description; }
  int32_t GetNumber() const { return m_number; }
  const std::string& GetSource() const { return m_source; }
  const std::string& GetSQLState() const { return m_sqlState; }
  int32_t GetNativeError() const { return m_nativeError; }

  // A record of a text alone (number 0, no source, no state); traced.
  static CDBException Record(const std::string& description);

 private:
  std::string m_description;
  int32_t m_number = 0;
  std::string m_source;
  std::string m_sqlState;
  int32_t m_nativeError = 0;
};

class CDBExceptionList : public CDBException {
 public:
  // Base built from the values (traced), empty list.
  CDBExceptionList(std::string description, int32_t number, std::string source, std::string sqlState,
                   int32_t nativeError);
  // Base a copy of the record, which is also the list's one entry; nothing
  // is traced.
  explicit CDBExceptionList(const CDBException& record);
  CDBExceptionList(const CDBExceptionList&) = default;
  CDBExceptionList& operator=(const CDBExceptionList&) = default;
  ~CDBExceptionList() override;

  void Add(const CDBException& record);
  // Moves to the first entry; false with `record` untouched when the list is
  // empty, otherwise copies the entry, advances and tells whether another
  // entry follows.
  bool GetFirst(CDBException& record);
  // The same from the current position.
  bool GetNext(CDBException& record);

 private:
  std::vector<CDBException> m_list;
  size_t m_position = 0;
};

// The errors of a statement or connection attempt as a list: the base is the
// last error and the entries run from the last to the first. No errors gives
// the record "Number of pConnection->Errors is 0", no error list (no
// connection) the record "Connection is null".
CDBExceptionList CollectConnectionErrors(const std::vector<plat::sqldb::Error>* errors);
CDBExceptionList CollectConnectionErrors(const plat::sqldb::Connection* connection);

}  // namespace vlt
