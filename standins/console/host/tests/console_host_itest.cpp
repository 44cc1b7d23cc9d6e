// nvconsole driving the built libnvavsui.so against a real agent: the status
// word and the version text as the console shows them, and the host's own
// refusals.
#include <gtest/gtest.h>

#include "foundation/policy/scan_server_oids.h"
#include "platform/registry/registry.h"
#include "tests/support/agent/agent_process.h"
#include "tests/support/agent/answering_module.h"
#include "tests/support/temp_root.h"

namespace {

class ConsoleHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_agent.Start());
    plat::reg::Key key;
    ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, "Software\\Quillet\\Norvane\\Talmire", key), 0);
    key.SetString("CurrentVersion", "7.20.164");
  }
  velmoran::test::TempRoot m_root;
  velmoran::test::AgentProcess m_agent;
};

TEST_F(ConsoleHost, StatusAndVersionOfTheRunningScanServerThenStopped) {
  std::string out;
  {
    velmoran::test::AnsweringModule server(velmoran::oid::kScanServerSettings, 0);
    ASSERT_TRUE(server.ok());
    // The status follows a ping of 100 ms: on a loaded machine an answer
    // can come later, and that round rightly shows the server stopped. A
    // few runs, the first with both rounds answered counts.
    const std::string enabled =
        "NVMPI_Initialize: 0\nstatus: Enabled\ntext: Norvane Talmire 7.20 build 164\nstatus: Enabled\n";
    for (int run = 0; run < 5 && (run == 0 || out.find(enabled) == std::string::npos); ++run)
      ASSERT_EQ(velmoran::test::Run(NVCONSOLE_BINARY, {NVAVSUI_MODULE, "--rounds", "2", "--interval-ms", "10"}, &out),
                0);
    EXPECT_NE(out.find("interface version: 4.0.0\n"), std::string::npos) << out;
    EXPECT_NE(out.find(enabled), std::string::npos) << out;
    EXPECT_NE(out.find("NVMPI_HasPropertyDialog: 1\nNVMPI_Uninitialize\n"), std::string::npos) << out;
  }
  ASSERT_EQ(velmoran::test::Run(NVCONSOLE_BINARY, {NVAVSUI_MODULE}, &out), 0);
  EXPECT_NE(out.find("status: Stopped\ntext: Norvane Talmire 7.20 build 164\n"), std::string::npos) << out;
}

TEST_F(ConsoleHost, RefusesRelativePathsAndLibrariesWithoutTheExports) {
  EXPECT_EQ(velmoran::test::Run(NVCONSOLE_BINARY, {"libnvavsui.so"}), 1);
  EXPECT_EQ(velmoran::test::Run(NVCONSOLE_BINARY, {}), 1);
  EXPECT_EQ(velmoran::test::Run(NVCONSOLE_BINARY, {"/nonexistent/libnvavsui.so"}), 2);
  EXPECT_EQ(velmoran::test::Run(NVCONSOLE_BINARY, {NVAVSUI_MODULE, "--rounds", "x"}), 1);
}

}  // namespace
