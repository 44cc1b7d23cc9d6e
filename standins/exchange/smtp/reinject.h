#pragma once
// Re-injection: one message handed back to the MTA on its filter-free port
// (BackAddress:BackPort, or the Unix socket BackSocket; on this machine
// either's server must run as root or the MTA's account, or it is given
// nothing and the mail waits) with the original envelope: MAIL FROM with its
// BODY/SMTPUTF8 parameters,
// XFORWARD of the original client's attributes (those it had; the next hop
// then logs and checks that client, not the host), and the recipients
// given. Succeeds only when the port accepted every recipient and the end
// of DATA; each reply is awaited at most ReinjectTimeoutMs.
//
// Connections are kept between messages: a connection whose last
// transaction succeeded waits (at most Workers of them) for the next
// message; any failure closes it. When a kept connection fails at the
// transaction's first reply (the MTA closed it meanwhile), nothing was
// accepted yet: the message goes once more on a new connection.
//
// Thread-safe: each call uses a connection of its own; one lock over the
// waiting connections, never held across network I/O.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "standins/exchange/smtp/host_settings.h"
#include "standins/exchange/smtp/smtp_client.h"
#include "standins/exchange/smtp/smtp_server.h"

namespace velmoran::exchange::smtp {

class Reinjector {
 public:
  explicit Reinjector(const HostSettings& settings) : m_settings(settings), m_trusted(settings) {}
  Reinjector(const Reinjector&) = delete;
  Reinjector& operator=(const Reinjector&) = delete;

  bool Reinject(const Envelope& original, const std::vector<std::string>& recipients, std::string_view content,
                std::string& why);
  // The same with content read in pieces.
  bool Reinject(const Envelope& original, const std::vector<std::string>& recipients, size_t contentSize,
                const ContentReader& read, std::string& why);

 private:
  // A new connection that said EHLO, or null with the reason in `why`.
  std::unique_ptr<SmtpClient> Connect(std::string& why) const;
  std::unique_ptr<SmtpClient> TakeKept();
  void Keep(std::unique_ptr<SmtpClient> client);

  const HostSettings m_settings;
  const TrustedAccounts m_trusted;
  std::mutex m_lock;
  std::vector<std::unique_ptr<SmtpClient>> m_kept;
};

}  // namespace velmoran::exchange::smtp
