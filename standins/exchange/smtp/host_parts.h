#pragma once
// The parts of the SMTP service host inetinfo, in start-up order (main.cpp
// lists them): the routing sinks of its virtual server, the mail pipeline
// (which refuses to start when its spool folder is not its own),
// the SMTP server on the filter port, and the services "SMTPSVC" and
// "IISADMIN" that it publishes as running while it serves (so a watchdog
// sees the mail server up) and as stopped when it stops.
//
// Set-up (`inetinfo --install`, InstallVirtualServer): the virtual server's
// source "SMTPSVC<Instance>" of the SMTP source type in the binding
// database (kVirtualServerSourceId for instance 1) and the two service
// records; run before a sink is registered, since registration binds to
// the sources that exist.
//
// Each part owns its objects; the pipeline and server parts borrow the
// parts before them, which outlive them.
#include <memory>
#include <string>

#include "foundation/program/program_parts.h"
#include "standins/exchange/smtp/binding_sinks.h"
#include "standins/exchange/smtp/host_settings.h"
#include "standins/exchange/smtp/mail_pipeline.h"
#include "standins/exchange/smtp/smtp_server.h"

namespace velmoran::exchange::smtp {

constexpr const char kVirtualServerSourceId[] = "{8C5E3F10-2B4A-4E6D-9A71-0F3C5B2D1E01}";
constexpr const char* kHostedServices[] = {"SMTPSVC", "IISADMIN"};

// The source and the service records; false with the reason in `why`.
bool InstallVirtualServer(const HostSettings& settings, std::string& why);

// Mail messages made by the host's message object, bounded by the settings;
// content the sinks replace goes into `store` like the mail's own.
MessageMaker MailMessageMaker(const HostSettings& settings, const mailmsg::ContentStore& store);

class SinksPart final : public program::Part {
 public:
  explicit SinksPart(const HostSettings& s) : Part("routing sinks"), m_settings(s) {}
  bool start() override;
  void stop() override { m_sinks.reset(); }
  RoutingSinks& sinks() { return *m_sinks; }
  void releaseObjects() { m_sinks->ReleaseObjects(); }

 private:
  const HostSettings& m_settings;
  std::unique_ptr<BindingSinks> m_sinks;
};

class PipelinePart final : public program::Part {
 public:
  PipelinePart(const HostSettings& s, SinksPart& sinks) : Part("mail pipeline"), m_settings(s), m_sinks(sinks) {}
  bool start() override;
  // The sinks' objects go first: they may hold the pipeline's server object.
  void stop() override {
    m_sinks.releaseObjects();
    m_pipeline.reset();
  }
  MailPipeline& pipeline() { return *m_pipeline; }
  // Where mails longer than SpoolThresholdBytes are held.
  const mailmsg::ContentStore& store() const { return m_store; }

 private:
  const HostSettings& m_settings;
  SinksPart& m_sinks;
  mailmsg::ContentStore m_store;
  std::unique_ptr<MailPipeline> m_pipeline;
};

class ServerPart final : public program::Part {
 public:
  ServerPart(const HostSettings& s, PipelinePart& pipeline)
      : Part("SMTP server"), m_settings(s), m_pipeline(pipeline) {}
  bool start() override;
  void stop() override { m_server.reset(); }

 private:
  const HostSettings& m_settings;
  PipelinePart& m_pipeline;
  std::unique_ptr<SmtpServer> m_server;
};

class ServicesPart final : public program::Part {
 public:
  ServicesPart() : Part("services") {}
  bool start() override;
  void stop() override;
};

}  // namespace velmoran::exchange::smtp
