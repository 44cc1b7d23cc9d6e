#pragma once
// CDBQuery: one parameterised statement at a time on a connection borrowed
// from a provider's pool (connection_pool.h), its result read row by row
// and, within a row, column by column in stream style.
//
// Use: name the provider (or take the default), SetQuery with "?" markers,
// AddParameter once per marker in order, Execute (or ExecuteNoRecords), then
// extract typed values with >> while !IsEOF(), MoveNext between rows. Every
// failure leaves as a thrown CDBExceptionList whose records name the failed
// step; a failed statement's list ends with the record "Query: <statement>".
//
// The slot is borrowed by the first LockDBRes (explicit, or implied by
// AddParameter, Execute or ExecuteNoRecords). Without hold it goes back as
// soon as a statement has delivered its last row, after ExecuteNoRecords,
// on a failure, or at destruction; with hold (several statements on one
// connection, e.g. an insert and "select @@IDENTITY") only UnlockDBRes(true),
// a failure that forces the release, or destruction gives it back. The
// parameters belong to one statement: setting the next statement's text
// after an execute starts with none.
//
// Transactions: BeginTransaction borrows with hold and begins one on the
// connection; CommitTransaction commits it and gives the connection back. A
// failure while it is open, UnlockDBRes and destruction roll it back first,
// so a connection never goes back to its pool (or to a query sharing its
// slot) with a transaction open.
//
// Reads: a NULL of any type reads as the empty value (empty text, 0, false,
// no bytes); a read past the last column, or without a current row, is a
// field error. Texts are UTF-8, except the wide buffer form, which fills
// UTF-16 units.
//
// Threads: a query object is used by one thread; between borrowing and
// giving back it holds its slot's lock (see connection_pool.h for the lock
// order).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/quarantine/db/connection_pool.h"
#include "lib/quarantine/db/db_exception.h"
#include "platform/sqldb/sqldb.h"

namespace vlt {

class CDBQuery {
 public:
  // Parameter types (the values of the ADO type library the statements name).
  enum ParamType : int32_t {
    adInteger = 3,
    adDouble = 5,
    adVarChar = 200,
    adLongVarChar = 201,
    adVarWChar = 202,
    adLongVarWChar = 203,
    adLongVarBinary = 205,
  };
  // A destination of UTF-16 units, `capacity` counting the terminator.
  struct WideBuffer {
    char16_t* data;
    size_t capacity;
  };
  // A destination of bytes; `*size` (when given) receives the bytes read.
  struct ByteBuffer {
    void* data;
    size_t capacity;
    size_t* size = nullptr;
  };

  // The named provider; without a name the default one; a name the
  // registry does not know leaves the query without a provider.
  explicit CDBQuery(const char* provider = nullptr);
  ~CDBQuery();
  CDBQuery(const CDBQuery&) = delete;
  CDBQuery& operator=(const CDBQuery&) = delete;

  void LockDBRes(bool hold);
  void UnlockDBRes(bool force);

  CDBQuery& SetQuery(const std::string& text);
  // A text parameter; null stands for NULL.
  void AddParameter(const char* name, const char* text, bool unicode = false, bool isLong = false);
  void AddParameter(const char* name, const std::string& text, bool unicode = false, bool isLong = false);
  void AddParameter(const char* name, const void* bytes, size_t count);
  void AddParameter(const char* name, double value);
  void AddParameter(const char* name, int32_t value);
  // Changes the parameter at a position (from 0) without borrowing.
  void ChangeParameter(size_t position, int32_t value);
  void ChangeParameter(size_t position, double value);
  void ChangeParameter(size_t position, const void* bytes, size_t count);
  void ChangeParameter(size_t position, const char* text, bool unicode = false, bool isLong = false);

  void Execute();
  void ExecuteNoRecords();
  void BeginTransaction();
  void CommitTransaction();
  // Rolls an open transaction back and gives the connection back; never
  // throws.
  void RollbackTransaction() noexcept;
  bool InTransaction() const { return m_inTransaction; }
  // Moves to the next row; true when there is none.
  // Rows the last statement changed (ADO's records affected).
  uint64_t RecordsAffected() const { return m_recordsAffected; }
  bool MoveNext();
  bool IsEOF() const { return m_atEnd; }

  CDBQuery& operator>>(plat::sqldb::Value& out);
  CDBQuery& operator>>(std::string& out);
  CDBQuery& operator>>(const WideBuffer& out);
  CDBQuery& operator>>(long& out);
  CDBQuery& operator>>(int& out);
  CDBQuery& operator>>(unsigned int& out);
  CDBQuery& operator>>(bool& out);
  CDBQuery& operator>>(double& out);
  CDBQuery& operator>>(const ByteBuffer& out);

  int32_t GetFieldCount() const { return m_columnCount; }
  std::string GetFieldName(int32_t index) const;
  void SkipField() { ++m_cursor; }
  // Borrows with hold and gives the connection the statements run on.
  std::shared_ptr<plat::sqldb::Connection> GetConnection();
  CDBQuery& ApplyManipulator(CDBQuery& (*manipulator)(CDBQuery&)) { return manipulator(*this); }
  static void SetTraceQueries(bool on);

 private:
  struct Parameter {
    std::string name;
    ParamType type;
    plat::sqldb::Value value;
  };

  void Append(const char* name, ParamType type, plat::sqldb::Value value);
  void Change(size_t position, ParamType type, plat::sqldb::Value value, const char* tag);
  void Run(bool rows);
  // Runs a statement of the transaction's own (no parameters, no rows).
  bool RunControl(const char* statement);
  // The value at the cursor, or a field error.
  const plat::sqldb::Value& Field(const char* tag);
  [[noreturn]] void ThrowFieldError(const char* tag, const char* comError);
  // The value at the cursor as a 32-bit integer; advances.
  int32_t ReadInt32(const char* tag);
  void Advance() { ++m_cursor; }

  std::string m_provider;
  std::shared_ptr<ProviderSpecificPool> m_pool;
  ConnectionSlot* m_slot = nullptr;
  std::shared_ptr<plat::sqldb::Connection> m_connection;
  std::string m_statement;
  std::vector<Parameter> m_parameters;
  bool m_executed = false;  // the parameters have served a statement
  plat::sqldb::Result m_result;
  uint64_t m_recordsAffected = 0;
  size_t m_row = 0;
  int32_t m_columnCount = 0;
  int32_t m_cursor = 0;
  bool m_atEnd = true;
  bool m_hold = false;
  bool m_inTransaction = false;
};

}  // namespace vlt
