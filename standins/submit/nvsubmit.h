#pragma once
// The sample submission library (libnvsubmit.so): sends a quarantined sample
// to a sample-analysis server. The quarantine manager loads it by absolute
// path and asks it for a submit object (NVS_GetSubmitObj), sets the object's
// options, loads the server's certificate file and submits one sample; it
// hands the object back with NVS_ReleaseSubmitObj.
//
// Transfer: one HTTP POST (multipart/form-data) to the server address of
// option 1/0 (http:// or https:// only, no redirects; the host
// kSubmitLocalHost is the sample-analysis server of this machine, reached on
// the Unix socket kSubmitLocalSocket below the machine root, and only when
// the socket's folder and the server run as root or as the caller's own
// account: nothing is sent otherwise) with the fields
// "product", "version", "os", "kind", "type", "dbversion", "detection",
// "name", "sha256", "test" (test mode only) and the file part "sample". A
// 2xx answer is success. The sample and the certificate file are read only
// through the caller's stream callbacks.
//
// Log: the file of option 0/6 (created 0600, never through a link; moved to
// "<name>.1" once it passes kSubmitLogRotateBytes) gets per submission a
// start line, then "Hash=" with the SHA-256 of the sample in lower-case hex,
// then a result line. Secrets (the proxy password) are never logged.
//
// Objects are independent: one per caller thread; the library has no
// process-wide state besides libcurl's global initialisation.
#include <cstdint>

// Stream callbacks over a caller's open file.
struct SubmitStreamFunctions {
  // Reads exactly `size` bytes: `size` when the whole block was read, else 0.
  uint32_t (*read)(void* ref, void* buffer, uint32_t size);
  // Origin 0 from the start, 1 from the end; 0 on success.
  int (*seek)(void* ref, int64_t offset, int origin);
  // The current position, or -1.
  int64_t (*tell)(void* ref);
};
// Non-zero cancels the submission.
using SubmitAbortFunction = int (*)();
// A percentage of the sample sent.
using SubmitProgressFunction = void (*)(void* context, int percent);

// Results of the object's operations.
enum : int {
  NVS_OK = 0,
  NVS_E_ARGUMENT = 1,      // a missing argument or option
  NVS_E_READ = 2,          // the sample or certificate could not be read
  NVS_E_TOO_LARGE = 3,     // over kSubmitMaxSampleBytes / kSubmitMaxCertificateBytes
  NVS_E_ADDRESS = 4,       // the server address is not http:// or https://
  NVS_E_ABORTED = 5,       // the abort callback cancelled it
  NVS_E_TRANSFER = 6,      // no answer: connection, time-out, TLS
  NVS_E_REFUSED = 7,       // the server answered other than 2xx
  NVS_E_MEMORY = 8,
};

// Option groups and numbers.
enum : int {
  NVS_GROUP_GENERAL = 0,
  NVS_OPTION_LOG_FILE = 6,
  NVS_OPTION_LOG_LEVEL = 7,
  NVS_GROUP_CONNECTION = 1,
  NVS_OPTION_URL = 0,
  NVS_OPTION_PROXY = 1,
  NVS_OPTION_PROXY_USER = 2,
  NVS_OPTION_PROXY_PASSWORD = 3,
  NVS_OPTION_SEND_TIMEOUT = 4,     // seconds
  NVS_OPTION_CONNECT_TIMEOUT = 5,  // seconds
  NVS_OPTION_TEST_MODE = 9,        // "1": the server discards the sample
};

// The host of a server address that names the sample-analysis server of
// this machine ("http://(local)/"), and its socket below the machine root.
constexpr const char kSubmitLocalHost[] = "(local)";
constexpr const char kSubmitLocalSocket[] = "run/samples/samples.sock";

constexpr uint64_t kSubmitMaxSampleBytes = 0x7FFFFFFF;
constexpr uint32_t kSubmitMaxCertificateBytes = 1u << 20;
constexpr uint64_t kSubmitLogRotateBytes = 1u << 20;
// The whole transfer's limit when option 1/4 is not set.
constexpr uint32_t kSubmitDefaultSendTimeoutSeconds = 600;

class CSubmitApi {
 public:
  virtual int SubmitSample(const char* productName, const char* productVersion, const char* osText, int kind,
                           int type, const char* dbVersion, const char* detection, const char* sampleInfo,
                           const SubmitStreamFunctions* streams, SubmitAbortFunction abort,
                           SubmitProgressFunction progress, void* sample) = 0;
  virtual int SetOption(int group, int option, const char* text) = 0;
  // A file of PEM certificates trusted for an https:// server (it may hold
  // none: then the system's are used).
  virtual int LoadCertificate(void* ref, const SubmitStreamFunctions* streams) = 0;

 protected:
  ~CSubmitApi() = default;  // handed back with NVS_ReleaseSubmitObj
};

extern "C" {
CSubmitApi* NVS_GetSubmitObj();
void NVS_ReleaseSubmitObj(CSubmitApi* object);
}
using NVS_GetSubmitObj_t = CSubmitApi* (*)();
using NVS_ReleaseSubmitObj_t = void (*)(CSubmitApi*);
