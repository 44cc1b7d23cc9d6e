#pragma once
// Alerts as the catalogues name them.
//
// An entry is an Alert<N>: its id (the agent keeps the texts by the program's
// alert OID and the id), the severity it is raised with, and in its type N,
// the number of arguments it carries; the comment beside each entry says what
// each argument holds. Each library keeps its entries in an alerts.h next to
// its code and lists every one of them once in its block, an array of
// AlertDef named k<Library>Alerts. Each program's catalogue is
// JoinAlertBlocks of the blocks of the libraries it links, listed once there,
// and its ids are checked at compile time with FirstDuplicateAlertId;
// scripts/check_alert_catalogues.py (a unit test) fails when a program links
// a library whose raised alerts its catalogue does not hold.
//
// Raise sites name the entry, report_event(kX, args...), and do not compile
// with another number of arguments; one that must use another severity says
// so with withSeverity. Layers that hand alerts through hooks carry an
// AlertDef (the entry without its type) and a vector of texts: a hook raised
// with a braced list takes it as AlertArgs<N>, counted at compile time; a
// list built at run time is counted where it is sent.
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

// An entry with its number of arguments as a value.
struct AlertDef {
  uint16_t id;
  uint32_t severity;
  uint32_t args;
};

template <uint32_t N>
struct Alert {
  uint16_t id;
  uint32_t severity;

  constexpr Alert withSeverity(uint32_t other) const { return Alert{id, other}; }
  constexpr operator AlertDef() const { return AlertDef{id, severity, N}; }
};

// Stops the compilation of a raise that passes `Given` arguments to an entry
// that declares N.
template <uint32_t N, size_t Given>
constexpr void CheckAlertArgCount() {
  static_assert(Given == N, "the alert is raised with another number of arguments than its entry declares");
}

// The texts of a raise through a hook: a function taking
// (const Alert<N>&, AlertArgs<N>) is called with a braced list of texts,
// (kX, {a, b}), which must hold exactly N.
template <uint32_t N>
struct AlertArgs {
  template <std::convertible_to<std::string>... T>
  AlertArgs(T&&... texts) : list{std::string(std::forward<T>(texts))...} {
    CheckAlertArgCount<N, sizeof...(T)>();
  }
  std::vector<std::string> list;
};

// The first id two entries of a catalogue share, -1 when there is none:
// static_assert(FirstDuplicateAlertId(kCatalogue) < 0, ...).
constexpr int FirstDuplicateAlertId(std::span<const AlertDef> entries) {
  for (size_t i = 0; i < entries.size(); ++i)
    for (size_t j = i + 1; j < entries.size(); ++j)
      if (entries[i].id == entries[j].id) return entries[i].id;
  return -1;
}

// A program's catalogue: the blocks of the libraries it links, one after the
// other, in the order given.
template <size_t... N>
constexpr std::array<AlertDef, (N + ... + 0)> JoinAlertBlocks(const AlertDef (&... blocks)[N]) {
  std::array<AlertDef, (N + ... + 0)> all{};
  size_t next = 0;
  const auto append = [&](std::span<const AlertDef> block) {
    for (const AlertDef& entry : block) all[next++] = entry;
  };
  (append(blocks), ...);
  return all;
}
