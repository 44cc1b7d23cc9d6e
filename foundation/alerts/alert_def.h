#pragma once
// One alert of a program's catalogue. Each program lists its alerts once, in
// the lowest folder that raises them: the id (the agent keeps the texts by
// the program's alert OID and the id), the severity it is raised with and how
// many arguments it carries; the comment beside the entry says what each
// argument holds. Raise sites name the entry (report_event(kX, args...));
// one that must use another severity says so with withSeverity.
#include <cstdint>

struct AlertDef {
  uint16_t id;
  uint32_t severity;
  uint32_t args;

  constexpr AlertDef withSeverity(uint32_t other) const { return AlertDef{id, other, args}; }
};
