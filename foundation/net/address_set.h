#pragma once
// CAddressSet: a set of IPv4 address patterns written by an administrator
// ("10.*.*.*, 192.168.1.0/24, 172.16.0.1-20") and the membership test.
//
// Format of one entry (white space inside an entry is removed first):
//   a.b.c.d         four octet fields; a field is n (0..255), n-m (a range,
//                   bounds swapped when n > m) or * (0..255)
//   pattern/len     prefix length 1..32
//   pattern/a.b.c.d a dotted mask; "a.b", "a.b.c", "a." and "a.b." are
//                   completed with zero octets; a mask that does not convert
//                   is all ones (widens nothing)
// With a mask, every octet whose mask octet is not 255 is widened: low bound
// AND mask, high bound OR (255 - mask).
//
// An element is a box of per-octet ranges, not a numeric interval: an address
// belongs to it when each of its four octets lies within that octet's bounds.
// Elements are kept ordered by their 8 bytes (low bound, then high bound) and
// duplicates are held once.
//
// Lists are cut into entries at separators chosen per list (Separators).
// Invalid entries are skipped with a trace line; loading never fails as a
// whole. 127.0.0.1 is added unless the options say otherwise.
//
// Locking: one NvReadWriteLock per set; load and clear take it exclusively,
// queries take it shared. The set takes no other lock while holding it.
// Trace module: "address_set".
#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/sync/sync.h"

class CAddressSet {
 public:
  using Octets = std::array<uint8_t, 4>;

  // Low and high bound, first octet first.
  struct Element {
    Octets low{};
    Octets high{};
    bool contains(const Octets& address) const;
    auto operator<=>(const Element&) const = default;
  };

  // Where a list text is cut into entries.
  enum class Separators {
    CommaOrBlank,  // "," and " " (intranet hosts); other white space is removed inside an entry
    Comma,         // "," only (trusted networks); all white space is removed inside an entry
    CommaSemicolonOrWhiteSpace,  // ",", ";" and any white space (allowed hosts)
  };

  struct Options {
    Separators separators = Separators::CommaOrBlank;
    bool addLoopback = true;             // 127.0.0.1 always belongs to the set
    std::string traceName = "IP list";  // "IP ignore list" for the trusted networks
  };

  CAddressSet();
  explicit CAddressSet(Options options);
  ~CAddressSet();
  CAddressSet(const CAddressSet&) = delete;
  CAddressSet& operator=(const CAddressSet&) = delete;

  // Replaces the set with the entries of `list`. Returns the number of
  // non-empty entries the text held, valid or not (a caller for which an
  // empty list means "everyone" tells the two apart with it).
  size_t load(std::string_view list);
  // True when the dotted address belongs to an element. False for null, for
  // text that is not a dotted IPv4 address, for 0.0.0.0 and 255.255.255.255.
  bool contains(const char* address) const;
  bool contains(std::string_view address) const;

  // Parses one entry; false when it is not valid (out is cleared).
  static bool makeElement(std::string_view entry, Element& out);
  // Reads a dotted address ("a.b.c.d", decimal, no leading zeros).
  static bool parseAddress(std::string_view text, Octets& out);

  bool empty() const;
  size_t size() const;
  void clear();
  std::vector<Element> elements() const;
  // The entries of the last load that were not valid, in list order.
  std::vector<std::string> invalidEntries() const;

 private:
  Options m_options;
  mutable NvReadWriteLock m_lock;
  std::set<Element> m_elements;
  std::vector<std::string> m_invalid;
};
