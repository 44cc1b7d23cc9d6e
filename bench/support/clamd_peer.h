#pragma once
// clamd as a benchmark peer: started in the foreground in a folder of its
// own with the given signature files, listening on a free loopback port and
// on a UNIX socket, archive and mail unpacking off (like the scan server's
// engine; on when asked, like the scan server's walk) and heuristic alerts
// off, its temporary files in its folder (or the one given), objects up to
// `maxObjectMiB` taken whole; the same objects go to it by INSTREAM over
// TCP or as a passed file descriptor (FILDES), one connection per object as
// its own client does.
// Stopped by the destructor. Header-only; the user links platform_process and
// tests/support/loopback_port.cpp.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.h"
#include "tests/support/loopback_port.h"

namespace velmoran::bench {

constexpr const char* kClamdProgram = "/usr/sbin/clamd";

class ClamdPeer {
 public:
  // `databases`: files copied into clamd's database folder. `unpack`: archive
  // and mail scanning on (for a scan server that walks them too). `tempDir`:
  // its TemporaryDirectory (empty: `dir`).
  ClamdPeer(const std::string& dir, const std::vector<std::string>& databases, int maxThreads, int maxObjectMiB = 64,
            bool unpack = false, const std::string& tempDir = {})
      : m_dir(dir) {
    if (::access(kClamdProgram, X_OK) != 0) return;
    namespace fs = std::filesystem;
    fs::create_directories(dir + "/db");
    for (const std::string& d : databases) {
      fs::copy_file(d, dir + "/db/" + fs::path(d).filename().string(), fs::copy_options::overwrite_existing);
    }
    m_port = test::FreeLoopbackPort();
    m_socket = dir + "/clamd.sock";
    std::ofstream(dir + "/clamd.conf") << "Foreground yes\nTCPSocket " << m_port << "\nTCPAddr 127.0.0.1\n"
                                       << "LocalSocket " << m_socket << "\nDatabaseDirectory " << dir
                                       << "/db\nTemporaryDirectory " << (tempDir.empty() ? dir : tempDir)
                                       << "\nLogFile " << dir
                                       << "/clamd.log\nMaxThreads " << maxThreads
                                       << "\nMaxQueue 200\nMaxConnectionQueueLength 200\nStreamMaxLength "
                                       << maxObjectMiB << "M\nMaxFileSize " << maxObjectMiB << "M\nMaxScanSize "
                                       << maxObjectMiB << "M\nScanArchive " << (unpack ? "yes" : "no") << "\nScanMail "
                                       << (unpack ? "yes" : "no") << "\nHeuristicAlerts no\n";
    plat::proc::SpawnOptions o;
    o.argv = {kClamdProgram, "--config-file=" + dir + "/clamd.conf"};
    o.stdoutPath = "/dev/null";
    o.stderrPath = "/dev/null";
    if (plat::proc::Process::Spawn(o, m_process) != 0) return;
    for (int i = 0; i < 600 && m_process.IsAlive(); ++i) {
      if (Ask(test::ConnectLoopback(m_port), "zPING", 6, nullptr, -1).rfind("PONG", 0) == 0) {
        m_ready = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~ClamdPeer() {
    if (m_process.IsValid() && m_process.IsAlive()) {
      m_process.Kill(SIGTERM);
      if (m_process.Wait(30000) != 0) m_process.Kill(SIGKILL);
    }
  }
  ClamdPeer(const ClamdPeer&) = delete;
  ClamdPeer& operator=(const ClamdPeer&) = delete;

  bool ready() const { return m_ready; }
  uint16_t port() const { return m_port; }
  pid_t pid() const { return m_process.Pid(); }
  // clamd's VERSION answer.
  std::string Version() const { return Ask(test::ConnectLoopback(m_port), "zVERSION", 9, nullptr, -1); }

  // The object sent with INSTREAM over TCP in chunks of at most 1 MiB;
  // clamd's answer ("stream: OK").
  std::string Instream(const std::string& data) const {
    return Ask(test::ConnectLoopback(m_port), "zINSTREAM", 10, &data, -1);
  }
  // The object in a memory file whose descriptor is passed over the UNIX
  // socket; clamd's answer ("fd[..]: OK").
  std::string ScanDescriptor(const std::string& data) const {
    int mem = ::memfd_create("clamd-peer", MFD_CLOEXEC);
    if (mem < 0) return "";
    size_t done = 0;
    while (done < data.size()) {
      ssize_t w = ::write(mem, data.data() + done, data.size() - done);
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    ::lseek(mem, 0, SEEK_SET);
    std::string r = Ask(ConnectUnix(), "zFILDES", 8, nullptr, mem);
    ::close(mem);
    return r;
  }

 private:
  int ConnectUnix() const {
    int d = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof(to.sun_path), "%s", m_socket.c_str());
    if (::connect(d, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
      ::close(d);
      return -1;
    }
    return d;
  }
  static bool SendAll(int d, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n) {
      ssize_t w = ::send(d, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  // One command on a fresh connection: its stream data or a passed
  // descriptor, then the answer up to its NUL.
  static std::string Ask(int d, const char* command, size_t length, const std::string* stream, int passFd) {
    if (d < 0) return "";
    bool ok = SendAll(d, command, length);
    if (ok && stream) {
      for (size_t off = 0; ok && off < stream->size(); off += 1 << 20) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(1 << 20, stream->size() - off));
        uint32_t be = htonl(n);
        ok = SendAll(d, &be, 4) && SendAll(d, stream->data() + off, n);
      }
      uint32_t end = 0;
      ok = ok && SendAll(d, &end, 4);
    }
    if (ok && passFd >= 0) {
      char byte = 0;
      iovec io{&byte, 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr m{};
      m.msg_iov = &io;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof(control);
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
      ok = ::sendmsg(d, &m, MSG_NOSIGNAL) == 1;
    }
    std::string out;
    char buf[256];
    while (ok) {
      ssize_t r = ::recv(d, buf, sizeof(buf), 0);
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
      if (out.find('\0') != std::string::npos) break;
    }
    ::close(d);
    size_t nul = out.find('\0');
    if (nul != std::string::npos) out.resize(nul);
    return out;
  }

  std::string m_dir;
  std::string m_socket;
  plat::proc::Process m_process;
  uint16_t m_port = 0;
  bool m_ready = false;
};

}  // namespace velmoran::bench
