#include "foundation/settings/entries.h"

#include "foundation/text/pattern.h"
#include "foundation/text/strings.h"
#include "foundation/trace/trace.h"

namespace {

constexpr const char* kModule = "";
constexpr size_t kKeywordNameChars = 511;

}  // namespace

bool CMatchlistEntry::Matches(const std::string& fileName) const {
  if (!m_active || m_filter.empty()) {
    NVTRACE(kModule, TRACE_WARNING, 3, "The '%s' match list is disabled\n", m_name.c_str());
    return false;
  }
  if (m_filter == "*") {
    NVTRACE(kModule, TRACE_WARNING, 3, " The * mode is enabled\n");
    return true;
  }
  if (m_type == 1 || m_type == 2) return NvMatchPattern(fileName.c_str(), m_filter.c_str());
  if (m_type != 0) return false;

  std::u32string chars = NvDecodeUtf8(fileName);
  if (chars.size() > kKeywordNameChars) chars.resize(kKeywordNameChars);
  std::string name = NvEncodeUtf8(chars);
  Trim(name);
  if (name.empty()) return false;
  name = plat::AsciiUpper(name);
  std::string_view rest = m_filter;
  while (!rest.empty()) {
    size_t end = rest.find_first_of("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    if (name.find(plat::AsciiUpper(line)) != std::string::npos) return true;
  }
  return false;
}

std::string CMatchlistEntry::DumpLine() const {
  return "CMatchlistEntry: name: " + m_name + ", m_active: " + std::to_string(m_active ? 1 : 0) +
         ", m_type: " + std::to_string(m_type) + " m_filter: " + m_filter + "\n";
}

void CMatchlistEntry::Dump() const { NVTRACE(kModule, TRACE_INFO, 3, "%s", DumpLine().c_str()); }

std::string CTemplateEntry::DumpLine() const {
  return "CTemplateEntry: name: " + m_name + ", m_active: " + std::to_string(m_active ? 1 : 0) +
         ", m_subject: " + m_subject + " m_body: " + m_body + "\n";
}

void CTemplateEntry::Dump() const { NVTRACE(kModule, TRACE_INFO, 3, "%s", DumpLine().c_str()); }

void DumpNamedItemsHeader(size_t size) {
  NVTRACE(kModule, TRACE_INFO, 3, "CNamedItemsTable::dump()\n");
  NVTRACE(kModule, TRACE_INFO, 3, "size: %d\n", static_cast<int>(size));
}

bool update_pubfolder_orthography(std::string& path) {
  NvUrlDecode(path);
  if (path.empty()) return false;
  for (auto& c : path)
    if (c == '\\') c = '/';
  while (path.size() >= 2 && path.back() == '/') path.pop_back();
  if (path.front() != '/') path.insert(path.begin(), '/');
  return true;
}
