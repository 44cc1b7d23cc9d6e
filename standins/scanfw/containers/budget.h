#pragma once
// The unpacking budget of one scan request: every container opened for the
// request draws on it, whatever the request's settings say.
//
// It counts the bytes produced by unpacking (decoded members and mail text,
// never the sizes an archive declares), the members listed and the nesting
// depth, and polls the caller's stop predicate (a dropped request, a passed
// deadline). The first limit reached is kept (Stopped()) and stays: the
// server turns it into the request's suspicion text (SuspicionText()).
//
// Ownership: the server makes one budget per request and passes it to every
// Open(); every object opened with it refers to it, so it must outlive them.
// Threads: counters are atomic; one request's walk normally runs on one
// thread, engines reading its objects may run on others.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace velmoran::containers {

// Why unpacking stopped.
enum class BudgetStop : uint32_t {
  kNone = 0,
  kMemberSize = 1,  // one member produced more than the acceptable unpacked size
  kTotalBytes = 2,  // the request's bytes produced reached the hard cap
  kRatio = 3,       // the request expanded too far beyond the size of its object
  kMembers = 4,     // too many members listed
  kDepth = 5,       // containers nested deeper than the hard cap
  kStopped = 6,     // the stop predicate said so (dropped, past its deadline)
  kTime = 7,        // an engine's own scan-time limit ended its unpacking
};

// Hard caps: they hold whatever a setting says, also for a setting of 0.
constexpr uint64_t kHardMaxTotalBytes = uint64_t{1} << 30;  // bytes produced per request
constexpr uint32_t kHardMaxMembers = 10000;                 // members listed per request
constexpr uint32_t kHardMaxDepth = 20;                      // containers inside containers
// A request may produce kExpansionRatio times the size of its object, and
// kExpansionFloor bytes in any case, but never more than kHardMaxTotalBytes.
constexpr uint64_t kExpansionRatio = 1000;
constexpr uint64_t kExpansionFloor = uint64_t{64} << 20;
// Default acceptable unpacked size of one member (the request option's).
constexpr uint64_t kDefaultMemberBytes = 262144000;
// Members up to this size stay in memory; larger ones move to an unnamed
// work file.
constexpr uint64_t kMemberMemoryBytes = uint64_t{1} << 20;
// What one engine scan may unpack into the engines' scratch folder (whose
// size is kHardMaxTotalBytes), and what an engine may hold in memory for one
// object it decodes: an equal share for each of kEngineScanShares scans side
// by side, with room left for the last piece an unpacker writes before it
// checks its limit. Past it the engine stops and names its limit.
constexpr uint32_t kEngineScanShares = 10;
constexpr uint64_t kEngineScanShareBytes = uint64_t{96} << 20;
static_assert(kEngineScanShares * kEngineScanShareBytes < kHardMaxTotalBytes);

struct BudgetLimits {
  uint64_t memberBytes = kDefaultMemberBytes;  // acceptable unpacked size of one member
  uint64_t totalBytes = kHardMaxTotalBytes;    // lowered to kHardMaxTotalBytes
  uint32_t members = kHardMaxMembers;          // lowered to kHardMaxMembers
  uint32_t depth = kHardMaxDepth;              // lowered to kHardMaxDepth
  // Directory for unnamed work files of large members; empty: anonymous
  // memory files.
  std::string workDirectory;
  // Polled while unpacking; true stops it (kStopped).
  std::function<bool()> stop;
};

// The suspicion text of a stop: "Exceeded maximum nesting level"
// for kDepth, "Exceeded maximum number of files in archive" for kMembers,
// "Too high compression ratio. Archive might be broken" for the size and
// ratio limits, "Exceeded maximum scan time" for kTime, null for kNone and kStopped (the request's own drop or
// time-out handling speaks then).
const char* SuspicionText(BudgetStop stop);

class ScanBudget {
 public:
  explicit ScanBudget(BudgetLimits limits = {});
  ScanBudget(const ScanBudget&) = delete;
  ScanBudget& operator=(const ScanBudget&) = delete;

  // The first limit that stopped unpacking, kNone while none did.
  BudgetStop Stopped() const { return m_stopped.load(); }
  const char* SuspicionText() const { return containers::SuspicionText(Stopped()); }

  uint64_t ProducedBytes() const { return m_produced.load(); }
  uint32_t MembersListed() const { return m_members.load(); }
  const BudgetLimits& Limits() const { return m_limits; }

  // ---- used by the container layer ----

  // Notes the size of the request's top-level object (first call wins); the
  // expansion ratio is measured against it.
  void NoteObjectSize(int64_t size);
  // Grants up to `want` more bytes to a member that has produced `soFar`;
  // fewer (0 included) when a limit is reached, which is then recorded in
  // *why (and in Stopped()). A member may produce memberBytes + 1 bytes, so
  // its size shows that it passed the limit.
  uint64_t Grant(uint64_t want, uint64_t soFar, BudgetStop* why);
  // Counts one listed member; false (kMembers) past the limit.
  bool CountMember();
  // Whether a container may be opened at `depth` (0 the top level); false
  // (kDepth) past the limit.
  bool AllowDepth(uint32_t depth);
  // Polls the stop predicate; false (kStopped) when it says stop.
  bool KeepGoing();
  // Records a stop; the first one stays.
  void Stop(BudgetStop why);

 private:
  uint64_t TotalAllowance() const;

  BudgetLimits m_limits;
  std::atomic<uint64_t> m_produced{0};
  std::atomic<uint32_t> m_members{0};
  std::atomic<int64_t> m_objectSize{-1};
  std::atomic<BudgetStop> m_stopped{BudgetStop::kNone};
};

}  // namespace velmoran::containers
