#pragma once
// The walk both fuzz targets drive: open the bytes, then every member inside
// them, reading each object and asking the mail queries, under a small budget.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "standins/scanfw/containers/containers.h"

namespace velmoran::containers::fuzz {

inline void Visit(Object& o, uint32_t kindMask) {
  char buf[4096];
  uint32_t got = 0;
  o.Seek(0, 0);
  while (o.Read(buf, sizeof(buf), &got) && got > 0) {
  }
  MailAttributes attributes;
  HeaderCheck check;
  o.QueryMailAttributes(&attributes);
  o.QueryHeaderCheck(&check);
  MemberRecord record;
  for (bool ok = o.FirstMember(&record); ok; ok = o.NextMember(&record)) {
    if (std::unique_ptr<Object> member = o.OpenMember(OpenOptions{false, kindMask})) Visit(*member, kindMask);
  }
  o.EndMembers();
}

inline void Walk(const uint8_t* data, size_t size, uint32_t kindMask) {
  BudgetLimits limits;
  limits.memberBytes = 1u << 20;
  limits.totalBytes = 8u << 20;
  limits.members = 500;
  ScanBudget budget(limits);
  auto bytes = std::make_shared<MemorySource>(std::string(reinterpret_cast<const char*>(data), size));
  OpenResult r = Open(bytes, "fuzz", OpenOptions{false, kindMask}, budget);
  if (!r.object) return;
  Visit(*r.object, kindMask);
}

}  // namespace velmoran::containers::fuzz
