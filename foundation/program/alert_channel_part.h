#pragma once
// The alert channel part a program lists: the process's alert channel
// opened under its source name and OID at start, closed at stop.
//
// The channel is the queued one (foundation/alerts/alerts.h) or, for a
// program that sends each alert at once, the queue-less one
// (foundation/alerts/noqueue/noqueue_alerts.h). A program whose channel
// opens before the agent provider gives no session: the provider hands its
// session over later; one that opens after it reads the session at start.
//
// A channel that does not open traces the program's failure text (error,
// level 1, under its trace module) and fails the start, or, for a program
// whose provider opens the channel again with its connection, only traces.
//
// Threads: start and stop on the program's start-up and shutdown thread.
#include <functional>

#include "foundation/program/program_parts.h"
#include "standins/agent/nvma.h"

namespace velmoran::program {

struct AlertChannelOptions {
  const char* partName = "alert channel";
  const char* traceModule = "";
  const char* sourceName = nullptr;
  const char* sourceOid = nullptr;
  // The session the channel opens with (none: the provider hands it over).
  std::function<HNVMAMODULE()> session{};
  // The queue-less channel instead of the queued one.
  bool queueless = false;
  const char* failureTrace = "Failed to initialize reporting\n";
  // Whether a channel that does not open fails the start.
  bool required = true;
};

class AlertChannelPart : public Part {
 public:
  explicit AlertChannelPart(AlertChannelOptions options) : Part(options.partName), m_options(std::move(options)) {}
  bool start() override;
  void stop() override;

 private:
  AlertChannelOptions m_options;
};

}  // namespace velmoran::program
