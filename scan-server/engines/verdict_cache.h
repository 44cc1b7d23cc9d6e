#pragma once
// The scan server's verdict cache: "clean" for an object's bytes, kept for
// the reading that made it and given only to that same reading. One cache
// answers for every engine; the engines' own result caches stay off
// (EMX_CAPABILITY_CONTENT_VERDICTS, emx.h).
//
// Key (VerdictKey): the SHA-256 of the object's bytes, its reading
// (VerdictReading: what the engines were allowed to open, the engines that
// looked, in the order asked, whether grayware is asked for and the acceptable
// unpacked size of the request) and the cache's epoch. Readings are
// compared whole, never ordered: an entry answers for no reading that opens
// more, or asks more engines, or reports more than the one that made it,
// and for no other either. Only engines that promise content verdicts
// (FScanModule::contentVerdicts) take part; a reading with any other engine
// is neither looked up nor learned.
//
// Value: clean, nothing else. Entries are learned only when a request ends
// clean, without an error, a limit, a stop, a drop or a suspicion
// (VerdictSession::learn, called by scan_file_for_viruses): within such a
// request every object given whole to the engines, and every object an
// engine took out of one (its subtree included), was read whole and clean
// under its reading. An inner object's reading is that of the scan it lies
// in. What a request learns answers the requests after it, not itself.
//
// Where it answers (scan_engines.h): an object given whole to the engines
// (plainScan): a hit skips every engine for it; an object an engine takes
// out (EMX_EVENT_INNER_DATA): a hit answers EMX_INNER_KNOWN_CLEAN, and
// neither that engine nor the others look at it or into it.
//
// Epoch: raised, and the cache emptied, whenever what an engine answers may
// change (InvalidateVerdicts): a database set put in use by any module (the
// server's reload, an update, a module's own automatic reload: event
// EMX_EVENT_DATABASES), a module loaded, initialised or changing status,
// its custom settings or excluded extensions. A session keeps the epoch it
// started under: its look-ups and what it learns carry it, and it learns
// nothing once the epoch moved on.
//
// Bounds: at most kVerdictCacheEntries entries (about 140 bytes each) in
// kVerdictCacheShards shards, least recently used first out, each shard
// behind one short lock; a session keeps at most kMaxSessionObjects keys.
// Objects above kMaxCachedObjectBytes are neither hashed nor cached: that
// is libclamav's own file-size limit, past which no scan ends clean, so
// their hashing could never pay.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "standins/scanfw/containers/budget.h"

namespace nvavsd {

constexpr size_t kVerdictCacheEntries = 65536;
constexpr size_t kVerdictCacheShards = 16;
constexpr size_t kMaxSessionObjects = 4096;
constexpr uint64_t kMaxCachedObjectBytes = velmoran::containers::kEngineScanShareBytes;
// The most engines one reading names.
constexpr size_t kMaxReadingEngines = 6;

using VerdictDigest = std::array<uint8_t, 32>;

// What decides an object's verdict besides its bytes.
struct VerdictReading {
  static constexpr uint8_t kArchives = 0x1;  // the engines open archives and other containers
  static constexpr uint8_t kMails = 0x2;     // ... and mails
  uint8_t opens = 0;
  uint8_t greyware = 0;  // 1: the request asks for grayware
  uint32_t acceptableUnpackedSize = 0;
  uint8_t engineCount = 0;
  std::array<int32_t, kMaxReadingEngines> engines{};  // the engines that look, in the order asked
  bool operator==(const VerdictReading&) const = default;
};

struct VerdictKey {
  VerdictDigest digest{};
  VerdictReading reading;
  uint64_t epoch = 0;
  bool operator==(const VerdictKey&) const = default;
};

// SHA-256 of bytes handed over whole; of bytes read in pieces, through
// VerdictHasher. False when the digest could not be made.
bool DigestOf(std::span<const uint8_t> bytes, VerdictDigest* digest);
class VerdictHasher {
 public:
  VerdictHasher();
  ~VerdictHasher();
  VerdictHasher(const VerdictHasher&) = delete;
  VerdictHasher& operator=(const VerdictHasher&) = delete;
  bool add(std::span<const uint8_t> bytes);
  bool finish(VerdictDigest* digest);

 private:
  void* m_ctx;  // EVP_MD_CTX
  bool m_ok;
};

// Whether a clean verdict for `key` is kept (and it becomes the most
// recently used).
bool VerdictKnownClean(const VerdictKey& key);
// Raises the epoch and empties the cache; `why` is traced.
void InvalidateVerdicts(const char* why);
uint64_t CurrentVerdictEpoch();

// What the cache did since the start (or the last reset of the counters).
struct VerdictCacheCounters {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t learned = 0;
  uint64_t entries = 0;
  uint64_t invalidations = 0;
};
VerdictCacheCounters GetVerdictCacheCounters();

// The verdict keys of one request's scan, on the thread that scans it. It
// outlives every engine call of the request; learn() keeps them as clean.
class VerdictSession {
 public:
  VerdictSession();
  ~VerdictSession();
  VerdictSession(const VerdictSession&) = delete;
  VerdictSession& operator=(const VerdictSession&) = delete;

  uint64_t epoch() const { return m_epoch; }
  // A key of an object this request's engines read (a miss); past
  // kMaxSessionObjects keys the rest are not kept.
  void scanned(const VerdictKey& key);
  // The request ended clean (see the contract above): its keys become
  // entries, unless the epoch moved on.
  void learn();

 private:
  uint64_t m_epoch;
  std::vector<VerdictKey> m_keys;
  VerdictSession* m_previous;
};
// The session of the request the calling thread scans, or null.
VerdictSession* CurrentVerdictSession();

namespace test {
// Empties the cache and its counters (the epoch is raised).
void ResetVerdictCache();
}  // namespace test

}  // namespace nvavsd
