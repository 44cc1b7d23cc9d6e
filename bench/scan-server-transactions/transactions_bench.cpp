// Transport only: scan transactions through the server's transport path
// (control connection, data connection or shared memory, work file, pool job,
// result) with a scanner that reads nothing and calls every object clean. The
// figures leave the engine and its reads out, so they are compared with no
// peer that scans; bench/scanpath measures the whole path against clamd like
// for like.
//
//   scan_server_transactions_bench [--benchmark_filter=...]
// Reports transactions per second (items) and MB/s (bytes) per object size
// and client count.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/named/named.h"
#include "tests/support/scip/scip_test_client.h"
#include "scan-server/transactions/transaction.h"

namespace nvavsd {
namespace {

using test::Begin;
using test::Bytes;
using test::Finish;
using test::Put16;
using test::Put32;
using test::PutText;
using test::RawClient;

class NoScan : public IContentScanner {
 public:
  bool scan(FScanRequest& r, IScanDataSource&, const std::string&) override {
    r.setResult(scip::NVAVS_SRC_CLEAN);
    return true;
  }
};

class BenchHost : public ITransactionHost {
 public:
  std::shared_ptr<const TransactionSettings> settings() override {
    return std::make_shared<const TransactionSettings>(s);
  }
  FClientsMap* clients() override { return map; }
  nv_thread_pool* pool() override { return p; }
  void alert(const AlertDef&, const std::vector<std::string>&) override {}
  bool quarantine(const QuarantineItem&) override { return false; }
  TransactionSettings s;
  FClientsMap* map = nullptr;
  nv_thread_pool* p = nullptr;
};

struct Server {
  Server() {
    char tmpl[] = "/tmp/sstx-bench-XXXXXX";
    root = mkdtemp(tmpl);
    setenv("VELMORAN_ROOT", root.c_str(), 1);
    static std::string removeAtExit = root;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removeAtExit, ec);
    });
    std::filesystem::create_directories(root + "/work");
    host.s.workingDirectory = root + "/work";
    host.s.workDirFreeSpaceLimit = 0;
    host.p = nv_thread_pool_create(5, 64, 0);
    server = std::make_unique<test::ServerUnderTest>(&layer);
    server->setConfig([](ServerNetConfig& c) { c.localInteractionMode = scip::kLocalSharedMemory; });
    host.map = &server->net.clients();
  }
  std::string root;
  BenchHost host;
  NoScan scanner;
  FTransactionLayer layer{host, &scanner};
  std::unique_ptr<test::ServerUnderTest> server;
};

Server& TheServer() {
  static Server* s = new Server();  // lives until the process ends
  return *s;
}

Bytes Validation(uint32_t tid, const std::string& object) {
  Bytes b = Begin(0x106, 2);
  Put16(b, 0);
  Put32(b, tid);
  Put16(b, 3);
  Put16(b, 0);
  Put16(b, scip::kReturnNever);
  Put16(b, static_cast<uint16_t>(object.size()));
  PutText(b, object);
  Put16(b, 3);
  Put16(b, 0);
  Put16(b, 0);
  Put16(b, 0);
  Put32(b, 0);
  return Finish(b);
}

Bytes Local(uint32_t tid, uint32_t size, const std::string& name) {
  Bytes b = Begin(0x106, 100);
  Put16(b, 0);
  Put32(b, tid);
  Put16(b, scip::kLocalKindSharedMemory);
  Put32(b, size);
  Put32(b, static_cast<uint32_t>(name.size()));
  PutText(b, name);
  return Finish(b);
}

std::unique_ptr<RawClient> Open(uint16_t localMode) {
  auto c = std::make_unique<RawClient>(TheServer().server->port);
  c->send(test::Interaction(0x106, 1, "bench", "", localMode));
  c->read();
  return c;
}

void BM_NetworkTransportOnly(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string content(size, 'a');
  auto c = Open(0);
  uint32_t tid = static_cast<uint32_t>(state.thread_index()) << 24;
  for (auto _ : state) {
    c->send(Validation(++tid, "obj.bin"));
    Bytes resp = c->read();
    if (resp.size() != scip::kValidationResponseLength) {
      state.SkipWithError("no response");
      break;
    }
    uint16_t port = static_cast<uint16_t>(resp[20] | resp[21] << 8);
    int d = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(d, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    size_t off = 0;
    while (off < size) {
      ssize_t w = ::send(d, content.data() + off, size - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    ::shutdown(d, SHUT_WR);
    Bytes result = c->read();
    ::close(d);
    if (result.size() < 18) {
      state.SkipWithError("no result");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_SharedMemoryTransportOnly(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  auto c = Open(scip::kLocalSharedMemory);
  std::string name = std::string(kSharedMemoryPrefix) + "bench" + std::to_string(state.thread_index());
  plat::Handle mapping = plat::CreateFileMapping(name, size);
  void* view = plat::MapViewOfFile(mapping);
  std::memset(view, 'a', size);
  uint32_t tid = static_cast<uint32_t>(state.thread_index()) << 24;
  for (auto _ : state) {
    c->send(Validation(++tid, "obj.bin"));
    c->read();
    c->send(Local(tid, static_cast<uint32_t>(size), name));
    Bytes result = c->read();
    if (result.size() < 18) {
      state.SkipWithError("no result");
      break;
    }
  }
  plat::UnmapViewOfFile(view);
  plat::CloseHandle(mapping);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t s : {1024, 64 * 1024, 1024 * 1024, 10 * 1024 * 1024}) b->Arg(s);
  b->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
}

BENCHMARK(BM_NetworkTransportOnly)->Apply(Sizes);
BENCHMARK(BM_SharedMemoryTransportOnly)->Apply(Sizes);

}  // namespace
}  // namespace nvavsd

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::fprintf(stderr, "transport only: the scanner reads nothing; no peer comparison (see bench/scanpath)\n");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
