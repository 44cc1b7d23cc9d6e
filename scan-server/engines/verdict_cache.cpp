#include "scan-server/engines/verdict_cache.h"

#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>

#include "foundation/trace/trace.h"

namespace nvavsd {
namespace {

constexpr const char* kVerdictCacheModule = "verdicts";
constexpr size_t kShardEntries = kVerdictCacheEntries / kVerdictCacheShards;

struct KeyHash {
  size_t operator()(const VerdictKey& k) const {
    uint64_t h = 0;
    std::memcpy(&h, k.digest.data() + 8, sizeof(h));  // the first bytes pick the shard
    h ^= k.epoch * 0x9E3779B97F4A7C15ull;
    h ^= (uint64_t{k.reading.opens} << 8 | k.reading.greyware) * 0xC2B2AE3D27D4EB4Full;
    h ^= uint64_t{k.reading.acceptableUnpackedSize} << 16;
    for (uint8_t i = 0; i < k.reading.engineCount && i < kMaxReadingEngines; ++i)
      h = (h ^ static_cast<uint32_t>(k.reading.engines[i])) * 0x100000001B3ull;
    return static_cast<size_t>(h);
  }
};

// One shard: its entries in use order (most recent first) and their index.
struct Shard {
  std::mutex lock;
  std::list<VerdictKey> order;
  std::unordered_map<VerdictKey, std::list<VerdictKey>::iterator, KeyHash> index;
};

struct Cache {
  std::array<Shard, kVerdictCacheShards> shards;
  std::atomic<uint64_t> epoch{1};
  std::atomic<uint64_t> hits{0}, misses{0}, learned{0}, invalidations{0};

  Shard& shardOf(const VerdictKey& k) { return shards[k.digest[0] % kVerdictCacheShards]; }
};

Cache& TheCache() {
  static Cache* cache = new Cache;  // lives to the end: scans may still run while statics go
  return *cache;
}

thread_local VerdictSession* t_session = nullptr;

void Insert(const VerdictKey& key) {
  Cache& c = TheCache();
  Shard& s = c.shardOf(key);
  std::lock_guard<std::mutex> l(s.lock);
  // Checked under the shard's lock: an invalidation raises the epoch before
  // it empties the shard, so nothing of an old epoch stays behind.
  if (key.epoch != c.epoch.load()) return;
  auto it = s.index.find(key);
  if (it != s.index.end()) {
    s.order.splice(s.order.begin(), s.order, it->second);
    return;
  }
  s.order.push_front(key);
  s.index.emplace(key, s.order.begin());
  ++c.learned;
  if (s.order.size() > kShardEntries) {
    s.index.erase(s.order.back());
    s.order.pop_back();
  }
}

}  // namespace

bool DigestOf(std::span<const uint8_t> bytes, VerdictDigest* digest) {
  unsigned int length = 0;
  return EVP_Digest(bytes.data(), bytes.size(), digest->data(), &length, EVP_sha256(), nullptr) == 1 &&
         length == digest->size();
}

VerdictHasher::VerdictHasher() : m_ctx(EVP_MD_CTX_new()), m_ok(false) {
  m_ok = m_ctx && EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_ctx), EVP_sha256(), nullptr) == 1;
}
VerdictHasher::~VerdictHasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_ctx)); }
bool VerdictHasher::add(std::span<const uint8_t> bytes) {
  m_ok = m_ok && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_ctx), bytes.data(), bytes.size()) == 1;
  return m_ok;
}
bool VerdictHasher::finish(VerdictDigest* digest) {
  unsigned int length = 0;
  m_ok = m_ok && EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_ctx), digest->data(), &length) == 1 &&
         length == digest->size();
  return m_ok;
}

bool VerdictKnownClean(const VerdictKey& key) {
  Cache& c = TheCache();
  Shard& s = c.shardOf(key);
  {
    std::lock_guard<std::mutex> l(s.lock);
    auto it = s.index.find(key);
    if (it != s.index.end()) {
      s.order.splice(s.order.begin(), s.order, it->second);
      ++c.hits;
      return true;
    }
  }
  ++c.misses;
  return false;
}

void InvalidateVerdicts(const char* why) {
  Cache& c = TheCache();
  ++c.epoch;
  ++c.invalidations;
  NVTRACE(kVerdictCacheModule, TRACE_INFO, 3, "Verdicts dropped: %s", why ? why : "");
  for (Shard& s : c.shards) {
    std::list<VerdictKey> gone;
    {
      std::lock_guard<std::mutex> l(s.lock);
      s.index.clear();
      gone.swap(s.order);
    }
  }
}

uint64_t CurrentVerdictEpoch() { return TheCache().epoch.load(); }

VerdictCacheCounters GetVerdictCacheCounters() {
  Cache& c = TheCache();
  VerdictCacheCounters out;
  out.hits = c.hits.load();
  out.misses = c.misses.load();
  out.learned = c.learned.load();
  out.invalidations = c.invalidations.load();
  for (Shard& s : c.shards) {
    std::lock_guard<std::mutex> l(s.lock);
    out.entries += s.order.size();
  }
  return out;
}

VerdictSession::VerdictSession() : m_epoch(CurrentVerdictEpoch()), m_previous(t_session) { t_session = this; }
VerdictSession::~VerdictSession() { t_session = m_previous; }

void VerdictSession::scanned(const VerdictKey& key) {
  if (m_keys.size() < kMaxSessionObjects) m_keys.push_back(key);
}

void VerdictSession::learn() {
  if (m_epoch != CurrentVerdictEpoch()) return;
  for (const VerdictKey& k : m_keys) Insert(k);
  m_keys.clear();
}

VerdictSession* CurrentVerdictSession() { return t_session; }

void test::ResetVerdictCache() {
  InvalidateVerdicts("reset");
  Cache& c = TheCache();
  c.hits = 0;
  c.misses = 0;
  c.learned = 0;
  c.invalidations = 0;
}

}  // namespace nvavsd
