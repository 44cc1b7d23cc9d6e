#pragma once
// Entries of the settings tables (file lists, message templates, mailboxes
// and public folders) and the name-ordered table that holds them.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"

// Base of the mailbox and folder entries.
class CEntryBase {
 public:
  CEntryBase() = default;
  CEntryBase(const CEntryBase&) = default;
  CEntryBase& operator=(const CEntryBase&) = default;
  virtual ~CEntryBase() = default;

  const std::string& name() const { return m_name; }
  void setName(std::string name) { m_name = std::move(name); }

 protected:
  std::string m_name;
};

// A public folder; its name has the form update_pubfolder_orthography gives.
class CFolderEntry : public CEntryBase {
 public:
  bool m_include_subfolders = false;
};

class CMailboxEntry : public CEntryBase {};

// A file list: keywords (type 0) or file-name patterns (types 1 and 2). A
// default entry is inactive and never matches.
class CMatchlistEntry {
 public:
  bool m_active = false;
  std::string m_name;
  uint32_t m_type = 0;
  std::string m_filter;

  const std::string& name() const { return m_name; }
  bool Matches(const std::string& fileName) const;
  std::string DumpLine() const;
  void Dump() const;
  bool operator==(const CMatchlistEntry&) const = default;
};

// A message template; a default entry is inactive with empty texts.
class CTemplateEntry {
 public:
  bool m_active = false;
  std::string m_name;
  std::string m_subject;
  std::string m_body;

  const std::string& name() const { return m_name; }
  std::string DumpLine() const;
  void Dump() const;
  bool operator==(const CTemplateEntry&) const = default;
};

// Decodes %XX escapes, turns backslashes into slashes, drops trailing
// slashes (a lone slash stays) and makes the path start with a slash. False
// for a path that decodes to nothing.
bool update_pubfolder_orthography(std::string& path);

// Name order that folds only the letters A to Z.
struct NvNameLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return plat::AsciiLower(a) < plat::AsciiLower(b);
  }
};

// Entries owned by name (a name occurs once; the first added wins). The
// container is made on the first change; tables are not copied.
template <class Entry>
class CNamedItemsTable {
 public:
  using Container = std::map<std::string, std::unique_ptr<Entry>, NvNameLess>;

  CNamedItemsTable() = default;
  CNamedItemsTable(const CNamedItemsTable&) = delete;
  CNamedItemsTable& operator=(const CNamedItemsTable&) = delete;
  CNamedItemsTable(CNamedItemsTable&&) noexcept = default;
  CNamedItemsTable& operator=(CNamedItemsTable&&) noexcept = default;

  void clear() {
    if (!m_items) m_items = std::make_shared<Container>();
    m_items->clear();
  }
  // Takes the entry; false (and the entry discarded) when its name is taken.
  bool add(std::unique_ptr<Entry> entry) {
    if (!entry) return false;
    if (!m_items) m_items = std::make_shared<Container>();
    std::string key = entry->name();
    return m_items->emplace(std::move(key), std::move(entry)).second;
  }
  // A copy of the entry with that name, null when there is none.
  std::unique_ptr<Entry> find(const std::string& name) const {
    if (!m_items || m_items->empty()) return nullptr;
    auto it = m_items->find(name);
    if (it == m_items->end()) return nullptr;
    return std::make_unique<Entry>(*it->second);
  }
  size_t size() const { return m_items ? m_items->size() : 0; }
  bool hasContainer() const { return m_items != nullptr; }
  // Copies of the entries in name order.
  std::vector<Entry> entries() const {
    std::vector<Entry> out;
    if (m_items)
      for (const auto& [name, e] : *m_items) out.push_back(*e);
    return out;
  }
  // Traces the entries (file lists and templates).
  void dump() const;

 private:
  std::shared_ptr<Container> m_items;
};

using CMatchlistTable = CNamedItemsTable<CMatchlistEntry>;
using CTemplateTable = CNamedItemsTable<CTemplateEntry>;
using CMailboxTable = CNamedItemsTable<CMailboxEntry>;
using CFolderTable = CNamedItemsTable<CFolderEntry>;

void DumpNamedItemsHeader(size_t size);

template <class Entry>
void CNamedItemsTable<Entry>::dump() const {
  if (!m_items) return;
  DumpNamedItemsHeader(m_items->size());
  for (const auto& [name, e] : *m_items) e->Dump();
}
