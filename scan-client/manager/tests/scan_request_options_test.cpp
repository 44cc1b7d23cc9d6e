// The scan client's option encoder against the scan server's parser: every
// word the client sends reaches the server's field it is meant for, with
// the value it was given, and the string keeps its order and quoting.
#include "scan-client/manager/scan_request_options.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <variant>

#include "scan-server/scan/scan_options.h"

namespace velmoran::scanclient {
namespace {

namespace table = nvavsd::scan_option;

// Sets every member the client sends: flags to `on`, numbers to `number`,
// lists to `list`.
ScanRequestOptions Filled(bool on, int32_t number, const std::string& list) {
  ScanRequestOptions o;
  for (const table::Row& row : table::kRows) {
    std::visit(
        [&](auto member) {
          if constexpr (!std::is_same_v<decltype(member), std::monostate>) {
            auto& value = o.*member;
            using T = std::remove_reference_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::string>)
              value = list;
            else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::optional<bool>>)
              value = on;
            else if constexpr (std::is_same_v<T, std::optional<table::GreywareCheck>>)
              value = static_cast<table::GreywareCheck>(number);
            else
              value = number;
          }
        },
        row.sent);
  }
  return o;
}

// The server's value of a row's field, as text.
std::string ServerValue(const nvavsd::CScanOptions& options, const table::Row& row) {
  return std::visit(
      [&](auto field) {
        const auto value = options.get(field);
        if constexpr (std::is_same_v<decltype(value), const std::string>)
          return value;
        else
          return std::to_string(static_cast<int64_t>(value));
      },
      row.field);
}

TEST(ScanRequestOptionsEncoding, EveryWordSentReachesItsServerField) {
  struct Case {
    bool on;
    int32_t number;
    const char* list;
    bool archives;
  };
  // Lists that already hold pattern lines reach the server as they stand.
  const Case cases[] = {{true, 2, "*.a\n*.b", true}, {false, 0, "", true}, {true, 1, "*.c\n*.d", false}};
  for (const Case& c : cases) {
    ScanRequestOptions o = Filled(c.on, c.number, c.list);
    o.scanArchive = c.archives;
    const std::string text = EncodeScanOptions(o);
    nvavsd::CScanOptions parsed(nvavsd::CScanOptions::Private);
    nvavsd::CScanOptions defaults(nvavsd::CScanOptions::Private);
    parsed.parse(text.c_str());
    for (const table::Row& row : table::kRows) {
      if (std::holds_alternative<std::monostate>(row.sent)) continue;
      SCOPED_TRACE(std::string(row.word) + " in " + text);
      std::string expected;
      if (row.archiveOnly && !c.archives) {
        expected = ServerValue(defaults, row);  // not sent: the server keeps its own
      } else if (row.read == table::Read::kList) {
        expected = *c.list ? c.list : ServerValue(defaults, row);  // an empty list is not sent
      } else if (row.read == table::Read::kFlag) {
        expected = row.word == std::string("scan-archive") ? std::to_string(c.archives) : std::to_string(c.on);
      } else {
        expected = std::to_string(c.number < 1 && row.noLimit != 0 ? row.noLimit : c.number);
      }
      EXPECT_EQ(ServerValue(parsed, row), expected);
    }
  }
}

TEST(ScanRequestOptionsEncoding, OrderAndQuoting) {
  ScanRequestOptions o = Filled(true, 2, "*.a\n*.b");
  o.archiveExcluded = "*.x\"";  // could break out of its quotes: left out
  o.archiveDisallowed.clear();  // empty: the server's list
  EXPECT_EQ(EncodeScanOptions(o),
            "-virus-check=1 -spam-check=1 -report-spam-tests=1 -suspect-malformed-mails=1 -suspect-partial-mails=1 "
            "-virus-heuristics=1 -max-nested-mime=2 -scan-mime=1 -scan-archive=1 -greyware-check=2 "
            "-archive-lftr-exe=1 -archive-lftr-ole=1 -max-nested-archive=2 -suspect-nested-archive=1 "
            "-suspect-pwd-archive=1 -archive-included=\"*.a\n*.b\" -vod=1 -ct-query-only=1 -spam-heuristics=1 "
            "-spam-threshold=2 -ct-refid=1");
  // Nothing set: nothing goes out (the plain archive members only with scanArchive on).
  EXPECT_EQ(EncodeScanOptions(ScanRequestOptions{}), "");
}

}  // namespace
}  // namespace velmoran::scanclient
