#include "standins/exchange/smtp/host_parts.h"

#include <syslog.h>

#include "platform/com/guid.h"
#include "platform/paths.h"
#include "platform/services/services.h"
#include "standins/exchange/mailmsg/mail_message.h"
#include "standins/exchange/seo/seo.h"

namespace velmoran::exchange::smtp {

namespace svc = plat::svc;

bool InstallVirtualServer(const HostSettings& settings, std::string& why) {
  const std::string name = "SMTPSVC" + std::to_string(settings.instance);
  seo::EventSource existing;
  HRESULT hr = seo::FindVirtualServer(settings.instance, existing);
  if (hr == S_FALSE) {
    std::string id = kVirtualServerSourceId;
    // Another instance gets an id of its own: the last digits are its number.
    if (settings.instance != 1) {
      const std::string digits = std::to_string(settings.instance);
      id.replace(id.size() - 1 - digits.size(), digits.size(), digits);
    }
    hr = seo::AddSource(plat::com::GuidToString(seo::kSmtpSourceType), id, name);
  }
  if (FAILED(hr)) {
    why = "cannot add the source " + name;
    return false;
  }
  svc::ServiceConfig config;
  config.binaryPathName = "\"" + plat::ExecutableDir() + "inetinfo\"";
  for (const char* service : kHostedServices) {
    config.displayName = service;
    LONG rc = svc::CreateService(service, config);
    if (rc != ERROR_SUCCESS && rc != ERROR_SERVICE_EXISTS) {
      why = std::string("cannot register the service ") + service;
      return false;
    }
  }
  return true;
}

MessageMaker MailMessageMaker(const HostSettings& settings, const mailmsg::ContentStore& store) {
  mailmsg::MessageLimits limits;
  limits.maxRecipients = settings.maxRecipients;
  limits.contentStore = store;
  return [limits](NewMessage m, ISMTPServer* server, plat::com::ComPtr<IMailMsgProperties>& out) {
    mailmsg::Envelope envelope{std::move(m.sender), std::move(m.recipients), std::move(m.properties)};
    plat::com::ComPtr<mailmsg::MailMessage> message;
    HRESULT hr = mailmsg::MailMessage::CreateFromContent(envelope, std::move(m.content), server, limits, &message);
    if (SUCCEEDED(hr)) out = plat::com::ComPtr<IMailMsgProperties>::Adopt(message.detach());
    return hr;
  };
}

bool SinksPart::start() {
  m_sinks = std::make_unique<BindingSinks>(m_settings.instance);
  return true;
}

bool PipelinePart::start() {
  std::string why;
  if (!SpoolFolder(m_store.folder, why)) {
    syslog(LOG_MAIL | LOG_ERR, "%s", why.c_str());
    return false;
  }
  m_store.thresholdBytes = m_settings.spoolThresholdBytes;
  m_pipeline = std::make_unique<MailPipeline>(m_settings, m_sinks.sinks(), MailMessageMaker(m_settings, m_store));
  return true;
}

bool ServerPart::start() {
  m_server = std::make_unique<SmtpServer>(m_settings, m_pipeline.pipeline(), m_pipeline.store());
  std::string why;
  if (m_server->Start(why)) {
    syslog(LOG_MAIL | LOG_INFO, "serving %s:%u, re-injecting to %s:%u", m_settings.listenAddress.c_str(),
           m_settings.listenPort, m_settings.backAddress.c_str(), m_settings.backPort);
    return true;
  }
  syslog(LOG_MAIL | LOG_ERR, "%s", why.c_str());
  m_server.reset();
  return false;
}

bool ServicesPart::start() {
  for (const char* service : kHostedServices) {
    LONG rc = svc::PublishHostedServiceStatus(service, svc::SERVICE_RUNNING);
    if (rc != ERROR_SUCCESS) syslog(LOG_MAIL | LOG_WARNING, "cannot publish the service %s (error %d)", service, rc);
  }
  return true;
}

void ServicesPart::stop() {
  for (const char* service : kHostedServices) svc::PublishHostedServiceStatus(service, svc::SERVICE_STOPPED);
}

}  // namespace velmoran::exchange::smtp
