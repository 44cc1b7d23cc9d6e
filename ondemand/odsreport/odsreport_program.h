#pragma once
// odsreport: writes an on-demand scan report from a task description file,
// as the on-demand scanner does at a task's end (CreateReport), for the run
// command and for looking at reports. Its parts: the English texts, the agent
// connection with the program's message callback (for the transfer in
// network mode), and the report object.
//
// Task description: one "key<TAB>value" a line, '#' starts a comment:
//   type      0..8 (kind × 3 + outcome)     task, taskid   name and id
//   start, end  seconds since 1970
//   mailboxes, folders   seven counters separated by blanks: to scan,
//                        scanned, messages scanned, infected, suspicious,
//                        grayware, removed objects
//   item      url<TAB>file<TAB>threat<TAB>action<TAB>quarantine id<TAB>size<TAB>type
//   incremental, filetype, strip, virus, heuristic, quarantine, archives: 0 or 1
//   mailbox-mode, folder-mode: 0..3; mailbox, folder: one table entry
#include <string>
#include <vector>

#include "foundation/agent/nvma_provider.h"
#include "foundation/program/agent_provider_part.h"
#include "foundation/program/program_frame.h"
#include "foundation/program/program_parts.h"
#include "ondemand/common/ods_settings.h"
#include "ondemand/common/ods_statistics.h"
#include "ondemand/report/ods_report.h"

namespace velmoran::odsreport {

// Most lines and bytes of a task description.
constexpr size_t kMaxDescriptionBytes = size_t{16} << 20;

class LanguagePart : public program::Part {
 public:
  LanguagePart() : Part("language") {}
  bool load() override;
  void unload() override;
};

// The agent provider of every program in its version-control form, its
// messages to the report's transfer. Without an agent the report is still
// written; its transfer then fails.
class AgentPart : public program::AgentProviderPart {
 public:
  AgentPart();
};

class ReportPart : public program::Part {
 public:
  explicit ReportPart(AgentPart& agent) : Part("report"), m_agent(agent) {}
  bool start() override;
  void stop() override;
  ods::CStatistics& statistics() { return m_statistics; }
  ods::ODSReport& report() { return *m_report; }
  // The path the report takes as the scanner's executable (-x).
  std::string executable;

 private:
  AgentPart& m_agent;
  ods::CStatistics m_statistics;
  std::unique_ptr<ods::ODSReport> m_report;
};

struct Task {
  int type = 0;
  time_t start = 0, end = 0;
  ods::ODSSettingsValues settings;
  ods::ODSStatistics statistics;
  std::vector<std::pair<std::string, std::unique_ptr<ods::CScanResultList>>> messages;
};

// Reads a task description; false with `error` naming the line.
bool ReadTask(const std::string& text, Task& task, std::string& error);

// The one-shot program's hooks for the program frame
// (foundation/program/program_frame.h): "odsreport [-x EXECUTABLE]
// TASK-FILE" reads the task (exit 2 when it cannot), the parts load and
// start (exit 1 when they do not), the report is written (exit 0 when it
// was, else 1), and the parts stop and unload.
program::FrameHooks OdsReportHooks(ReportPart& report);

}  // namespace velmoran::odsreport
