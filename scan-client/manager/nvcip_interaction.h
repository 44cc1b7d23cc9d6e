#pragma once
// The two classes around the scan channel library:
// - NVcipInteraction: one connection of this process to a set of scan
//   servers, reference counted (1 at construction; Release at 0 deletes) and
//   shared by every scan that runs through it. Its counters are atomic.
// - NVcipTransaction: one scan of one object, on the stack of the scanning
//   thread: it starts a transaction with the object's options, streams the
//   content out of the object's SM_CONTEXT_IF, waits for the verdict, hands
//   it to the object and streams cleaned content back into it. It holds one
//   reference on its interaction.
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/kobj/kobj.h"
#include "platform/types.h"
#include "scan-client/manager/sm_context.h"

namespace velmoran::scanclient {

// Size of the blocks read from and written to the object.
constexpr uint32_t kStreamBlock = 32768;
// Longest result text kept.
constexpr uint32_t kMaxResultText = 65536;
// Waits on the channel library (milliseconds).
constexpr uint32_t kReadySliceMs = 3000;
constexpr uint32_t kReadyLimitMs = 180000;
constexpr uint32_t kResultSliceMs = 3000;

class NVcipInteraction {
 public:
  enum Counter {
    kFilesProcessed,
    kKilobytesProcessed,
    kFilesSent,
    kFilesReceived,
    kFilesScanned,
    kFilesInfected,
    kFilesDisinfected,
    kFilesFailed,
    kCounterCount
  };

  NVcipInteraction(uint16_t clientType, const char* servers, const char* defaultService);
  virtual ~NVcipInteraction();
  NVcipInteraction(const NVcipInteraction&) = delete;
  NVcipInteraction& operator=(const NVcipInteraction&) = delete;

  LONG AddRef();
  LONG Release();

  // Connects; the library handle (0xFFFF on failure) and the code in `code`.
  uint16_t Start(HANDLE stopEvent, int32_t* code);
  int32_t WaitForInteractionReady(HANDLE stopEvent);
  int32_t Stop();

  bool IsConnected() const { return m_client.load() != 0xFFFF; }
  uint16_t Handle() const { return m_client.load(); }
  const std::string& Servers() const { return m_servers; }
  const std::string& DefaultService() const { return m_defaultService; }
  const std::string& DisplayName() const { return m_displayName; }

  void Count(Counter c, uint32_t amount = 1) { m_counters[c].fetch_add(amount); }
  uint32_t Counted(Counter c) const { return m_counters[c].load(); }

 private:
  std::atomic<LONG> m_refs{1};
  std::atomic<uint16_t> m_client{0xFFFF};
  const uint16_t m_clientType;
  const std::string m_servers;
  const std::string m_defaultService;
  const std::string m_displayName;
  std::atomic<uint32_t> m_counters[kCounterCount] = {};
};

class NVcipTransaction {
 public:
  NVcipTransaction() = default;
  virtual ~NVcipTransaction();
  NVcipTransaction(const NVcipTransaction&) = delete;
  NVcipTransaction& operator=(const NVcipTransaction&) = delete;

  // Takes a reference on `interaction` and gives back the one held before.
  void SetClnt(NVcipInteraction* interaction);
  NVcipInteraction* Interaction() const { return m_interaction; }

  void CheckCapabilities(SM_CONTEXT_IF* context, HANDLE stopEvent, const char* objectName, const char* firstText,
                         const char* secondText, uint32_t flags, uint32_t value1, uint32_t value2);
  HRESULT ScanContent(int32_t* result, std::string* text);

  HRESULT start_transaction();
  HRESULT stop_transaction(bool drop);
  HRESULT is_empty_stream(bool* empty);
  HRESULT send_stream();
  HRESULT recv_stream();
  HRESULT get_result(int32_t* result, std::string* text);
  bool ReadInteractionData();

  const std::string& ServerName() const { return m_serverName; }
  bool DetectsViruses() const { return m_virus; }
  bool DetectsSpam() const { return m_spam; }
  bool DetectsOutbreaks() const { return m_vod; }
  const std::string& OptionText() const { return m_options; }

 private:
  bool Stopping() const;
  // Traces the stop and gives the status of a scan ended by it.
  HRESULT Stopped() const;

  NVcipInteraction* m_interaction = nullptr;
  SM_CONTEXT_IF* m_context = nullptr;
  HANDLE m_stopEvent = nullptr;
  std::string m_objectName = "unknown";
  std::string m_firstText = " ";
  std::string m_secondText = " ";
  uint16_t m_scanType = 0;
  uint16_t m_value1 = 0;
  uint16_t m_value2 = 0;
  bool m_virus = false;
  bool m_spam = false;
  bool m_vod = false;
  bool m_reportTests = false;
  uint32_t m_transaction = 0;
  std::string m_serverName;
  std::string m_rulebasePrefix;
  std::string m_options;
  bool m_timedOut = false;
};

// Reads a server configuration text: true when its "Support:" line offers
// spam checking; `rulebasePrefix` then gets "database-version=[V] " for a
// spam rulebase version V (searched without regard to case).
bool ReadSupport(const std::string& config, std::string& rulebasePrefix);

// The computer name sent to the servers (at most 15 characters; read once it
// is known).
std::string ComputerName();

}  // namespace velmoran::scanclient
