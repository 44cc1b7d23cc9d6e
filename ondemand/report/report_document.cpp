#include "ondemand/report/report_document.h"

#include <cstdio>
#include <cstring>

#include "foundation/policy/product_oids.h"
#include "foundation/text/lang.h"
#include "foundation/trace/trace.h"
#include "ondemand/common/ods_oids.h"
#include "ondemand/common/text_format.h"

namespace velmoran::ods {

namespace {

using B = XHTMLBuilder;

// Localised texts of the report.
enum TextId : uint32_t {
  kTitle1 = 2001,
  kTitle2 = 2002,
  kTitle3 = 2003,
  kSettingsHeading = 2004,
  kOn = 2006,
  kOff = 2007,
  kMailboxesHeading = 2008,
  kFoldersHeading = 2028,
  kStartLabel = 2037,
  kEndLabel = 2038,
  kDurationLabel = 2039,
  kItemsHeading = 2047,
  kThreatLink = 2049,
  kFooter1 = 2052,
  kFooterTarget = 2055,
  kFooterLinkText = 2056,
  kFooterLast1 = 2057,
  kFooterLast2 = 2058,
  kFooterLast3 = 2059,
  kStatusFinished = 2061,
  kTaskPrefix = 2064,
  kFooter2 = 2065,
};

// The version shown in the title.
constexpr int kVersionMajor = 9;
constexpr int kVersionMinor = 0;

// Default element styles, registered in this order.
constexpr std::pair<const char*, const char*> kStyles[] = {
    {"body", "font-family:arial,helvetica,sans-serif;font-size:1em;color:black;background:white;"},
    {"h1", "font-size:2em;color:black;margin:0.4em 0em;padding:0em;"},
    {"h2", "font-size:1.5em;color:#5a6ed2;margin:0.4em 0em;padding:0em;"},
    {"h3", "font-size:1.2em;color:black;margin:0.4em 0em;padding:0em;"},
    {"table", "background:gray;"},
    {"td", "background:white;padding: 2px 7px;vertical-align:top;"},
    {"th", "background:gainsboro;padding: 2px 7px;vertical-align:top;text-align:left;font-weight:bold;"},
    {"ul", "margin:5px 20px"},
    {"small", "font-size:0.7em;font-weight:bold;color:black;"},
    {"textarea", "width:100%;border:none;"},
};

constexpr const char* kMacroPrefixes[] = {
    "WordMacro/W97M/", "WordMacro/", "ExcelMacro/X97M/", "ExcelMacro/", "W97M/", "WM/", "X97M/",
    "XM/", "Macro.Word.", "Macro.Excel.", "Macro.Office97.", "Macro.Word97.", "Macro.Excel97.",
};

// Unreserved URI characters stay, every other byte becomes %XX.
std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

class Writer {
 public:
  Writer(B& b, const ReportDocumentInput& in) : m_b(b), m_in(in) {}

  void Document();

 private:
  void Row(const std::string& label, const std::string& value) {
    XhtmlTr tr(m_b);
    XhtmlTd(m_b).Text(label);
    XhtmlTd(m_b).Text(value);
  }
  void Switch(const std::string& label, bool on) { Row(label, on ? m_on : m_off); }
  void SectionRow(const std::string& text) {
    XhtmlTr tr(m_b);
    XhtmlTh(m_b, {{"colspan", "2"}}).Text(text);
  }
  void FilterListRow(const std::string& label, const CMatchlistEntry& list) {
    Row(label, list.m_filter.empty() ? std::string("None")
                                     : Format("%s '%s': %s", list.m_type != 0 ? "Pattern" : "Keywords",
                                              list.m_name.c_str(), list.m_filter.c_str()));
  }
  void TemplateRow(const std::string& label, const CTemplateEntry& t);
  void StatisticsRows(const ODSStoreCounters& c, const char* totalOid, const char* doneOid);
  void Statistics();
  void Items();
  void Settings();

  B& m_b;
  const ReportDocumentInput& m_in;
  std::string m_on, m_off;
};

void Writer::TemplateRow(const std::string& label, const CTemplateEntry& t) {
  XhtmlTr tr(m_b);
  XhtmlTd(m_b).Text(label);
  XhtmlTd cell(m_b);
  XhtmlTable table(m_b, {{"cellspacing", "1"}, {"style", "width:100%"}});
  if (t.m_name.empty()) {
    // A row needs a table around it: "None" as the table's one row.
    XhtmlTr row(m_b);
    XhtmlTd(m_b).Text("None");
    return;
  }
  Row("Name", t.m_name);
  Row("Subject", t.m_subject);
  XhtmlTr row(m_b);
  XhtmlTd(m_b).Text("Body");
  XhtmlTd body(m_b);
  B::Element(m_b, "textarea", {{"readonly", "readonly"}, {"rows", "5"}, {"cols", "20"}}).Text(t.m_body);
}

void Writer::StatisticsRows(const ODSStoreCounters& c, const char* totalOid, const char* doneOid) {
  namespace s = oid::ods_stats;
  const std::pair<const char*, uint32_t> rows[] = {
      {totalOid, c.EntriesTotal},
      {doneOid, c.EntriesDone},
      {s::kScanned, c.MessagesScanned},
      {s::kInfected, c.MessagesInfected},
      {s::kSuspicious, c.MessagesSuspicious},
      {s::kGrayware, c.MessagesGrayware},
      {s::kStripped, c.AttachmentsStripped},
  };
  for (const auto& [full, value] : rows) {
    const char* name = NvOidToName(full);
    Row(name != nullptr ? name : "", std::to_string(value));
  }
}

void Writer::Statistics() {
  const ODSStatistics& st = *m_in.statistics;
  XhtmlTable table(m_b, {{"cellspacing", "1"}});
  SectionRow("Summary");
  Row("Status", LoadUserLangString(kStatusFinished + static_cast<uint32_t>(ReportOutcome(m_in.type))));
  Row(LoadUserLangString(kStartLabel), ReportTimeText(m_in.start));
  Row(LoadUserLangString(kEndLabel), ReportTimeText(m_in.end));
  Row(LoadUserLangString(kDurationLabel), ReportDuration(m_in.start, m_in.end));
  namespace s = oid::ods_stats;
  SectionRow(LoadUserLangString(kMailboxesHeading));
  StatisticsRows(st.Mailboxes, s::kMailboxesTotal, s::kMailboxesDone);
  SectionRow(LoadUserLangString(kFoldersHeading));
  StatisticsRows(st.PublicFolders, s::kPublicFoldersTotal, s::kPublicFoldersDone);
}

void Writer::Items() {
  const auto& items = *m_in.items;
  if (items.empty()) {
    B::Element(m_b, "i").Text("There are no items to report");
    return;
  }
  const std::string link = LoadUserLangString(kThreatLink);
  XhtmlTable table(m_b, {{"cellspacing", "1"}});
  {
    XhtmlTr tr(m_b);
    for (const char* head : {"Item", "Reason", "Action", "Quarantine ID"}) XhtmlTh(m_b).Text(head);
  }
  for (const auto& item : items) {
    XhtmlTr tr(m_b);
    XhtmlTd(m_b).Text(UrlSegment(item.m_szUrl, 5, 0x7FFFFFFF) + "\\" + item.m_szAttachment);
    {
      XhtmlTd reason(m_b);
      if (item.m_reportAsInfection) {
        B::Element(m_b, "a", {{"href", link + PercentEncode(StripMacroVirusPrefix(item.m_szVirus))},
                              {"target", "_blank"}})
            .Text(item.m_szVirus);
      } else {
        reason.Text(item.m_szVirus);
      }
    }
    XhtmlTd(m_b).Text(item.m_szAction);
    XhtmlTd(m_b).Text(item.m_szQuarantined);
  }
}

template <class Entries, class Text>
void ListRow(B& b, const char* label, const Entries& entries, Text text) {
  XhtmlTr tr(b);
  XhtmlTd(b).Text(label);
  XhtmlTd cell(b);
  // A list without items is not valid: an empty table shows "None".
  if (entries.empty()) {
    cell.Text("None");
    return;
  }
  XhtmlUl ul(b);
  for (const auto& e : entries) XhtmlLi(b).Text(text(e));
}

void Writer::Settings() {
  const ODSSettingsValues& t = *m_in.task;
  XhtmlTable table(m_b, {{"cellspacing", "1"}});
  SectionRow("General");
  Switch("Incremental Scanning", t.IncrementalScan);
  Switch("Intelligent File Type Recognition", t.UseFileTypeRecognition);
  if (t.MaxNestedLevel > 0) Row("Max Levels of Nested Messages", std::to_string(t.MaxNestedLevel));

  static constexpr const char* kMailboxModes[] = {"Disabled", "Scan All Mailboxes", "Scan Only Included Mailboxes",
                                                  "Scan All Except Excluded Mailboxes"};
  static constexpr const char* kFolderModes[] = {"Disabled", "Scan All Folders", "Scan Only Included Folders",
                                                 "Scan All Except Excluded Folders"};
  SectionRow(LoadUserLangString(kMailboxesHeading));
  Row("Mode", t.Mailboxes.Mode < 4 ? kMailboxModes[t.Mailboxes.Mode] : "");
  if (t.Mailboxes.Mode == 2 || t.Mailboxes.Mode == 3) {
    const auto& chosen = t.Mailboxes.Mode == 2 ? t.Mailboxes.Included : t.Mailboxes.Excluded;
    ListRow(m_b, "Mailbox table", chosen ? chosen->entries() : std::vector<CMailboxEntry>{},
            [](const CMailboxEntry& e) { return e.name(); });
  }
  SectionRow(LoadUserLangString(kFoldersHeading));
  Row("Mode", t.PublicFolders.Mode < 4 ? kFolderModes[t.PublicFolders.Mode] : "");
  if (t.PublicFolders.Mode == 2 || t.PublicFolders.Mode == 3) {
    const auto& chosen = t.PublicFolders.Mode == 2 ? t.PublicFolders.Included : t.PublicFolders.Excluded;
    ListRow(m_b, "Folders table", chosen ? chosen->entries() : std::vector<CFolderEntry>{},
            [](const CFolderEntry& e) { return e.name() + (e.m_include_subfolders ? " (with subfolders)" : ""); });
  }

  const auto& af = t.AttachFiltering;
  SectionRow("Attachment filtering");
  Switch("Strip Attachments", af.Enabled);
  if (af.Enabled) {
    FilterListRow("Attachments To Strip", af.AttachmentsToStrip);
    FilterListRow("Exclusions", af.Exclusions);
    Switch("Quarantine Stripped Attachments", af.Quarantine);
    FilterListRow("Do Not Quarantine These Attachments", af.QuarantineExclusions);
    TemplateRow("Replacement Text Template", af.Replacement);
  }

  const auto& vs = t.VirusScanning;
  SectionRow("Virus Scanning");
  Switch("Scan Messages for Viruses", vs.Enabled);
  if (!vs.Enabled) return;
  Switch("Heuristic Scanning", vs.HeuristicScanning);
  FilterListRow("Attachments To Scan", vs.AttachmentsToScan);
  FilterListRow("Exclusions", vs.Exclusions);
  Switch("Attempt to Disinfect Infected Attachments", vs.AttemptToDisinfect);
  Switch("Quarantine Infected Attachments", vs.Quarantine);
  FilterListRow("Do Not Quarantine These Infections", vs.QuarantineExclusions);
  TemplateRow("Replacement Text Template", vs.Replacement);

  const auto* gray = t.GraywareSettings.get();
  SectionRow("Grayware Scanning");
  Switch("Scan Messages for Grayware", gray != nullptr && gray->m_Enabled);
  if (gray != nullptr && gray->m_Enabled) {
    Row("Action on Grayware", gray->m_Action == 1 ? "Report Only" : gray->m_Action == 2 ? "Drop Attachment" : "");
    FilterListRow("Grayware Exclusion List", gray->m_GraywareExclusionList);
    Switch("Quarantine Dropped Grayware", gray->m_Quarantine);
    FilterListRow("Do Not Quarantine These Grayware", gray->m_DoNotQuarantineList);
    TemplateRow("Replacement Text Template", gray->m_Replacement);
  }

  const auto& ap = t.ArchiveProcessing;
  SectionRow("Archive Processing");
  Switch("Scan Archives", ap.Enabled);
  if (!ap.Enabled) return;
  auto action = [](uint32_t a) { return std::string(a != 0 ? "Drop" : "Pass through"); };
  FilterListRow("List of Files to Scan Inside Archives", ap.AttachmentsToScan);
  FilterListRow("Exclusions", ap.Exclusions);
  Switch("Detect Disallowed Files Inside Archives", ap.DetectDisallowedFiles);
  if (ap.DetectDisallowedFiles) FilterListRow("List of Disallowed Files to Detect Inside Archives", ap.DisallowedFiles);
  Row("Max Levels in Nested Archives", std::to_string(ap.MaxNestedLevel));
  Row("Action on Max Nested Archives", action(ap.ActionOnExceededNestLevels));
  Row("Action on Password Protected Archives", action(ap.ActionOnPwdProtectedArchives));
  Row("Action on Archives with Disallowed Files", action(ap.ActionOnArchivesWithDisallowedFiles));
  Switch("Quarantine Dropped Archives", ap.QuarantineDropped);
}

void Writer::Document() {
  const std::string nowText = ReportTimeText(m_in.now);
  m_b.Comment("ack=0");
  m_b.Comment("time=%lu", static_cast<unsigned long>(m_in.now));
  m_b.Comment("product=%s", oid::kProductArea);
  m_b.Comment("severity=%u", ReportSeverity(*m_in.statistics));
  m_b.Comment("user=%s", m_in.computerName.c_str());
  m_b.Comment("version=2");
  m_b.Comment("encoding=utf-8");
  m_on = LoadUserLangString(kOn);
  m_off = LoadUserLangString(kOff);
  const std::string heading = LoadUserLangString(kTitle3);

  B::Element html(m_b, "html");
  {
    B::Element head(m_b, "head");
    B::Element(m_b, "meta", {{"http-equiv", "Content-Type"}, {"content", "text/html; charset=utf-8"}});
    B::Element(m_b, "title").Format("%s, %s %d.%02d - %s - %s", LoadUserLangString(kTitle1).c_str(),
                                     LoadUserLangString(kTitle2).c_str(), kVersionMajor, kVersionMinor,
                                     heading.c_str(), nowText.c_str());
    for (const auto& [element, style] : kStyles) m_b.SetStyle(element, style);
  }
  B::Element body(m_b, "body");
  if (m_in.task->TaskName.empty())
    B::Element(m_b, "h1").Text(heading);
  else
    B::Element(m_b, "h1").Format("%s (%s'%s')", heading.c_str(), LoadUserLangString(kTaskPrefix).c_str(),
                                 m_in.task->TaskName.c_str());
  B::Element(m_b, "h3").Text(nowText);
  B::Element(m_b, "h2").Text("Statistics");
  Statistics();
  B::Element(m_b, "h2").Text(LoadUserLangString(kItemsHeading));
  Items();
  B::Element(m_b, "h2").Text(LoadUserLangString(kSettingsHeading));
  Settings();
  B::Element(m_b, "hr", {{"noshade", "noshade"}});
  {
    B::Element small(m_b, "small");
    small.Format("%s \xC2\xA9 %s ", LoadUserLangString(kFooter1).c_str(), LoadUserLangString(kFooter2).c_str());
    B::Element(m_b, "a", {{"href", LoadUserLangString(kFooterTarget)}, {"target", "_blank"}})
        .Text(LoadUserLangString(kFooterLinkText));
  }
  XhtmlBr{m_b};
  XhtmlBr{m_b};
  B::Element small(m_b, "small");
  small.Text(LoadUserLangString(kFooterLast1));
  small.Text(LoadUserLangString(kFooterLast2));
  small.Text(LoadUserLangString(kFooterLast3));
}

}  // namespace

void WriteReportDocument(XHTMLBuilder& builder, const ReportDocumentInput& input) {
  NVTRACE("", TRACE_INFO, 0, "ODSReport::prv_CreateReport()\n");
  if (input.items == nullptr || input.statistics == nullptr || input.task == nullptr)
    throw ReportError("report document without its records");
  Writer(builder, input).Document();
}

uint32_t ReportSeverity(const ODSStatistics& statistics) {
  if (statistics.TotalInfected() > 0) return 5;
  if (statistics.TotalSuspicious() > 0) return 2;
  return 1;
}

uint32_t CompletionAlertSeverity(const ODSStatistics& statistics) { return statistics.TotalInfected() > 0 ? 5 : 1; }

std::string StripMacroVirusPrefix(std::string_view name) {
  for (const char* prefix : kMacroPrefixes)
    if (name.starts_with(prefix)) return std::string(name.substr(std::strlen(prefix)));
  return std::string(name);
}

std::string UrlSegment(std::string_view url, uint32_t first, uint32_t last) {
  std::string out;
  uint32_t seen = 0;
  for (char c : url) {
    const bool separator = c == '/' || c == '\\';
    if (separator) ++seen;
    if (seen >= last) break;
    if (seen >= first) out.push_back(separator ? '/' : c);
  }
  return out;
}

std::string ReportTimeText(time_t value) {
  struct tm local {};
  char buffer[64];
  if (localtime_r(&value, &local) == nullptr || asctime_r(&local, buffer) == nullptr) return {};
  std::string text(buffer);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string ReportDuration(time_t start, time_t end) {
  const long long seconds = end > start ? static_cast<long long>(end - start) : 0;
  return Format("%02lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

std::string LoadUserLangString(uint32_t id) {
  const uint32_t length = NvLangGetStringLength(id);
  if (length == 0) throw ReportError(Format("getUserlangStringLen(id=%u) failed", id));
  std::string text(static_cast<size_t>(length) + 2, '\0');
  if (!NvLangGetString(id, text.data(), static_cast<int>(text.size())))
    throw ReportError(Format("getUserlangString(id=%u) failed", id));
  text.resize(std::strlen(text.c_str()));
  return text;
}

}  // namespace velmoran::ods
