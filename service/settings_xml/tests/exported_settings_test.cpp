// The export's element lists, made from the owners' settings tables and its
// own rows: every variable once (no owner's row repeated by the export's
// own), in ascending OID order.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "service/settings_xml/settings_xml.h"

namespace {

using velmoran::settings_xml::ExportedSettings;
using velmoran::settings_xml::SettingsDocument;

std::vector<unsigned long> Components(const std::string& text) {
  std::vector<unsigned long> out;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t dot = std::min(text.find('.', start), text.size());
    out.push_back(std::stoul(text.substr(start, dot - start)));
    start = dot + 1;
  }
  return out;
}

TEST(ExportedSettings, EveryVariableOnceInAscendingOidOrder) {
  for (const SettingsDocument which : {SettingsDocument::All, SettingsDocument::Storage, SettingsDocument::Transport}) {
    const auto& elements = ExportedSettings(which);
    std::set<std::string> names;
    for (size_t i = 0; i < elements.size(); ++i) {
      EXPECT_TRUE(names.insert(elements[i].name).second) << elements[i].name;
      if (i > 0) {
        EXPECT_LT(Components(elements[i - 1].oid), Components(elements[i].oid)) << elements[i].name;
      }
    }
  }
}

}  // namespace
