#pragma once
// The load generator's clients: one object at a time, start to verdict, over
// one of three transports, to either server. The pairs compared are
//   Network       SCIP network mode (a persistent control connection and one
//                 data connection per object)   <->  clamd INSTREAM (one
//                 connection per object)
//   LocalFile     SCIP local mode by file (a file in nvavsd's spool folder,
//                 named in a LocalMessage)       <->  clamd SCAN of the same
//                 file (in a persistent IDSESSION)
//   SharedMemory  SCIP local mode by shared memory (an "NVAVSD_SHM_" section)
//                                               <->  clamd SCAN of the same
//                 bytes in a /dev/shm file (in a persistent IDSESSION)
// Every client uses blocking sockets with TCP_NODELAY and the same read and
// write code, so the client side costs the same for both servers. A client
// belongs to one thread.
//
// Unless `repeat` is set, every object a client sends is a new one: its
// first kStampSize bytes are replaced by the client's tag and a counter
// (streamed in front of the rest, or written into the file or mapped bytes
// before the request), so an engine's cache of clean objects never answers
// for a scan. With `repeat`, the same bytes go every time.
#include <cstdint>
#include <memory>
#include <string>

namespace velmoran::scanpath {

enum class Transport { Network, LocalFile, SharedMemory };
const char* TransportName(Transport t);

constexpr size_t kStampSize = 16;

// The object one client sends, and where it lies for each transport.
struct ClientObject {
  const std::string* bytes = nullptr;  // streamed transports
  std::string file;                    // LocalFile: the spool file both servers read
  std::string section;                 // SharedMemory: the section nvavsd maps
  char* sectionView = nullptr;         //   and its bytes, mapped here
  std::string memoryFile;              // SharedMemory: the same bytes for clamd
  char* memoryFileView = nullptr;      //   and its bytes, mapped here
  uint64_t size = 0;
  bool repeat = false;
};

struct Verdict {
  bool infected = false;
  std::string name;  // detection name, without libclamav's ".UNOFFICIAL"
};

class IScanClient {
 public:
  virtual ~IScanClient() = default;
  // Scans the client's object once. False with `error` when the server gave
  // no verdict (an error answer, a refusal, a broken connection).
  virtual bool Scan(Verdict& verdict, std::string& error) = 0;
};

// Null with `error` when the connection or its set-up failed.
std::unique_ptr<IScanClient> OpenScipClient(uint16_t port, Transport transport, const ClientObject& object,
                                            std::string& error);
std::unique_ptr<IScanClient> OpenClamdClient(uint16_t port, Transport transport, const ClientObject& object,
                                             std::string& error);

}  // namespace velmoran::scanpath
