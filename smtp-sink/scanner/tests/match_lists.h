#pragma once
// An active pattern list for the scanner's tests and fuzz targets: its name
// and its patterns, one a line.
#include "foundation/settings/entries.h"

namespace velmoran::smtpsink::test {

inline CMatchlistEntry Patterns(const char* name, const char* filter) {
  CMatchlistEntry list;
  list.m_active = true;
  list.m_name = name;
  list.m_type = 1;
  list.m_filter = filter;
  return list;
}

}  // namespace velmoran::smtpsink::test
