#include "lib/scan/protocol/ref_counted.h"

namespace nvavsd {

int32_t FRefCounted::addRef() {
  std::lock_guard<std::mutex> guard(m_refLock);
  return ++m_refCount;
}

int32_t FRefCounted::release() {
  int32_t count;
  {
    std::lock_guard<std::mutex> guard(m_refLock);
    count = --m_refCount;
  }
  if (count <= 0) delete this;
  return count;
}

int32_t FRefCounted::refCount() const {
  std::lock_guard<std::mutex> guard(m_refLock);
  return m_refCount;
}

}  // namespace nvavsd
