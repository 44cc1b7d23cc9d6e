#pragma once
// The settings export for the managed transport agent: the mail-server
// product's policy written as three XML documents (all settings, store
// settings, transport settings), kept in the process and handed out whole.
//
// A document is UTF-8 text: the declaration `<?xml version="1.0"
// encoding="utf-8"?>`, `<Settings>`, one element per policy variable that
// could be read (ascending OID order, LF line ends, two blanks per level) and
// `</Settings>`. They are handed out as UTF-8, the encoding the declaration
// names; every character in them is valid Unicode that XML 1.0 allows, so a
// caller that re-encodes a document as UTF-16 loses nothing. The scan
// account's credentials are written as an empty element and never read.
//
// Ownership and threads: the builders run on the control thread only, one
// after the other; each replaces its cached document under the writer lock.
// `CachedSettingsXml` may be called from any thread: it copies a shared
// reference under the reader lock, and the caller keeps using that document
// after a rebuild replaced it.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "foundation/policy/policy_client.h"
#include "foundation/settings/setting_table.h"

namespace velmoran::settings_xml {

enum class SettingsDocument { All, Storage, Transport };

// Each builds its document from the policy read through `session` and
// replaces the cached one; a null session leaves the cached one as it is.
void saveAllSettings2Xml(PolicySession session);
void saveStorageSettings2Xml(PolicySession session);
void saveTransportSettings2Xml(PolicySession session);

// The cached document, null until it was first built.
std::shared_ptr<const std::string> CachedSettingsXml(SettingsDocument which);

// The building blocks, each appending to `document`. The two setting writers
// return false, with a trace, when the variable cannot be read.
bool WriteIntSetting(std::string& document, PolicySession session, const char* oid, std::string_view name);
bool WriteStringSetting(std::string& document, PolicySession session, const char* oid, std::string_view name);

// One requested column of a policy table: its index and its element name.
using TableColumn = settings::TableColumn;

// The table element `table` of the policy table `oid`: a self-closing line
// when it has no rows, otherwise one row element ("x" + table) per row
// whose requested cells could all be read. False, with nothing written, when
// the table cannot be read, a column is requested twice, unnamed or beyond
// the table, or a column's type cannot be read. `rowBuffer` is scratch space
// the caller may share between calls.
bool PolicyTableToXml(std::string& document, std::string& rowBuffer, PolicySession session, const char* oid,
                      std::string_view table, std::span<const TableColumn> columns);

// The elements of a document in document order, their OIDs and names
// resolved (a table's columns too): what a build reads.
enum class SettingKind { Int, Text, Table, Secret };
struct ExportedSetting {
  std::string oid;
  std::string name;
  SettingKind kind = SettingKind::Int;
  std::vector<std::string> columnNames;
  std::vector<TableColumn> columns;  // names point into columnNames
};
const std::vector<ExportedSetting>& ExportedSettings(SettingsDocument which);

namespace test {
// Forgets the cached documents.
void ResetCachedSettingsXml();
}  // namespace test

}  // namespace velmoran::settings_xml
