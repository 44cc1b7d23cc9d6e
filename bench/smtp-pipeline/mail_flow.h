#pragma once
// Both ends of the timed path: the load generator, which hands corpus mails
// to Postfix's receiving port over N SMTP connections (one thread each, many
// mails on each), every mail stamped with its serial and submission time;
// and the final receiving SMTP server, where Postfix delivers, which records
// each arrival with the time it came. A mail's fate is one of: arrived at
// the receiver, refused by Postfix at submission (a milter's reject), or
// kept back by the filter (a copy in its quarantine folder, its file's
// modification time as its time). Times are nanoseconds since the epoch.
//
// Receiver: its own threads (one per connection Postfix opens) fill the
// record under one lock; Take() hands out what came so far.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bench/smtp-pipeline/corpus.h"
#include "standins/exchange/smtp/smtp_server.h"

namespace velmoran::pipeline {

int64_t NowNs();

struct Fate {
  enum class Kind { Arrived, Refused, KeptBack };
  Kind kind = Kind::Arrived;
  int64_t submittedNs = 0;
  int64_t atNs = 0;
  std::string content;  // arrived or kept back, when asked to keep it
};

class Receiver final : public exchange::smtp::MailHandler {
 public:
  Receiver();
  ~Receiver() override;
  // Listens on a free loopback port with `connections` threads.
  bool Start(int connections, std::string& why);
  uint16_t port() const;
  // Keep each arrival's text (for the verdict check) or only its times.
  void KeepContent(bool keep);
  // Arrivals so far by serial (a serial twice: a duplicate), emptied.
  std::multimap<uint64_t, Fate> Take();
  // Arrivals without a stamp (bounces, notifications).
  size_t Unstamped() const;

  exchange::smtp::Reply Deliver(const exchange::smtp::Envelope& envelope,
                                std::shared_ptr<exchange::mailmsg::ContentBytes> content) override;

 private:
  mutable std::mutex m_lock;
  std::multimap<uint64_t, Fate> m_arrivals;
  size_t m_unstamped = 0;
  bool m_keep = false;
  std::unique_ptr<exchange::smtp::SmtpServer> m_server;
};

// Mails of `corpus` with serials first .. first+count-1 (serial first+i is
// corpus mail i modulo its size) to 127.0.0.1:`port` over `connections`
// connections, each saying XCLIENT ADDR=192.0.2.80 first so that the mail
// comes from outside (unless `xclient` is false: a filter's own port).
// Refusals at the end of DATA go into `refused` (the next mail of that
// connection goes on a new one); false
// with the reason in `why` when a connection failed otherwise.
// `perSecond` 0: every connection sends its mails (i, i + connections, ...)
// back to back. Otherwise a steady offer: mail i is due `i / perSecond`
// seconds after the start and goes out on the next free connection once
// due; its submission time is when it was due, so that a mail held up
// because every connection was busy counts the wait in its latency.
bool Submit(uint16_t port, int connections, const Corpus& corpus, uint64_t first, size_t count,
            std::multimap<uint64_t, Fate>& refused, std::string& why, double perSecond = 0, bool xclient = true);

// Mails a filter kept back in `folder` (one file each, in it or a folder
// below, as amavisd-new's quarantine and vlt's store write them) whose files
// are not in `seen` yet, added to `out` by serial.
void ReadKeptBack(const std::filesystem::path& folder, bool keepContent, std::set<std::filesystem::path>& seen,
                  std::multimap<uint64_t, Fate>& out);

}  // namespace velmoran::pipeline
