#include "bench/smtp-pipeline/filter_alone.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>

#include "bench/smtp_path/content_filters.h"
#include "tests/support/loopback_port.h"

namespace velmoran::pipeline {

namespace fs = std::filesystem;

namespace {

std::string Tail(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > 1000 ? text.substr(text.size() - 1000) : text;
}

}  // namespace

bool NullSink::Installed() { return ::access(kSmtpSinkProgram, X_OK) == 0 && ::access(kSmtpSourceProgram, X_OK) == 0; }

bool NullSink::Start(const fs::path& folder, std::string& why) {
  Stop();
  m_port = test::FreeLoopbackPort();
  const fs::path output = folder / "smtp-sink.out";
  if (bench::StartListening({kSmtpSinkProgram, "-u", "postfix", "-m", "512", "127.0.0.1:" + std::to_string(m_port),
                             "1024"},
                            output, m_port, m_process))
    return true;
  why = "smtp-sink did not listen: " + Tail(output);
  Stop();
  return false;
}

void NullSink::Stop() {
  if (m_port != 0) bench::StopListening(m_process, m_port);
}

bool WriteSourceMail(const CorpusMail& mail, const fs::path& file) {
  std::string text = Stamped(mail, 1, 0);
  std::string lf;
  lf.reserve(text.size());
  for (char c : text)
    if (c != '\r') lf += c;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << lf;
  return static_cast<bool>(out);
}

bool RunSource(uint16_t port, int connections, size_t mails, const fs::path& file, double& seconds, std::string& why) {
  plat::proc::SpawnOptions o;
  o.argv = {kSmtpSourceProgram,
            "-d",
            "-s",
            std::to_string(connections),
            "-m",
            std::to_string(mails),
            "-f",
            kSender,
            "-t",
            kRecipient,
            "-M",
            "client.outside.test",
            "-F",
            file.string(),
            "127.0.0.1:" + std::to_string(port)};
  const fs::path output = file.parent_path() / "smtp-source.out";
  o.stdoutPath = output.string();
  o.stderrPath = o.stdoutPath;
  o.appendOutput = false;
  plat::proc::Process p;
  const auto start = std::chrono::steady_clock::now();
  if (plat::proc::Process::Spawn(o, p) != 0) {
    why = "smtp-source did not start";
    return false;
  }
  if (p.Wait(600000) != 0) {
    p.Kill(SIGKILL);
    p.Wait(10000);
    why = "smtp-source did not end within ten minutes";
    return false;
  }
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (p.ExitCode() != 0) {
    why = "smtp-source ended with " + std::to_string(p.ExitCode()) + ": " + Tail(output);
    return false;
  }
  return true;
}

}  // namespace velmoran::pipeline
