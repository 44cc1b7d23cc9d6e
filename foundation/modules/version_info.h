#pragma once
// Reads the version record of a module or file (see
// platform/modules/version_record.h): the standard entries are looked up
// under the record's first translation, "\StringFileInfo\<language><code
// page>\<name>".
#include <optional>
#include <string>

#include "platform/modules/module.h"
#include "platform/modules/version_record.h"

class NvVersionInfo {
 public:
  // The module's file (null: the executable).
  explicit NvVersionInfo(plat::mod::HMODULE module);
  // A file path; Windows-style paths are mapped onto the machine root.
  explicit NvVersionInfo(const std::string& path);
  // (Without this a string literal would convert to a module handle.)
  explicit NvVersionInfo(const char* path) : NvVersionInfo(std::string(path != nullptr ? path : "")) {}

  // The value of an entry, or null when there is no record, no translation
  // or no such entry. The pointer lives as long as this object.
  const char* GetString(const char* name) const;

  const char* GetFileDescription() const { return GetString("FileDescription"); }
  const char* GetComments() const { return GetString("Comments"); }
  const char* GetCompanyName() const { return GetString("CompanyName"); }
  const char* GetFileVersion() const { return GetString("FileVersion"); }
  const char* GetInternalName() const { return GetString("InternalName"); }
  const char* GetOriginalFilename() const { return GetString("OriginalFilename"); }
  const char* GetProductName() const { return GetString("ProductName"); }
  const char* GetProductVersion() const { return GetString("ProductVersion"); }
  const char* GetLegalCopyright() const { return GetString("LegalCopyright"); }
  const char* GetLegalTrademarks() const { return GetString("LegalTrademarks"); }

  // "\StringFileInfo\LLLLCCCC\" of the loaded record; empty without one.
  const std::string& QueryPrefix() const { return m_prefix; }

 private:
  void Load(std::string path);

  std::string m_prefix;
  std::optional<plat::mod::VersionRecord> m_block;
};
