#pragma once
// The event log of the quarantine manager's service: each entry is one
// syslog message of facility daemon and priority info, under the service's
// name with the process id, holding the entry's text as it stands. Only the
// service run writes entries ("Service started", "Service stopped", "Bad
// service request"); the foreground run writes none.
//
// Threads: any thread. A test routes the entries to a sink of its own
// instead (vlt::test::SetEventLogSink).
#include <functional>
#include <string>

namespace vlt {

constexpr const char* kServiceStartedEntry = "Service started";
constexpr const char* kServiceStoppedEntry = "Service stopped";
constexpr const char* kBadServiceRequestEntry = "Bad service request";

// Writes one information entry.
void LogEvent(const std::string& text);

namespace test {
// Entries go to `sink` instead of syslog; null: to syslog again.
void SetEventLogSink(std::function<void(const std::string&)> sink);
}  // namespace test

}  // namespace vlt
