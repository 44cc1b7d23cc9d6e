#pragma once
// A bounded least-recently-used map, safe for concurrent use (one mutex).
// Capacity 0 keeps nothing. The SDK keeps its class and outbreak caches in it.
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace velmoran::antispam {

template <typename Key, typename Value, typename Hash = std::hash<Key>>
class LruCache {
 public:
  explicit LruCache(size_t capacity) : m_capacity(capacity) {}

  std::optional<Value> Get(const Key& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_index.find(key);
    if (it == m_index.end()) return std::nullopt;
    m_order.splice(m_order.begin(), m_order, it->second);
    return it->second->second;
  }

  void Put(const Key& key, Value value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_capacity == 0) return;
    if (auto it = m_index.find(key); it != m_index.end()) {
      it->second->second = std::move(value);
      m_order.splice(m_order.begin(), m_order, it->second);
      return;
    }
    if (m_index.size() >= m_capacity) {
      m_index.erase(m_order.back().first);
      m_order.pop_back();
    }
    m_order.emplace_front(key, std::move(value));
    m_index.emplace(key, m_order.begin());
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_index.size();
  }

 private:
  const size_t m_capacity;
  mutable std::mutex m_mutex;
  std::list<std::pair<Key, Value>> m_order;  // most recent first
  std::unordered_map<Key, typename std::list<std::pair<Key, Value>>::iterator, Hash> m_index;
};

}  // namespace velmoran::antispam
