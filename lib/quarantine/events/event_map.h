#pragma once
// SafeMap: an ordered map from an untyped key to an untyped value with a
// critical section; every operation holds the section for its own
// duration, and Lock/Unlock hold it around a sequence of operations (the
// section is re-entrant for the thread that holds it). The map owns neither
// keys nor values.
//
// FEventMapBase: a set of event handles (key and value are the same handle)
// through which one change wakes every quarantine object at once. SignalAll
// holds the lock for its whole walk, so an object that removes its event
// under the same lock before it is destroyed is either signalled before the
// removal or not at all. The process holds one, g_QuarantineDirChanged,
// from start to end; the events themselves belong to the objects that add
// them.
#include <cstddef>
#include <map>

#include "foundation/sync/sync.h"
#include "platform/kobj/kobj.h"

namespace vlt {

class SafeMap {
 public:
  using Map = std::map<void*, void*>;

  SafeMap() = default;
  virtual ~SafeMap() = default;
  SafeMap(const SafeMap&) = delete;
  SafeMap& operator=(const SafeMap&) = delete;

  // Whether the key was new (an existing key keeps its value).
  bool insert(void* key, void* value);
  // Whether the key was there.
  bool erase(void* key);
  // The value stored under the key, or null.
  void* find(void* key);
  size_t size();
  void clear();
  // Iteration; hold Lock() around it.
  Map::const_iterator first() const { return m_map.begin(); }
  Map::const_iterator end() const { return m_map.end(); }
  void Lock() { m_lock.Lock(); }
  void Unlock() { m_lock.Unlock(); }

 private:
  Map m_map;
  NvCriticalSection m_lock;
};

class FEventMapBase : private SafeMap {
 public:
  FEventMapBase() = default;
  ~FEventMapBase() override { RemoveAll(); }

  // False for a null or all-bits-set handle and for one already present.
  bool Add(HANDLE event);
  bool Remove(HANDLE event);
  // The handle stored under that key, or null.
  HANDLE Get(HANDLE event);
  size_t Size();
  // Sets every stored event, under the lock.
  void SignalAll();
  void RemoveAll();
};

// Signalled when the quarantine directory or a quarantine threshold changes.
extern FEventMapBase g_QuarantineDirChanged;

}  // namespace vlt
