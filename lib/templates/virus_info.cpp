#include "lib/templates/virus_info.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <vector>

#include "foundation/crash/crash_handler.h"
#include "foundation/text/crc32.h"
#include "foundation/trace/trace.h"
#include "platform/bytes.h"
#include "platform/text.h"

namespace velmoran::templates {
namespace {

using exchange::ado::Stream;

constexpr const char* kVirusInfoModule = "virusinfo";
constexpr std::string_view kCheckSumKey = "CheckSum=";
constexpr char16_t kOle10NativeStream[] = u"\1Ole10Native";
constexpr DWORD kExclusiveReadWrite = STGM_SHARE_EXCLUSIVE | STGM_READWRITE;

unsigned TracedAddress(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }
unsigned Hex(HRESULT hr) { return static_cast<unsigned>(hr); }

// The decimal number at the start of a value, as the C library reads it
// (leading blanks, a sign, digits; 0 without digits).
int64_t DecimalAt(std::string_view value) { return std::strtoll(std::string(value).c_str(), nullptr, 10); }

// The value that starts at `at`: up to the next zero byte or `end`.
std::string_view ValueAt(const char* text, size_t at, size_t end) {
  const void* zero = std::memchr(text + at, '\0', end - at);
  const size_t stop = zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - text) : end;
  return {text + at, stop - at};
}

// A value as UTF-8 with any invalid sequence replaced by U+FFFD.
std::string Decoded(std::string_view value) { return plat::Utf16ToUtf8(plat::Utf8ToUtf16(value)); }

// The zero-terminated text at the reader's position, taken with its zero;
// the reader fails when no zero byte follows inside its bytes.
std::string_view ZeroTerminated(plat::ByteReader& reader, const uint8_t* base) {
  const uint8_t* at = base + reader.pos();
  const void* zero = std::memchr(at, 0, reader.left());
  if (zero == nullptr) {
    reader.fail();
    return {};
  }
  const size_t length = static_cast<size_t>(static_cast<const uint8_t*>(zero) - at);
  reader.skip(length + 1);
  return {reinterpret_cast<const char*>(at), length};
}

}  // namespace

FILockBytes::FILockBytes(Stream* stream) : m_stm(stream) {
  NVTRACE(kVirusInfoModule, TRACE_INFO, 5, "FILockBytes::FILockBytes()\n");
  if (m_stm == nullptr) return;
  const ULONG count = m_stm->AddRef();
  NVTRACE(kVirusInfoModule, TRACE_INFO, 5, "m_stm RefCounter = %d\n", static_cast<int>(count) - 1);
  // Only possible at position 0; a stream written before is binary already.
  (void)m_stm->put_Type(exchange::ado::adTypeBinary);
}

FILockBytes::~FILockBytes() {
  NVTRACE(kVirusInfoModule, TRACE_INFO, 5, "FILockBytes::~FILockBytes()\n");
  if (m_stm == nullptr) return;
  const ULONG left = m_stm->Release();
  NVTRACE(kVirusInfoModule, TRACE_INFO, 5, "m_stm RefCounter = %d\n", static_cast<int>(left));
}

HRESULT FILockBytes::QueryInterface(const plat::com::IID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (m_stm == nullptr) return E_NOINTERFACE;
  if (iid == IID_ILockBytes) {
    *out = static_cast<ILockBytes*>(this);
    AddRef();
    return S_OK;
  }
  return m_stm->QueryInterface(iid, out);
}

ULONG FILockBytes::AddRef() { return m_stm != nullptr ? m_stm->AddRef() : 0; }

ULONG FILockBytes::Release() {
  if (m_stm == nullptr) return 0;
  const ULONG left = m_stm->Release();
  if (left == 0) m_stm = nullptr;
  return left;
}

HRESULT FILockBytes::ReadAt(uint64_t offset, void* buffer, ULONG size, ULONG* read) {
  if (offset > UINT32_MAX || m_stm == nullptr) return E_FAIL;
  return read_bin_stream(m_stm, static_cast<uint32_t>(offset), buffer, size, read);
}

HRESULT FILockBytes::WriteAt(uint64_t offset, const void* buffer, ULONG size, ULONG* written) {
  if (offset > UINT32_MAX || m_stm == nullptr) return E_FAIL;
  return write_bin_stream(m_stm, static_cast<uint32_t>(offset), buffer, size, written);
}

HRESULT FILockBytes::Flush() { return m_stm != nullptr ? m_stm->Flush() : E_FAIL; }

HRESULT FILockBytes::SetSize(uint64_t size) {
  if (size > UINT32_MAX || m_stm == nullptr) return E_FAIL;
  // A size past the stream's LONG positions is refused by the stream.
  const HRESULT hr = m_stm->put_Position(static_cast<LONG>(static_cast<uint32_t>(size)));
  return FAILED(hr) ? hr : m_stm->SetEOS();
}

HRESULT FILockBytes::LockRegion(uint64_t, uint64_t, DWORD) { return S_OK; }

HRESULT FILockBytes::UnlockRegion(uint64_t, uint64_t, DWORD) { return S_OK; }

HRESULT FILockBytes::Stat(STATSTG* stat, DWORD) {
  if (stat == nullptr || m_stm == nullptr) return E_FAIL;
  *stat = STATSTG{};
  stat->type = STGTY_LOCKBYTES;
  LONG size = 0;
  (void)m_stm->get_Size(size);
  stat->cbSize = static_cast<uint32_t>(size);
  stat->grfMode = kExclusiveReadWrite;
  return S_OK;
}

HRESULT InitializeNewStream(plat::com::ComPtr<Stream>* stream) {
  if (stream == nullptr) return E_FAIL;
  HRESULT hr = Stream::Create(stream);
  if (SUCCEEDED(hr)) hr = (*stream)->Open(exchange::ado::adModeReadWrite);
  if (SUCCEEDED(hr)) hr = (*stream)->put_Type(exchange::ado::adTypeBinary);
  if (FAILED(hr)) stream->reset();
  return hr;
}

// Positions past the stream's LONG range arrive negative and are refused by
// the stream.
HRESULT write_bin_stream(Stream* stream, uint32_t position, const void* bytes, ULONG length, ULONG* written) {
  if (stream == nullptr || (bytes == nullptr && length > 0) || written == nullptr) return E_FAIL;
  *written = 0;
  HRESULT hr = E_FAIL;
  const HRESULT guarded = NvGuardedCall([&] {
    hr = stream->put_Position(static_cast<LONG>(position));
    if (FAILED(hr)) return;
    std::vector<uint8_t> copy;
    try {
      const auto* from = static_cast<const uint8_t*>(bytes);
      copy.assign(from, from + length);
    } catch (const std::bad_alloc&) {
      NVTRACE(kVirusInfoModule, TRACE_ERROR, 1, "SafeArrayCreate() Failed\n");
      hr = E_FAIL;
      return;
    }
    hr = stream->Write(exchange::Variant::FromBytes(std::move(copy)));
    if (FAILED(hr)) {
      NVTRACE(kVirusInfoModule, TRACE_ERROR, 1, "m_stream->Write() Failed : 0x%08X\n", Hex(hr));
      return;
    }
    *written = length;
  });
  return FAILED(guarded) ? E_FAIL : hr;
}

HRESULT read_bin_stream(Stream* stream, uint32_t position, void* buffer, ULONG length, ULONG* read) {
  if (stream == nullptr || (buffer == nullptr && length > 0) || read == nullptr) return E_FAIL;
  *read = 0;
  HRESULT hr = E_FAIL;
  const HRESULT guarded = NvGuardedCall([&] {
    hr = stream->put_Position(static_cast<LONG>(position));
    if (FAILED(hr)) return;
    exchange::Variant data;
    const ULONG asked = length < ULONG{exchange::ado::kMaxStreamSize} ? length : exchange::ado::kMaxStreamSize;
    hr = stream->Read(static_cast<LONG>(asked), data);
    if (FAILED(hr)) return;
    if (const std::vector<uint8_t>* bytes = data.Bytes(); bytes != nullptr) {
      const size_t n = bytes->size() < length ? bytes->size() : length;
      std::memcpy(buffer, bytes->data(), n);
      *read = static_cast<ULONG>(n);
    }
  });
  return FAILED(guarded) ? E_FAIL : hr;
}

bool ExamineVirInfoBuffer(std::string_view expectedName, const void* bytes, uint32_t length, VirInfoValues& values,
                          uint32_t& checksum) {
  values = {};
  plat::com::ComPtr<Stream> stream;
  const HRESULT hr = InitializeNewStream(&stream);
  if (FAILED(hr)) NVTRACE(kVirusInfoModule, TRACE_ERROR, 1, "InitializeNewStream() Failed : 0x%08X\n", Hex(hr));
  if (bytes != nullptr) {
    ULONG written = 0;
    const HRESULT write = write_bin_stream(stream.get(), 0, bytes, length, &written);
    if (FAILED(write)) NVTRACE(kVirusInfoModule, TRACE_ERROR, 1, "write_bin_stream() Failed : 0x%08X\n", Hex(write));
  }
  return ExamineVirInfoContent(expectedName, stream.get(), values, checksum);
}

bool ExamineVirInfoContent(std::string_view expectedName, Stream* stream, VirInfoValues& values, uint32_t& checksum) {
  NVTRACE(kVirusInfoModule, TRACE_INFO, 5, "ExamineVirInfoContent()\n");
  values = {};
  if (stream == nullptr) return false;
  FILockBytes lockBytes(stream);
  std::vector<uint8_t> buffer(kVirInfoReadLimit + 1);
  ULONG read = 0;

  if (StgIsStorageILockBytes(&lockBytes) != S_OK) {
    const HRESULT hr = read_bin_stream(stream, 0, buffer.data(), kVirInfoReadLimit, &read);
    if (FAILED(hr)) {
      NVTRACE(kVirusInfoModule, TRACE_WARNING, 1, "read_bin_stream() Failed : 0x%08X\n", Hex(hr));
      return false;
    }
    buffer[read] = 0;
    return CheckVirInfoChecksum(reinterpret_cast<char*>(buffer.data()), read, values, checksum);
  }

  uint8_t* data = buffer.data();
  uint32_t size = 0;
  {
    plat::com::ComPtr<IStorage> storage;
    HRESULT hr = StgOpenStorageOnILockBytes(&lockBytes, nullptr, kExclusiveReadWrite, nullptr, 0, storage.put());
    if (FAILED(hr)) {
      NVTRACE(kVirusInfoModule, TRACE_ERROR, 1, "StgOpenStorageOnILockBytes() Failed : 0x%08X\n", Hex(hr));
      return false;
    }
    plat::com::ComPtr<IStream> package;
    hr = storage->OpenStream(kOle10NativeStream, nullptr, kExclusiveReadWrite, 0, package.put());
    if (FAILED(hr)) {
      NVTRACE(kVirusInfoModule, TRACE_ERROR, 1, "pOLEStorage->OpenStream(Ole10Native)  Failed : 0x%08X\n", Hex(hr));
      return false;
    }
    hr = package->Read(buffer.data(), kVirInfoReadLimit, &read);
    if (FAILED(hr)) {
      NVTRACE(kVirusInfoModule, TRACE_ERROR, 1, "pOLEStream->Read() Failed : 0x%08X\n", Hex(hr));
      return false;
    }
    NVTRACE(kVirusInfoModule, TRACE_INFO, 5, "pOLEStream->Read() -> %u\n", static_cast<unsigned>(read));
    buffer[read] = 0;
    size = read + 1;  // with the terminating zero
    if (!Find_Ole10Native_Data(expectedName, data, size)) {
      NVTRACE(kVirusInfoModule, TRACE_ERROR, 1, "FindOleData() Failed\n");
      return false;
    }
  }  // the stream and the storage are released here
  return CheckVirInfoChecksum(reinterpret_cast<char*>(data), size, values, checksum);
}

bool Find_Ole10Native_Data(std::string_view expectedName, uint8_t*& data, uint32_t& size) {
  NVTRACE(kVirusInfoModule, TRACE_INFO, 5, "Find_Ole10Native_Data()\n");
  NVTRACE(kVirusInfoModule, TRACE_INFO, 5, "lpSzBody = 0x%08X, uSize = %u\n", TracedAddress(data),
          static_cast<unsigned>(size));
  const std::string_view name = expectedName.substr(0, kOleLabelMaxBytes);
  bool found = false;
  if (data != nullptr && !name.empty() && size > kOle10NativeShortest) {
    data[size - 1] = 0;
    // The file must end before the last byte: the reader stops there.
    plat::ByteReader reader(data, size - 1);
    reader.skip(4 + 2);  // total size, flags
    const std::string_view label = ZeroTerminated(reader, data);
    ZeroTerminated(reader, data);  // source path
    reader.skip(8);
    ZeroTerminated(reader, data);  // temporary path
    const uint32_t length = reader.u32le();
    const size_t offset = reader.pos();
    if (reader.skip(length) && plat::IEquals(label, name)) {
      data += offset;
      size = length;
      found = true;
    }
  }
  NVTRACE(kVirusInfoModule, TRACE_INFO, 5, "lpSzBody = 0x%08X, uSize = %u, bResult = %s\n", TracedAddress(data),
          static_cast<unsigned>(size), found ? "True" : "False");
  return found;
}

bool CheckVirInfoChecksum(char* text, uint32_t size, VirInfoValues& values, uint32_t& checksum) {
  values = {};
  if (text == nullptr) return false;
  if (size <= kVirInfoShortestText) {
    NVTRACE(kVirusInfoModule, TRACE_INFO, 5, "uSize == %d\n", static_cast<int>(size));
    return false;
  }
  const size_t last = size - 1;
  text[last] = '\0';
  const std::string_view body(text, last);

  const size_t key = body.find(kCheckSumKey, last > kVirInfoChecksumWindow ? last - kVirInfoChecksumWindow : 0);
  if (key == std::string_view::npos) {
    NVTRACE(kVirusInfoModule, TRACE_WARNING, 1, "Can't find SZ_CHECKSUM identifier\n");
    return false;
  }
  const int64_t stated = DecimalAt(ValueAt(text, key + kCheckSumKey.size(), last));
  if (static_cast<uint32_t>(stated) != NvCrc32Update(text, key, 0)) {
    NVTRACE(kVirusInfoModule, TRACE_WARNING, 1, "Bad CRC32\n");
    return false;
  }

  // The key lines lie within the last lines before the checksum line.
  size_t from = 0;
  int lineFeeds = 0;
  for (size_t i = key; i-- > 0;) {
    if (text[i] == '\n' && ++lineFeeds == kVirInfoKeyLines) {
      from = i;
      break;
    }
  }
  // Where the value of the first of `keys` found starts; npos for none.
  const auto find = [&](std::initializer_list<std::string_view> keys) {
    for (std::string_view k : keys) {
      const size_t at = body.find(k, from);
      if (at != std::string_view::npos) return at + k.size();
    }
    return std::string_view::npos;
  };
  struct Required {
    std::initializer_list<std::string_view> keys;
    const char* missing;
  };
  const Required required[] = {
      {{"OriginalFileName="}, "Can't find SZ_ORIGINALFILENAME identifier\n"},
      {{"OriginalFileSize="}, "Can't find SZ_ORIGINALFILESIZE identifier\n"},
      {{"Message=", "VirusInfo="}, "Can't find SZ_MESSAGE identifier\n"},
      {{"QuarantineID=", "Quarantined="}, "Can't find SZ_QUARANTINED_ID identifier\n"},
      {{"Server="}, "Can't find SZ_SERVER identifier\n"},
      {{"Creator="}, "Can't find SZ_CREATOR identifier\n"},
  };
  size_t at[std::size(required)];
  for (size_t i = 0; i < std::size(required); ++i) {
    at[i] = find(required[i].keys);
    if (at[i] == std::string_view::npos) {
      NVTRACE(kVirusInfoModule, TRACE_WARNING, 1, "%s", required[i].missing);
      return false;
    }
  }
  const size_t typeAt = find({"Type="});
  if (typeAt == std::string_view::npos) NVTRACE(kVirusInfoModule, TRACE_WARNING, 1, "Can't find SZ_TYPE identifier\n");

  // Each value ends at its line's CR.
  for (size_t i = at[0]; i < last; ++i) {
    if (text[i] == '\r') text[i] = '\0';
  }
  values.fileName = Decoded(ValueAt(text, at[0], last));
  values.fileSize = DecimalAt(ValueAt(text, at[1], last));
  values.message = Decoded(ValueAt(text, at[2], last));
  values.quarantineId = Decoded(ValueAt(text, at[3], last));
  values.server = Decoded(ValueAt(text, at[4], last));
  values.creator = static_cast<int32_t>(DecimalAt(ValueAt(text, at[5], last)));
  if (typeAt != std::string_view::npos) values.type = Decoded(ValueAt(text, typeAt, last));
  checksum += static_cast<uint32_t>(stated);

  NVTRACE(kVirusInfoModule, TRACE_INFO, 5, "ORIGINALFILENAME : %s\n", values.fileName.c_str());
  NVTRACE(kVirusInfoModule, TRACE_INFO, 5, "ORIGINALFILESIZE : %u\n", static_cast<unsigned>(values.fileSize));
  NVTRACE(kVirusInfoModule, TRACE_INFO, 5, "VIRUSINFO        : %s\n", values.message.c_str());
  NVTRACE(kVirusInfoModule, TRACE_INFO, 5, "TYPE             : %s\n", values.type.c_str());
  NVTRACE(kVirusInfoModule, TRACE_INFO, 5, "SERVER           : %s\n", values.server.c_str());
  NVTRACE(kVirusInfoModule, TRACE_INFO, 5, "QUARANTINED      : %s\n", values.quarantineId.c_str());
  NVTRACE(kVirusInfoModule, TRACE_INFO, 5, "CREATOR          : %d\n", values.creator);
  return true;
}

}  // namespace velmoran::templates
