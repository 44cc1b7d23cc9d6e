#pragma once
// velmoran::smtpsink::CSettings: the SMTP sink's settings store. It holds a
// store of the general settings (foundation/settings/settings.h, made with
// GeneralExtent::Common), which the scan client and the quarantine client
// take (general()), and adds the transport rules for the three mail
// directions and the template of the information attachment.
//
// A read takes the
// scan-error table, the general settings the sink shares (sender address,
// internal domains, intranet hosts, file lists, templates, quarantine
// directory, returned-message template, the scan client's group), then
// builds a new TransportSettings snapshot from the policy variables under
// oid::kInboundTransport, kOutboundTransport and kInternalTransport and
// the rescan values the three share (foundation/policy/product_oids.h; rows,
// defaults and bounds in direction_policy.h), publishes it and reads the
// replacement template.
//
// Locks: reads run one at a time under the read lock. Every agent call of a
// read is made without the stores' locks: the general settings and the three
// directions are read into new objects, and the locks are taken only for
// the connection checks at the start and to swap everything in at the end,
// so getters, and so mails, never wait on the agent. Order: read lock, then
// this store's lock, then the general store's; nothing takes the read lock
// under either of the others.
//
// Ownership: the store holds one counted reference to the current snapshot;
// getTransportSettings hands every caller one more, so a message keeps the
// snapshot it started with until it drops its holder. A snapshot is
// immutable once published and read without a lock; only its count changes
// (interlocked). The pointer to the current snapshot changes only under this
// store's lock, and the getter takes its reference under that lock.
//
// One object per process (the sink's g_theSettings), made with no agent
// connection; the agent provider hands the connection over (setSession)
// and has it read.
#include <string>

#include "foundation/settings/refcount.h"
#include "foundation/settings/settings.h"
#include "smtp-sink/settings/records.h"

namespace velmoran::smtpsink {

class CSettings {
 public:
  using ReadErrorCallback = ::CSettings::ReadErrorCallback;

  // The rules of the three directions; counted, immutable once published.
  class TransportSettings : public NVCL::CRefCountedMT {
   public:
    DirectionSettings Inbound;
    DirectionSettings Outbound;
    DirectionSettings Internal;
    RescanSettings Rescan;
  };
  // A holder of one snapshot (empty before the first successful read).
  using TransportSettingsRef = NVCL::CRefCountedPtr<const TransportSettings>;

  explicit CSettings(NvmaConnection* session);
  ~CSettings();
  CSettings(const CSettings&) = delete;
  CSettings& operator=(const CSettings&) = delete;

  // The general settings, for the scan client and the quarantine client.
  ::CSettings& general() { return m_general; }

  void setSession(NvmaConnection* session);
  void setReadErrorCallback(ReadErrorCallback callback);

  // Reads every setting and publishes a new snapshot. False without a
  // connection, on a later read while the agent is unreachable, or when no
  // snapshot could be made (the previous one stays).
  bool read();
  // Traces the three records.
  void dump();

  // Whether a read got past the connection checks; never cleared.
  bool firstReadDone();
  std::string getNotificationSenderAddress();
  std::string getInternalDomains();
  std::string getIntranetHosts();
  CTemplateEntry getRealtimeVirusScanReplacementTextTemplate();
  TransportSettingsRef getTransportSettings();

 private:
  struct Direction;
  // The steps of a read; names resolve in the general settings being read.
  void readDirection(const Direction& direction, const ::CSettings::GeneralRead& general, DirectionSettings& record);
  // Fills a keyword filter from the file list a policy variable names.
  void GetDisallowedKeywords(const char* oid, const ::CSettings::GeneralRead& general, ContentFilterEntry& filter,
                             const char* defaultName);
  // Fills the spam action table from a policy table.
  void ReadActionOnSpamMessagesTable(const char* oid, std::vector<SpamActionRow>& table);

  ::CSettings m_general;
  NvCriticalSection m_readLock;
  NvCriticalSection m_lock;  // guards the snapshot pointer and the template
  TransportSettingsRef transportSettings;
  CTemplateEntry m_RealtimeVirusScanReplacementTextTemplate;
};

}  // namespace velmoran::smtpsink
