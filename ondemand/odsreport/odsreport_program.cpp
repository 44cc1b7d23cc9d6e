#include "ondemand/odsreport/odsreport_program.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "foundation/policy/product_oids.h"
#include "foundation/text/lang.h"

namespace velmoran::odsreport {

namespace {

std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t next; (next = line.find(sep, at)) != std::string::npos; at = next + 1)
    out.push_back(line.substr(at, next - at));
  out.push_back(line.substr(at));
  return out;
}

bool Number(const std::string& text, uint64_t max, uint64_t& out) {
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  out = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0 && out <= max;
}

bool Counters(const std::string& value, ods::ODSStoreCounters& c) {
  std::istringstream in(value);
  std::string word;
  uint32_t* fields[] = {&c.EntriesTotal,       &c.EntriesDone,      &c.MessagesScanned,    &c.MessagesInfected,
                        &c.MessagesSuspicious, &c.MessagesGrayware, &c.AttachmentsStripped};
  for (uint32_t* f : fields) {
    uint64_t n = 0;
    if (!(in >> word) || !Number(word, UINT32_MAX, n)) return false;
    *f = static_cast<uint32_t>(n);
  }
  return !(in >> word);
}

}  // namespace

bool LanguagePart::load() {
  return initLangSupport() && setUserLanguage(oid::kProductArea, kDefaultLanguage) && loadOIDNamesTable();
}

void LanguagePart::unload() { termLangSupport(); }

AgentPart::AgentPart()
    : program::AgentProviderPart({.partName = "agent",
                                  .sourceName = "nvstrods",
                                  .sourceOid = oid::kProductArea,
                                  .versionControl = true,
                                  .attach = [](NVMAProvider& made) {
                                    made.setCallback([&made](HNVMAMSG msg) { return ods::OnNvmaMessage(msg, made); });
                                  }}) {}

bool ReportPart::start() {
  ods::ODSReport::Environment env;
  env.statistics = &m_statistics;
  env.provider = m_agent.provider();
  if (!executable.empty()) {
    const std::string exe = std::filesystem::absolute(executable).string();
    env.executablePath = [exe] { return std::optional<std::string>(exe); };
  }
  m_report = std::make_unique<ods::ODSReport>(std::move(env));
  return true;
}

void ReportPart::stop() { m_report.reset(); }

bool ReadTask(const std::string& text, Task& task, std::string& error) {
  auto& s = task.settings;
  size_t number = 0;
  for (const std::string& raw : Split(text, '\n')) {
    ++number;
    std::string line = raw;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    const std::string key = line.substr(0, tab);
    const std::string value = tab == std::string::npos ? std::string() : line.substr(tab + 1);
    uint64_t n = 0;
    bool ok = true;
    auto flag = [&](bool& target) { ok = Number(value, 1, n) && ((target = n != 0), true); };
    auto count = [&](uint32_t& target, uint64_t max) {
      ok = Number(value, max, n) && ((target = static_cast<uint32_t>(n)), true);
    };
    if (key == "type") {
      ok = Number(value, 8, n) && ((task.type = static_cast<int>(n)), true);
    } else if (key == "task") {
      s.TaskName = value;
    } else if (key == "taskid") {
      s.TaskID = value;
    } else if (key == "start" || key == "end") {
      ok = Number(value, INT64_MAX, n) && (((key == "start" ? task.start : task.end) = static_cast<time_t>(n)), true);
    } else if (key == "mailboxes" || key == "folders") {
      ok = Counters(value, key == "mailboxes" ? task.statistics.Mailboxes : task.statistics.PublicFolders);
    } else if (key == "item") {
      const auto f = Split(value, '\t');
      uint64_t size = 0, type = 0;
      ok = f.size() == 7 && Number(f[5], UINT32_MAX, size) && Number(f[6], UINT32_MAX, type);
      if (ok) {
        if (task.messages.empty() || task.messages.back().first != f[0])
          task.messages.emplace_back(f[0], std::make_unique<ods::CScanResultList>());
        auto r = std::make_unique<ods::CScanResult>();
        r->Fill(f[1].c_str(), f[2].c_str(), f[3].c_str(), f[4].c_str(), static_cast<uint32_t>(size), "",
                static_cast<uint32_t>(type));
        task.messages.back().second->Insert(std::move(r));
      }
    } else if (key == "incremental") {
      flag(s.IncrementalScan);
    } else if (key == "filetype") {
      flag(s.UseFileTypeRecognition);
    } else if (key == "strip") {
      flag(s.AttachFiltering.Enabled);
    } else if (key == "virus") {
      flag(s.VirusScanning.Enabled);
    } else if (key == "heuristic") {
      flag(s.VirusScanning.HeuristicScanning);
    } else if (key == "quarantine") {
      flag(s.VirusScanning.Quarantine);
    } else if (key == "archives") {
      flag(s.ArchiveProcessing.Enabled);
    } else if (key == "mailbox-mode") {
      count(s.Mailboxes.Mode, 3);
    } else if (key == "folder-mode") {
      count(s.PublicFolders.Mode, 3);
    } else if (key == "mailbox") {
      auto e = std::make_unique<CMailboxEntry>();
      e->setName(value);
      (s.Mailboxes.Mode == 3 ? s.Mailboxes.Excluded : s.Mailboxes.Included)->add(std::move(e));
    } else if (key == "folder") {
      auto e = std::make_unique<CFolderEntry>();
      e->setName(value);
      (s.PublicFolders.Mode == 3 ? s.PublicFolders.Excluded : s.PublicFolders.Included)->add(std::move(e));
    } else {
      ok = false;
    }
    if (!ok) {
      error = "line " + std::to_string(number) + ": " + key;
      return false;
    }
  }
  return true;
}

namespace {

// odsreport [-x EXECUTABLE] TASK-FILE: the task read, or the exit code 2.
program::Command ReadCommand(int argc, char** argv, ReportPart& reportPart, Task& task) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "-x") {
    reportPart.executable = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() != 1) {
    std::fputs("usage: odsreport [-x EXECUTABLE] TASK-FILE\n", stderr);
    return {program::Command::Verb::Exit, 2};
  }
  std::ifstream in(args[0], std::ios::binary);
  std::string text(kMaxDescriptionBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  std::string error;
  if (!in.eof() || text.size() > kMaxDescriptionBytes || !ReadTask(text, task, error)) {
    std::fprintf(stderr, "odsreport: %s: %s\n", args[0].c_str(), error.empty() ? "cannot read it" : error.c_str());
    return {program::Command::Verb::Exit, 2};
  }
  return {program::Command::Verb::Run};
}

// Writes the task's report with the started parts: 0 when it was written.
int WriteReport(ReportPart& reportPart, const Task& task) {
  ods::ODSReport& report = reportPart.report();
  {
    auto record = reportPart.statistics().Lock();
    *record = task.statistics;
  }
  report.ClearItems();
  for (const auto& [url, list] : task.messages) report.AddReportItem(*list, url.empty() ? nullptr : url.c_str());
  const bool ok = report.CreateReport(task.start, task.end, task.type, task.settings);
  const std::string path = std::filesystem::absolute(report.LastWrittenPath()).string();
  if (!report.LastWrittenPath().empty() && std::filesystem::exists(path))
    std::printf("Report: %s (open it in a browser)\n", path.c_str());
  if (!ok) std::fputs("odsreport: CreateReport failed (see the trace)\n", stderr);
  return ok ? 0 : 1;
}

}  // namespace

program::FrameHooks OdsReportHooks(ReportPart& report) {
  auto task = std::make_shared<Task>();
  return {.command = [&report, task](int argc, char** argv) { return ReadCommand(argc, argv, report, *task); },
          .loads = true,
          .startFailed =
              [] {
                std::fputs("odsreport: start-up failed\n", stderr);
                return 1;
              },
          .serve = [&report, task] { return WriteReport(report, *task); }};
}

}  // namespace velmoran::odsreport
