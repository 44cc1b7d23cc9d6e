#pragma once
// The filter measured alone, without Postfix in front of it or behind it:
// Postfix's load generator smtp-source hands one clean corpus mail straight
// to the filter's port over N connections, each kept for many mails (-d),
// and the filter passes every mail on to a next hop that takes it and throws
// it away, Postfix's smtp-sink. A filter answers 250 only once its next hop
// took the mail, so smtp-source's wall time covers the whole road:
// messages/s = mails / that time. The CPU of a turn is the filter's own (its
// processes' CPU seconds over the timed mails, read from /proc), per mail.
//
// NullSink owns the smtp-sink process it started; SourceRun runs one
// smtp-source to its end. Both are used by one thread.
#include <cstdint>
#include <filesystem>
#include <string>

#include "bench/smtp-pipeline/corpus.h"
#include "platform/process/process.h"

namespace velmoran::pipeline {

constexpr const char kSmtpSourceProgram[] = "/usr/sbin/smtp-source";
constexpr const char kSmtpSinkProgram[] = "/usr/sbin/smtp-sink";

// Postfix's smtp-sink on a free loopback port, run as the postfix account,
// taking up to 512 connections at once.
class NullSink {
 public:
  static bool Installed();
  ~NullSink() { Stop(); }
  bool Start(const std::filesystem::path& folder, std::string& why);
  void Stop();
  uint16_t port() const { return m_port; }

 private:
  uint16_t m_port = 0;
  plat::proc::Process m_process;
};

// The mail as smtp-source sends it: the stamped corpus mail with LF line
// ends (smtp-source puts CRLF after each line) in `file`.
bool WriteSourceMail(const CorpusMail& mail, const std::filesystem::path& file);

// `mails` copies of the mail in `file` to 127.0.0.1:`port` over
// `connections` connections kept between mails; the wall time in `seconds`.
// False with smtp-source's complaint in `why` when it did not end with 0
// within ten minutes.
bool RunSource(uint16_t port, int connections, size_t mails, const std::filesystem::path& file, double& seconds,
               std::string& why);

}  // namespace velmoran::pipeline
