#pragma once
// The settings the scanner's tests and fuzz targets build: an active
// pattern list (its name and its patterns, one a line), and a direction's
// record with every policy value off, so that a test states what it turns
// on.
#include <variant>

#include "foundation/settings/entries.h"
#include "foundation/settings/transport_settings.h"
#include "smtp-sink/settings/records.h"

namespace velmoran::smtpsink::test {

inline CMatchlistEntry Patterns(const char* name, const char* filter) {
  CMatchlistEntry list;
  list.m_active = true;
  list.m_name = name;
  list.m_type = 1;
  list.m_filter = filter;
  return list;
}

// Every row's value zero, false or empty; spam filtering as a direction that
// does not read it holds it (level 9, no size bound).
struct BlankDirection : DirectionSettings {
  BlankDirection() {
    settings::DirectionPolicy& p = *this;
    for (const auto rows : {settings::DirectionRows(), settings::SpamRowsBeforeTable(), settings::SpamRowsAfterTable(),
                            settings::DisclaimerRows()}) {
      for (const auto& row : rows) std::visit([&p](auto member) { p.*member = {}; }, row.field);
    }
    p.spamFilteringLevel = 9;
    p.spamFilterMaxMailSize = 2147483647;
  }
};

}  // namespace velmoran::smtpsink::test
