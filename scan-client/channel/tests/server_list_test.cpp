// The server list of an interaction.
#include <gtest/gtest.h>

#include "scan-client/channel/channel_internal.h"

namespace velmoran::nvcipc::detail {
namespace {

TEST(ServerListTest, EntriesPortsAndRejections) {
  struct Case {
    std::string list;
    std::string service;
    std::vector<std::string> names;  // empty: rejected
  } cases[] = {
      {"127.0.0.1", "18971", {"127.0.0.1:18971"}},
      {" a.example:2000, b;c\td ", " 18971 ", {"a.example:2000", "b:18971", "c:18971", "d:18971"}},
      {"host", "1234", {"host:1234"}},
      {"host:80", "http", {"host:80"}},
      {"host", "http", {}},
      {"host", "", {}},
      {"", "18971", {}},
      {" ,; ", "18971", {}},
      {"host:0", "", {}},
      {"host:65536", "", {}},
      {"host:12x", "", {}},
      {"ho st:1;bad/name", "", {}},
      {std::string(300, 'h'), "", {}},
      {std::string(kMaxServerListLength + 1, 'h'), "", {}},
  };
  for (const Case& c : cases) {
    std::vector<ServerAddress> out;
    bool ok = ParseServerList(c.list, c.service, out);
    EXPECT_EQ(ok, !c.names.empty()) << c.list;
    if (!ok) continue;
    std::vector<std::string> names;
    for (auto& a : out) names.push_back(a.name);
    EXPECT_EQ(names, c.names) << c.list;
  }
  std::string many;
  // Appended piece by piece: gcc 12 warns (wrongly) of "h" + std::string at -O3.
  for (size_t i = 0; i <= kMaxServers; ++i) many.append("h").append(std::to_string(i)).append(" ");
  std::vector<ServerAddress> out;
  EXPECT_FALSE(ParseServerList(many, "", out));
}

}  // namespace
}  // namespace velmoran::nvcipc::detail
