#pragma once
// The hash map behind the clients map and every client's transactions map:
// u32 keys, object pointers as values, nodes on a memory pool that belongs
// to the map alone, so the maps of different clients never contend for one
// heap. The map does not lock; its owner serialises writers (and readers
// against writers) with its own reader/writer lock.
#include <cstdint>
#include <memory_resource>
#include <new>
#include <vector>

namespace nvavsd {

template <typename T>
class FHeapHashMap {
 public:
  struct Node {
    uint32_t key;
    T* value;
    Node* next;
  };

  explicit FHeapHashMap(uint32_t bucketCount) {
    try {
      m_buckets = static_cast<Node**>(m_heap.allocate(sizeof(Node*) * bucketCount, alignof(Node*)));
      for (uint32_t i = 0; i < bucketCount; ++i) m_buckets[i] = nullptr;
      m_bucketCount = bucketCount;
    } catch (const std::bad_alloc&) {
      m_buckets = nullptr;
      m_bucketCount = 0;
    }
  }
  ~FHeapHashMap() = default;  // the pool frees every node and the buckets
  FHeapHashMap(const FHeapHashMap&) = delete;
  FHeapHashMap& operator=(const FHeapHashMap&) = delete;

  uint32_t bucketCount() const { return m_bucketCount; }
  int32_t count() const { return m_count; }
  // Sixteen consecutive keys share a bucket.
  uint32_t bucketOf(uint32_t key) const { return m_bucketCount ? (key / 16) % m_bucketCount : 0; }

  // Replaces the value of a present key and returns the old value; else adds
  // a node at the head of the key's bucket and returns the new value. Null
  // when no node can be made.
  T* insert(uint32_t key, T* value) {
    if (!m_bucketCount) return nullptr;
    Node*& head = m_buckets[bucketOf(key)];
    for (Node* n = head; n; n = n->next) {
      if (n->key == key) {
        T* old = n->value;
        n->value = value;
        return old;
      }
    }
    Node* node;
    try {
      node = static_cast<Node*>(m_heap.allocate(sizeof(Node), alignof(Node)));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    *node = Node{key, value, head};
    head = node;
    ++m_count;
    return value;
  }

  // Unlinks the key's node and returns its value; null when absent.
  T* remove(uint32_t key) {
    if (!m_bucketCount) return nullptr;
    for (Node** link = &m_buckets[bucketOf(key)]; *link; link = &(*link)->next) {
      Node* n = *link;
      if (n->key == key) {
        *link = n->next;
        T* value = n->value;
        m_heap.deallocate(n, sizeof(Node), alignof(Node));
        --m_count;
        return value;
      }
    }
    return nullptr;
  }

  T* find(uint32_t key) const {
    if (!m_bucketCount) return nullptr;
    for (Node* n = m_buckets[bucketOf(key)]; n; n = n->next) {
      if (n->key == key) return n->value;
    }
    return nullptr;
  }

  // Iteration in bucket order, each chain from its head.
  const Node* first() const { return firstFrom(0); }
  const Node* next(const Node* node) const {
    if (!node) return nullptr;
    if (node->next) return node->next;
    return firstFrom(bucketOf(node->key) + 1);
  }

 private:
  const Node* firstFrom(uint32_t bucket) const {
    for (uint32_t i = bucket; i < m_bucketCount; ++i) {
      if (m_buckets[i]) return m_buckets[i];
    }
    return nullptr;
  }

  std::pmr::unsynchronized_pool_resource m_heap;
  Node** m_buckets = nullptr;
  uint32_t m_bucketCount = 0;
  int32_t m_count = 0;
};

}  // namespace nvavsd
