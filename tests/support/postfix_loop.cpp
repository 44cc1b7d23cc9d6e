#include "tests/support/postfix_loop.h"

#include <cstdlib>
#include <fstream>
#include <limits>

#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "standins/exchange/smtp/host_settings.h"
#include "standins/exchange/smtp/smtp_client.h"
#include "tests/support/loopback_port.h"

namespace velmoran::test {
namespace fs = std::filesystem;

bool PostfixLoop::Start(std::string& why, const std::vector<std::string>& localParts, const std::string& domain,
                        int filterConnections, const std::string& mainCf) {
  m_in = FreeLoopbackPort();
  m_filter = FreeLoopbackPort();
  m_back = FreeLoopbackPort();
  while (m_filter == m_in) m_filter = FreeLoopbackPort();
  while (m_back == m_in || m_back == m_filter) m_back = FreeLoopbackPort();
  const std::string in = std::to_string(m_in), filter = std::to_string(m_filter), back = std::to_string(m_back);
  PostfixServer::Additions add;
  add.mainCf = "content_filter = scanfilter:[127.0.0.1]:" + filter +
               "\n"
               "mynetworks = 127.0.0.0/8\n"
               "queue_run_delay = 1s\n"
               // Whatever the host takes, also into a Maildir.
               "message_size_limit = " +
               std::to_string(exchange::smtp::HostSettings{}.maxMessageBytes) +
               "\n"
               "virtual_mailbox_limit = 0\n"
               "minimal_backoff_time = 1s\n"
               "maximal_backoff_time = 2s\n"
               "smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination\n"
               // What the chain could not finish goes back without content.
               "bounce_size_limit = 1\n"
               "delay_warning_time = 0h\n" +
               mainCf;
  add.masterCf = "127.0.0.1:" + in +
                 " inet n - n - - smtpd -o smtpd_authorized_xclient_hosts=127.0.0.0/8\n"
                 "127.0.0.1:" +
                 back +
                 " inet n - n - - smtpd -o content_filter= "
                 "-o receive_override_options=no_unknown_recipient_checks,no_header_body_checks "
                 "-o smtpd_authorized_xforward_hosts=127.0.0.0/8\n"
                 "scanfilter unix - - n - " +
                 std::to_string(filterConnections) +
                 " smtp -o smtp_send_xforward_command=yes\n"
                 // The host's own way back: a socket in Postfix's private
                 // folder, which no other local account can reach.
                 "" +
                 std::string(kBackService) +
                 " unix - - n - - smtpd -o content_filter= "
                 "-o receive_override_options=no_unknown_recipient_checks,no_header_body_checks "
                 "-o smtpd_authorized_xforward_hosts=127.0.0.0/8\n";
  return m_postfix.Start(why, localParts, domain, add);
}

bool PostfixLoop::ConfigureHost() const {
  plat::reg::Key key;
  return plat::reg::Key::Create(plat::reg::Hive::LocalMachine, exchange::smtp::kHostSettingsKey, key) ==
             ERROR_SUCCESS &&
         key.SetDword("ListenPort", m_filter) == ERROR_SUCCESS &&
         key.SetString("BackSocket", BackSocket()) == ERROR_SUCCESS;
}

std::string PostfixLoop::BackSocket() const { return (dir() / "queue" / "private" / kBackService).string(); }

bool PostfixLoop::Send(const LoopMail& mail, std::string& why) const {
  using exchange::smtp::ExpectReply;
  exchange::smtp::SmtpClient client(30000);
  if (!ExpectReply(client.Connect("127.0.0.1", m_in), 220, "greeting", why) ||
      !ExpectReply(client.Ehlo("client.test"), 250, "EHLO", why))
    return false;
  // XCLIENT starts the session anew; the EHLO after it is the client's HELO.
  if (!mail.clientAddress.empty() || !mail.clientHelo.empty()) {
    std::string x = "XCLIENT NAME=[UNAVAILABLE]";
    if (!mail.clientAddress.empty()) x += " ADDR=" + mail.clientAddress;
    if (!ExpectReply(client.Command(x), 220, "XCLIENT", why) ||
        !ExpectReply(client.Ehlo(mail.clientHelo.empty() ? "client.test" : mail.clientHelo), 250, "EHLO", why))
      return false;
  }
  if (!exchange::smtp::SendTransaction(client, mail.from, {}, mail.to, mail.content, why)) return false;
  client.Command("QUIT");
  return true;
}

std::string PostfixLoop::Delivered(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    bool added = line.rfind("Received:", 0) == 0 || line.rfind("Return-Path:", 0) == 0 ||
                 line.rfind("Delivered-To:", 0) == 0 || line.rfind("X-Original-To:", 0) == 0;
    while (added && at < text.size() && (text[at] == ' ' || text[at] == '\t')) {
      end = text.find('\n', at);
      at = end == std::string::npos ? text.size() : end + 1;
    }
    if (!added) out += line + "\r\n";
  }
  return out;
}

std::string PostfixLoop::Postqueue(const char* option) const {
  plat::proc::SpawnOptions o;
  o.argv = {"/usr/sbin/postqueue", "-c", (m_postfix.dir() / "conf").string(), option};
  o.captureOutput = true;
  plat::proc::Process p;
  std::string out;
  if (plat::proc::Process::Spawn(o, p) != ERROR_SUCCESS) return {};
  p.ReadOutput(out, 30000, 1 << 24);
  p.Wait(30000);
  return out;
}

std::string PostfixLoop::Queue() const { return Postqueue("-p"); }

size_t PostfixLoop::QueuedCount() const {
  // The last line: "-- 12 Kbytes in 3 Requests.", or "Mail queue is empty".
  // Anything else (postqueue failed or timed out on a loaded machine) is not
  // an empty queue.
  const std::string q = Queue();
  if (q.find("Mail queue is empty") != std::string::npos) return 0;
  size_t at = q.rfind(" Request");
  size_t start = at == std::string::npos || at == 0 ? std::string::npos : q.rfind(' ', at - 1);
  if (start == std::string::npos) return std::numeric_limits<size_t>::max();
  return std::strtoul(q.c_str() + start + 1, nullptr, 10);
}

void PostfixLoop::Flush() const { Postqueue("-f"); }

std::string PostfixLoop::Log() const {
  std::ifstream in(m_postfix.dir() / "maillog", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

size_t PostfixLoop::Bounces() const {
  const std::string log = Log();
  size_t n = 0;
  for (size_t at = log.find("status=bounced"); at != std::string::npos; at = log.find("status=bounced", at + 1)) ++n;
  return n;
}

}  // namespace velmoran::test
