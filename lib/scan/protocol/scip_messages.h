#pragma once
// SCIP, the scan protocol between the scan clients and the scan server: the
// messages of every version from 0x100 to 0x106, encoded and decoded field by
// field, the header checks, the mapping of scan results onto the wire, the
// local-mode grant and the server configuration text.
//
// All integers are big-endian except the data-connection addresses and ports
// of ValidationResponse, which go low byte first. Texts are 8-bit; texts read
// from the wire end at their length field or at their first NUL, whichever
// comes first.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nvavsd::scip {

constexpr uint32_t kHeaderSize = 8;
constexpr uint32_t kMinMessageLength = 8;
constexpr uint32_t kMaxMessageLength = 163835;

constexpr uint16_t kVersion100 = 0x100;  // the base messages
constexpr uint16_t kVersion101 = 0x101;  // content type, source, destination
constexpr uint16_t kVersion102 = 0x102;  // quarantine mode, per-request options
constexpr uint16_t kVersion103 = 0x103;  // default options and local mode
constexpr uint16_t kVersion104 = 0x104;
constexpr uint16_t kVersion105 = 0x105;  // result 4 for suspected and greyware
constexpr uint16_t kVersion106 = 0x106;  // results 5 and 6
constexpr uint16_t kMinVersion = kVersion100;
constexpr uint16_t kMaxVersion = kVersion106;
// The version a connection has before its InteractionRequest.
constexpr uint16_t kInitialVersion = kVersion101;

inline bool IsSupportedVersion(uint16_t v) { return v >= kMinVersion && v <= kMaxVersion; }

enum class MessageId : uint16_t {
  InteractionRequest = 0,
  InteractionResponse = 1,
  ValidationRequest = 2,
  ValidationResponse = 3,
  DropRequest = 4,
  ValidationResult = 5,
  ContextChangeNotification = 6,
  LocalMessage = 100,
};

struct Header {
  uint32_t length = 0;
  uint16_t version = 0;
  uint16_t id = 0;
};

// Reads the 8 header bytes (the caller guarantees at least 8).
Header DecodeHeader(const uint8_t* bytes);
void EncodeHeader(const Header& h, uint8_t* bytes);

// Header check of a message received by the server, done before the body is
// read: the length and the id. The version is checked after the body.
enum class HeaderCheck { Ok, BadLength, BadId };
HeaderCheck CheckRequestHeader(const Header& h);
// The same for a message received by a client (ids 1, 3, 5, 6, 100).
HeaderCheck CheckServerMessageHeader(const Header& h);

// Result of decoding one whole message (header included).
enum class DecodeStatus {
  Ok,
  BadHeader,  // shorter than a header, or a length field outside the buffer
  WrongId,    // the header names another message
  Truncated,  // a field runs past the end of the message
};
const char* DecodeStatusText(DecodeStatus s);

// Local modes of a connection.
constexpr uint16_t kLocalNone = 0;
constexpr uint16_t kLocalFiles = 1;
constexpr uint16_t kLocalSharedMemory = 2;

// InteractionResponse status.
constexpr uint16_t kInteractionAccepted = 0;
constexpr uint16_t kInteractionUnsupportedVersion = 1;

// ValidationResponse codes.
constexpr uint16_t kValidationAccepted = 0;
constexpr uint16_t kValidationUnsupportedVersion = 1;
constexpr uint16_t kValidationRefused = 2;

// Return modes of a ValidationRequest.
constexpr uint16_t kReturnNever = 0;
constexpr uint16_t kReturnAlways = 1;
constexpr uint16_t kReturnCleanOrCured = 2;  // what a request that sets none gets
constexpr uint16_t kReturnCuredOnly = 3;

// Scan type 1 asks for disinfection.
constexpr uint16_t kScanTypeDisinfect = 1;
// Quarantine mode 2: the server quarantines infected or failed content.
constexpr uint16_t kQuarantineByServer = 2;

// LocalMessage kinds.
constexpr uint16_t kLocalKindFile = 0;
constexpr uint16_t kLocalKindSharedMemory = 1;

// Where local-mode clients hand over content: files in the server's spool
// folder below the machine root, or shared-memory sections whose names carry
// this prefix followed by [A-Za-z0-9_.-] only.
constexpr const char* kServerSpoolFolder = "spool/nvavsd";
constexpr const char* kSharedMemoryPrefix = "NVAVSD_SHM_";
constexpr size_t kMaxSharedMemoryName = 200;
// A client's file in the spool folder is named kSpoolFilePrefix, the
// client's process id in decimal (no leading zero), '_', a part no other
// process can guess, and kSpoolFileSuffix.
constexpr const char* kSpoolFilePrefix = "nvcip_";
constexpr const char* kSpoolFileSuffix = ".tmp";

// The process id a spool file's name carries; 0 for a name not of that form.
uint32_t SpoolFileClientPid(std::string_view name);

// Client to server, id 0.
struct InteractionRequest {
  uint16_t version = kVersion106;
  uint16_t clientType = 0;
  std::string name;
  std::string defaultOptions;  // from 0x103
  uint16_t localMode = 0;      // requested, from 0x103
};

// Server to client, id 1.
struct InteractionResponse {
  uint16_t version = kInitialVersion;  // the connection's recorded version
  uint16_t clientId = 0;
  uint16_t status = kInteractionAccepted;
  std::string configText;  // sent with a NUL; an empty text is sent as T = 0
  uint16_t localMode = 0;  // sent only when the version is 0x103 or later
};

// Client to server, id 2.
struct ValidationRequest {
  uint16_t version = kVersion106;
  uint16_t clientId = 0;
  uint32_t transactionId = 0;
  uint16_t direction = 0;
  uint16_t scanType = 0;
  uint16_t returnMode = kReturnCleanOrCured;
  std::string objectName;
  uint16_t contentType = 0;  // from 0x101
  std::string source;        // from 0x101
  std::string destination;   // from 0x101
  uint16_t quarantine = 0;   // from 0x102
  std::string options;       // from 0x102
};

// Server to client, id 3. Addresses are IPv4 addresses as numbers
// (127.0.0.1 is 0x7F000001), ports as numbers; both go low byte first.
struct ValidationResponse {
  uint16_t version = kInitialVersion;
  uint16_t clientId = 0;
  uint32_t transactionId = 0;
  uint16_t code = kValidationAccepted;
  uint32_t inputAddress = 0;
  uint16_t inputPort = 0;
  uint32_t outputAddress = 0;
  uint16_t outputPort = 0;
};
constexpr uint32_t kValidationResponseLength = 28;

// Client to server, id 4; no reply.
struct DropRequest {
  uint16_t version = kVersion106;
  uint16_t clientId = 0;
  uint32_t transactionId = 0;
};

// Server to client, id 5.
struct ValidationResult {
  uint16_t version = kInitialVersion;
  uint16_t clientId = 0;
  uint32_t transactionId = 0;
  uint16_t result = 0;  // a wire result (SRC_*)
  std::string statusText;
};

// Server to client, id 6.
struct ContextChangeNotification {
  uint16_t version = kInitialVersion;
  uint16_t clientId = 0;
  std::string configText;
};

// Both directions, id 100.
struct LocalMessage {
  uint16_t version = kInitialVersion;
  uint16_t clientId = 0;
  uint32_t transactionId = 0;
  uint16_t kind = kLocalKindFile;
  uint32_t dataSize = 0;
  std::string name;  // file path or shared-memory section name
};

// Encoders write the fields of the message's version. A text longer than its
// length field or the message limit allows is cut so that the message stays
// readable by the peer.
std::vector<uint8_t> Encode(const InteractionRequest& m);
std::vector<uint8_t> Encode(const InteractionResponse& m);
std::vector<uint8_t> Encode(const ValidationRequest& m);
std::vector<uint8_t> Encode(const ValidationResponse& m);
std::vector<uint8_t> Encode(const DropRequest& m);
std::vector<uint8_t> Encode(const ValidationResult& m);
std::vector<uint8_t> Encode(const ContextChangeNotification& m);
// Writes the name without a NUL in its length and appends one NUL byte.
std::vector<uint8_t> Encode(const LocalMessage& m);

// Decoders take one whole message, header included; the message ends at the
// header's length. Bytes after the last field of the version are ignored; a
// field that runs past the end makes the message invalid.
DecodeStatus Decode(std::span<const uint8_t> msg, InteractionRequest& out);
DecodeStatus Decode(std::span<const uint8_t> msg, InteractionResponse& out);
DecodeStatus Decode(std::span<const uint8_t> msg, ValidationRequest& out);
DecodeStatus Decode(std::span<const uint8_t> msg, ValidationResponse& out);
DecodeStatus Decode(std::span<const uint8_t> msg, DropRequest& out);
DecodeStatus Decode(std::span<const uint8_t> msg, ValidationResult& out);
DecodeStatus Decode(std::span<const uint8_t> msg, ContextChangeNotification& out);
DecodeStatus Decode(std::span<const uint8_t> msg, LocalMessage& out);

// The transaction id at offset 10 of a request (how the server answers a
// ValidationRequest of an unsupported version). False when the message is
// too short to hold it.
bool PeekTransactionId(std::span<const uint8_t> msg, uint32_t& transactionId);

// Scan results on the wire.
constexpr uint16_t SRC_VALID = 0;
constexpr uint16_t SRC_INFECTED = 1;
constexpr uint16_t SRC_CURED = 2;
constexpr uint16_t SRC_REPLACED = 3;
constexpr uint16_t SRC_SUSPICIOUS = 4;
constexpr uint16_t SRC_UNSAFE = 5;
constexpr uint16_t SRC_GREYWARE = 6;
constexpr uint16_t SRC_ERROR = 0xFFFF;

// Internal results of a scan request.
constexpr uint32_t NVAVS_SRC_CLEAN = 0x10000;
constexpr uint32_t NVAVS_SRC_INFECTED = 0x10001;
constexpr uint32_t NVAVS_SRC_SUSPECTED = 0x10002;
constexpr uint32_t NVAVS_SRC_DISINFECTED = 0x10003;
constexpr uint32_t NVAVS_SRC_FAILED = 0x10004;
constexpr uint32_t NVAVS_SRC_TIMEOUT = 0x10005;
constexpr uint32_t NVAVS_SRC_UNSAFE = 0x10007;
constexpr uint32_t NVAVS_SRC_GREYWARE = 0x10008;

// Maps an internal result onto the wire for a client of message version v
// (0x10006 counts as infected; unknown values as failed).
// A timeout also replaces the status text with "Scan timeout".
uint16_t MapScanResult(uint32_t internalResult, uint16_t version, std::string& statusText);

// Whether the content goes back to the client for this wire result.
bool ReturnModeWantsContent(uint16_t returnMode, uint16_t wireResult);
// Whether an output endpoint is offered at all.
inline bool ReturnModeOffersOutput(uint16_t returnMode) { return returnMode != kReturnNever; }

// The local mode granted to a client. sameMachine is true only when both the
// peer and the local address of the control connection could be read and
// are equal; an address that cannot be read never counts as local.
uint16_t GrantLocalMode(uint16_t requestVersion, uint16_t requestedMode, uint16_t settingMode,
                        bool sameMachine);

// What the server configuration text is made of.
struct ServerConfigInfo {
  std::string productName;        // FileDescription of the server program
  std::string fileVersion;        // FileVersion of the server program
  std::string virusDbVersion;     // from the server statistics
  bool virusCheck = false;        // at least one engine module is loaded
  bool spamCheck = false;         // spam scanner ready or outbreak engine loaded
  bool vod = false;               // outbreak classification engine loaded
  bool spamScannerExists = false;
  std::string spamRulebaseVersion;
};
std::string BuildServerConfigText(const ServerConfigInfo& info);

// A name from a client (object, file, section, client name) as it may be
// traced: control characters and backslashes become \n, \r, \t, \\ or \xNN,
// so a name never starts a line of its own in the log.
std::string EscapedName(std::string_view name);

}  // namespace nvavsd::scip
