#include "lib/quarantine/events/event_map.h"

#include <cstdint>

namespace vlt {

FEventMapBase g_QuarantineDirChanged;

namespace {

bool IsUsable(HANDLE h) { return h != nullptr && reinterpret_cast<uintptr_t>(h) != ~uintptr_t{0}; }

class SectionHold {
 public:
  explicit SectionHold(SafeMap& map) : m_map(map) { m_map.Lock(); }
  ~SectionHold() { m_map.Unlock(); }
  SectionHold(const SectionHold&) = delete;
  SectionHold& operator=(const SectionHold&) = delete;

 private:
  SafeMap& m_map;
};

}  // namespace

bool SafeMap::insert(void* key, void* value) {
  SectionHold hold(*this);
  return m_map.emplace(key, value).second;
}

bool SafeMap::erase(void* key) {
  SectionHold hold(*this);
  return m_map.erase(key) > 0;
}

void* SafeMap::find(void* key) {
  SectionHold hold(*this);
  auto it = m_map.find(key);
  return it == m_map.end() ? nullptr : it->second;
}

size_t SafeMap::size() {
  SectionHold hold(*this);
  return m_map.size();
}

void SafeMap::clear() {
  SectionHold hold(*this);
  m_map.clear();
}

bool FEventMapBase::Add(HANDLE event) { return IsUsable(event) && insert(event, event); }

bool FEventMapBase::Remove(HANDLE event) { return erase(event); }

HANDLE FEventMapBase::Get(HANDLE event) { return static_cast<HANDLE>(find(event)); }

size_t FEventMapBase::Size() { return size(); }

void FEventMapBase::SignalAll() {
  SectionHold hold(*this);
  for (auto it = first(); it != end(); ++it) {
    HANDLE h = static_cast<HANDLE>(it->second);
    if (IsUsable(h)) plat::SetEvent(h);
  }
}

void FEventMapBase::RemoveAll() { clear(); }

}  // namespace vlt
