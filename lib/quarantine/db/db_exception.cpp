#include "lib/quarantine/db/db_exception.h"

#include "foundation/trace/trace.h"

namespace vlt {

CDBException::CDBException(std::string description, int32_t number, std::string source, std::string sqlState,
                           int32_t nativeError)
    : m_description(std::move(description)),
      m_number(number),
      m_source(std::move(source)),
      m_sqlState(std::move(sqlState)),
      m_nativeError(nativeError) {
  Trace();
}

CDBException::~CDBException() = default;

void CDBException::Trace() const {
  if (m_number != 0) NVTRACE("", TRACE_ERROR, 5, "Error #%d\n", m_number);
  if (!m_description.empty()) NVTRACE("", TRACE_ERROR, 5, "SQL Error %s.\n", m_description.c_str());
  if (!m_source.empty()) NVTRACE("", TRACE_ERROR, 5, " (Source: %s)\n", m_source.c_str());
  if (!m_sqlState.empty()) NVTRACE("", TRACE_ERROR, 5, " (SQL State: %s)\n", m_sqlState.c_str());
  if (m_nativeError != 0) NVTRACE("", TRACE_ERROR, 5, " (NativeError: %d)\n", m_nativeError);
}

CDBException CDBException::Record(const std::string& description) {
  return CDBException(description, 0, std::string(), std::string(), 0);
}

CDBExceptionList::CDBExceptionList(std::string description, int32_t number, std::string source,
                                   std::string sqlState, int32_t nativeError)
    : CDBException(std::move(description), number, std::move(source), std::move(sqlState), nativeError) {}

CDBExceptionList::CDBExceptionList(const CDBException& record) : CDBException(record), m_list{record} {}

CDBExceptionList::~CDBExceptionList() = default;

void CDBExceptionList::Add(const CDBException& record) { m_list.push_back(record); }

bool CDBExceptionList::GetFirst(CDBException& record) {
  m_position = 0;
  return GetNext(record);
}

bool CDBExceptionList::GetNext(CDBException& record) {
  if (m_position >= m_list.size()) return false;
  record = m_list[m_position++];
  return m_position < m_list.size();
}

CDBExceptionList CollectConnectionErrors(const std::vector<plat::sqldb::Error>* errors) {
  if (errors == nullptr) {
    NVTRACE("", TRACE_ERROR, 0, "pConnection == null\n");
    const CDBException r = CDBException::Record("Connection is null");
    return CDBExceptionList(r.GetDescription(), 0, std::string(), std::string(), 0);
  }
  if (errors->empty()) {
    NVTRACE("", TRACE_ERROR, 0, "pConnection->Errors->Count == 0\n");
    const CDBException r = CDBException::Record("Number of pConnection->Errors is 0");
    return CDBExceptionList(r.GetDescription(), 0, std::string(), std::string(), 0);
  }
  const plat::sqldb::Error& last = errors->back();
  CDBExceptionList list(last.description, last.number, last.source, last.sqlState, last.nativeError);
  for (size_t i = errors->size(); i-- > 0;) {
    const plat::sqldb::Error& e = (*errors)[i];
    list.Add(CDBException(e.description, e.number, e.source, e.sqlState, e.nativeError));
  }
  return list;
}

CDBExceptionList CollectConnectionErrors(const plat::sqldb::Connection* connection) {
  return CollectConnectionErrors(connection != nullptr ? &connection->Errors() : nullptr);
}

}  // namespace vlt
