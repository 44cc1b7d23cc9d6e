// Fuzzes the compound-file reader: the input as lock bytes, opened as a
// storage, then a few streams opened and read. No read may reach past the
// input, a storage opens only over a compound-file header, and a stream
// never holds more bytes than the input (its sectors are distinct).
#include <cstdlib>
#include <string>

#include "standins/mapi/ole.h"
#include "tests/support/fuzz_target.h"
#include "tests/support/ole_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (4u << 20)) return 0;
  using plat::com::ComPtr;
  auto bytes = ComPtr<velmoran::test::MemoryLockBytes>::Adopt(
      velmoran::test::MemoryLockBytes::Create(std::string(reinterpret_cast<const char*>(data), size)));
  const HRESULT isStorage = StgIsStorageILockBytes(bytes.get());
  ComPtr<IStorage> storage;
  if (StgOpenStorageOnILockBytes(bytes.get(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, storage.put()) ==
      S_OK) {
    if (isStorage != S_OK) std::abort();
    for (const char16_t* name : {u"\1Ole10Native", u"\1ole10native", u"\1CompObj", u"Contents", u"Root Entry", u""}) {
      ComPtr<IStream> stream;
      if (storage->OpenStream(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, stream.put()) != S_OK) continue;
      size_t total = 0;
      char buffer[4096];
      ULONG read = 0;
      while (stream->Read(buffer, sizeof buffer, &read) == S_OK && read > 0) total += read;
      if (total > size) std::abort();
    }
  }
  if (bytes->outside() != 0) std::abort();
  return 0;
}
