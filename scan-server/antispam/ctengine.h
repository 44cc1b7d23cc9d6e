#pragma once
// CtEngine: the server's anti-spam and outbreak classification through the
// anti-spam SDK (libasapsdk.so beside the program, bound with dlopen/dlsym).
//
// One engine per process. A monitoring thread owns the SDK main object: it
// makes it from the connection string built from the settings, re-makes it
// when a reload is signalled, and polls the service every 20 s while
// connected (60 s while not), raising alert 360 on each change to connected
// and 361 on each change away. Request threads classify one mail at a time
// (ctengine_scan_file) with the engine lock held shared; the monitoring
// thread holds it exclusively while it makes or closes the main object.
//
// Lock order: the engine lock, then the trusted set's own lock (taken inside
// get_sender_ip_addr); nothing else is taken under them except the locks of
// the engine file table while the SDK reads the content.
//
// Outside data: the mail-from and recipients texts are plain data handed to
// the SDK (never opened); an address longer than kMaxEnvelopeAddress or with
// control characters is refused with a clear error, not cut. The sender IP is
// searched only in the message's header block, at most kSenderIpScanBytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/net/address_set.h"
#include "scan-server/antispam/ctengine_settings.h"

namespace nvavsd {

class FScanRequest;

// The SDK library in the program directory.
constexpr const char* kCtEngineLibrary = "libasapsdk.so";
// Polls of the service while connected / while not (ms).
constexpr uint32_t kCtEnginePollConnectedMs = 20000;
constexpr uint32_t kCtEnginePollDisconnectedMs = 60000;
// Waits of start, stop and reload (ms).
constexpr uint32_t kCtEngineStartWaitMs = 5000;
constexpr uint32_t kCtEngineStopWaitMs = 5000;
constexpr uint32_t kCtEngineReloadDelayMs = 5000;
// How much of a message is searched for the sender's IP address.
constexpr size_t kSenderIpScanBytes = 8096;
// Longest mail-from or recipient address, and most recipients, given to the
// SDK.
constexpr size_t kMaxEnvelopeAddress = 256;
constexpr size_t kMaxEnvelopeRecipients = 1000;
// Used when a request names no sender or no recipient.
constexpr const char* kPlaceholderSender = "unknown-sender@localhost.localdomain";
constexpr const char* kPlaceholderRecipient = "unknown-recipient@localhost.localdomain";

// Message classes of the SDK.
constexpr int kCtClassNone = 0;
constexpr int kCtClassUnknown = 1;
constexpr int kCtClassSuspect = 2;
constexpr int kCtClassBulk = 3;
constexpr int kCtClassConfirmed = 4;

// 0 started (or disabled by policy, or already running), -1 failure.
int ctengine_init();
void ctengine_term();
void ctengine_signal_reload();
void ctengine_update_trusted_networks();
void ctengine_update_spam_mapping_table();
bool ctengine_is_loaded();
// The class 0..4, or -1 when the message was not classified. `mailFrom` and
// `recipients` may be null.
int ctengine_scan_file(FScanRequest* request, int& scl, int& vtl, const char* mailFrom, const char* recipients,
                       std::string& refId);
void ctengine_class_name(int cls, std::string& out);
// 0 success or engine disabled, -1 library not loaded, -2 no main object,
// else the SDK's non-zero result.
int ctengine_authenticate();

// The last communication status (1 connected) and service bits.
int ctengine_comm_status();
int ctengine_services();
// The SCL of a class under the current table.
int ctengine_scl_of(int cls);

// The connection string for the SDK; `withoutProxy` (when given) gets the
// part before the proxy fields, the one that may be traced.
std::string ctengine_connection_string(const CtEngineSettings& settings, std::string* withoutProxy = nullptr);
// Applies a CSDKSpamClassMapping text to a SUSPECT, BULK, CONFIRMED table.
void ctengine_parse_class_mapping(std::string_view text, int table[3]);
// Searches the header block at the start of `data` (at most
// kSenderIpScanBytes) for the first dotted quad outside `trusted`.
bool get_sender_ip_addr(std::string_view data, const CAddressSet& trusted, std::string& address);
// The dotted quad around the three dots at d1 < d2 < d3 of `data`, if any.
bool match_dotted_quad(std::string_view data, size_t d1, size_t d2, size_t d3, std::string& address);

namespace ctengine::test {
// Directory the library is loaded from (empty: the program directory).
void SetLibraryDirectory(const std::string& directory);
}  // namespace ctengine::test

}  // namespace nvavsd
