#include "quarantine-client/spool_request.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "foundation/trace/trace.h"
#include "platform/bytes.h"
#include "platform/com/access.h"
#include "platform/named/named.h"
#include "platform/paths.h"
#include "platform/process/process.h"
#include "platform/text.h"
#include "platform/timers/clock.h"
#include "quarantine-client/paths.h"

using plat::LoadU32le;
using plat::LoadU64le;
using plat::StoreU32le;
using plat::StoreU64le;

namespace {

const char* const kSpoolRequestTraceModule = "quarantine";

constexpr HRESULT kSpoolRequestInvalidData = MakeHr(0x8007000Du);

HRESULT HrFromErrno(int e) { return e == 0 ? E_FAIL : HResultFromWin32(plat::proc::ErrorFromErrno(e)); }

bool AdmittedOwner(uid_t uid) { return plat::com::AccessListOf(APPID_vlt).Allows(uid); }

}  // namespace

HRESULT CheckSpoolFolder(const std::string& dir) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return HrFromErrno(errno);
  if (!plat::com::FolderIsConfined(dir, AdmittedOwner, true)) {
    NVTRACE(kSpoolRequestTraceModule, TRACE_ERROR, 1, "Folder '%s' is open to other accounts\n", dir.c_str());
    return E_ACCESSDENIED;
  }
  return S_OK;
}

namespace {

// Reads exactly `size` bytes at `offset`.
bool ReadAt(int fd, uint8_t* data, size_t size, off_t offset) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string AsString(const uint8_t* value, uint32_t size) { return CPropertyBag::StringW(value, size); }

bool AsDword(const uint8_t* value, uint32_t size, int32_t& out) {
  if (size < 4) return false;
  out = static_cast<int32_t>(LoadU32le(value));
  return true;
}

}  // namespace

void EncodeVltRequestHeader(const VltRequestHeader& h, uint8_t* out) {
  std::memset(out, 0, kVltRequestHeaderSize);
  StoreU64le(out, h.quarantineId);
  out[8] = h.processCompleted;
  StoreU32le(out + 12, h.processStatus);
  StoreU32le(out + 16, h.reqType);
  StoreU32le(out + 20, h.objType);
  StoreU32le(out + 28, h.bagSize);
}

VltRequestHeader DecodeVltRequestHeader(const uint8_t* in) {
  VltRequestHeader h;
  h.quarantineId = LoadU64le(in);
  h.processCompleted = in[8];
  h.processStatus = LoadU32le(in + 12);
  h.reqType = LoadU32le(in + 16);
  h.objType = LoadU32le(in + 20);
  h.bagSize = LoadU32le(in + 28);
  return h;
}

std::string MakeSpoolFileName(std::string& out, bool useId, uint64_t id) {
  static std::atomic<uint32_t> counter{0};
  char name[291];
  if (useId) {
    std::snprintf(name, sizeof name, "%s%08X%08X", kSpoolProductCode, static_cast<unsigned>(id >> 32),
                  static_cast<unsigned>(id & 0xFFFFFFFFu));
  } else {
    const std::time_t now = std::chrono::system_clock::to_time_t(plat::WallNow());
    std::tm local{};
    localtime_r(&now, &local);
    const unsigned pid = static_cast<unsigned>(getpid()) & 0xFFFFu;
    const unsigned count = (counter.fetch_add(1) + 1) % 512;
    std::snprintf(name, sizeof name, "%s%04u%02u%02u%02u%02u%02u%u%u", kSpoolProductCode,
                  static_cast<unsigned>(local.tm_year + 1900), static_cast<unsigned>(local.tm_mon + 1),
                  static_cast<unsigned>(local.tm_mday), static_cast<unsigned>(local.tm_hour),
                  static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec), pid, count);
  }
  out = name;
  return out;
}

bool IsSpoolFileName(const std::string& name) {
  const size_t prefix = std::strlen(kSpoolProductCode);
  const size_t suffix = std::strlen(kSpoolExtension);
  return name.size() >= prefix + suffix && plat::IEquals(name.substr(0, prefix), kSpoolProductCode) &&
         plat::IEquals(name.substr(name.size() - suffix), kSpoolExtension);
}

HRESULT WriteData2File(const char* path, const void* buffer, uint32_t size) {
  if (path == nullptr || buffer == nullptr) return E_INVALIDARG;
  return WriteBufferListToFile(path, {{buffer, size}});
}

HRESULT WriteBufferListToFile(const char* path, const BufferList& buffers) {
  if (path == nullptr || *path == '\0') return E_INVALIDARG;
  static std::atomic<uint32_t> serial{0};
  // Written whole under a name no reader lists, then linked to its own name.
  const std::string target = path;
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string temp = dir + "~" + target.substr(slash == std::string::npos ? 0 : slash + 1) + "." +
                           std::to_string(getpid()) + "." + std::to_string(serial.fetch_add(1)) + ".tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    HRESULT hr = HrFromErrno(errno);
    NVTRACE(kSpoolRequestTraceModule, TRACE_ERROR, 1, "CreateFile('%s') Failed : 0x%08X\n", path,
            static_cast<unsigned>(hr));
    return hr;
  }
  int error = 0;
  for (const auto& [buffer, size] : buffers) {
    if (size > 0 && buffer == nullptr) error = EINVAL;
    const auto* p = static_cast<const uint8_t*>(buffer);
    size_t done = 0;
    while (done < size && error == 0) {
      ssize_t n = write(fd, p + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) error = n < 0 ? errno : ENOSPC;
      else done += static_cast<size_t>(n);
    }
    if (error != 0) break;
  }
  close(fd);
  if (error != 0) {
    unlink(temp.c_str());
    HRESULT hr = HrFromErrno(error);
    NVTRACE(kSpoolRequestTraceModule, TRACE_ERROR, 1, "WriteFile() Failed : 0x%08X\n", static_cast<unsigned>(hr));
    return hr;
  }
  const int linked = link(temp.c_str(), path) == 0 ? 0 : errno;
  unlink(temp.c_str());
  if (linked != 0) {
    HRESULT hr = HrFromErrno(linked);
    NVTRACE(kSpoolRequestTraceModule, TRACE_ERROR, 1, "CreateFile('%s') Failed : 0x%08X\n", path,
            static_cast<unsigned>(hr));
    return hr;
  }
  return S_OK;
}

HRESULT PrepareSpoolFolder(const std::string& workingDir, const char* folder, std::string& path) {
  path = JoinPath(workingDir, folder);
  HRESULT hr = CheckSpoolFolder(workingDir);
  if (FAILED(hr)) return hr;
  if (GetPathType(path) != 2) (void)mkdir(path.c_str(), 0700);
  return CheckSpoolFolder(path);
}

HRESULT WriteVltRequest(const std::string& folder, const std::string& name, VltRequestHeader header,
                        const CPropertyBag& bag) {
  if (bag.isError()) {
    NVTRACE(kSpoolRequestTraceModule, TRACE_ERROR, 1, "bag.isError() signaled\n");
    return E_OUTOFMEMORY;
  }
  const uint32_t bagSize = bag.GetSize();
  if (bagSize > kMaxVltRequestBagSize) {
    NVTRACE(kSpoolRequestTraceModule, TRACE_ERROR, 1, "Request bag of %u bytes is over the limit of %u\n", bagSize,
            kMaxVltRequestBagSize);
    return HResultFromWin32(ERROR_FILE_TOO_LARGE);
  }
  const uint32_t total = kVltRequestHeaderSize + bagSize;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[total]);
  if (!buffer) {
    NVTRACE(kSpoolRequestTraceModule, TRACE_ERROR, 1, "malloc() Failed\n");
    return E_OUTOFMEMORY;
  }
  header.bagSize = bagSize;
  EncodeVltRequestHeader(header, buffer.get());
  std::memcpy(buffer.get() + kVltRequestHeaderSize, bag.GetBag(), bagSize);
  const std::string path = JoinPath(folder, name + kSpoolExtension);
  return WriteData2File(path.c_str(), buffer.get(), total);
}

namespace {

// One property of a commit bag and the record field it carries (text,
// 32-bit number or bytes); the table order is the order of writing.
template <class Record>
struct BagField {
  uint32_t id;
  std::string Record::*text;
  int32_t Record::*number;
  std::vector<uint8_t> Record::*bytes;
  bool onlyWhenSet = false;  // a text written only when it is not empty
};

template <class Record>
BagField<Record> Text(uint32_t id, std::string Record::*f) {
  return {id, f, nullptr, nullptr};
}
template <class Record>
BagField<Record> TextWhenSet(uint32_t id, std::string Record::*f) {
  return {id, f, nullptr, nullptr, true};
}
template <class Record>
BagField<Record> Number(uint32_t id, int32_t Record::*f) {
  return {id, nullptr, f, nullptr};
}
template <class Record>
BagField<Record> Bytes(uint32_t id, std::vector<uint8_t> Record::*f) {
  return {id, nullptr, nullptr, f};
}

using Attachment = VLT_QUARANTINE_ATTACHMENT_INFO;
using Mail = VLT_QUARANTINE_MAIL_INFO;

const std::vector<BagField<Attachment>>& Fields(const Attachment*) {
  static const std::vector<BagField<Attachment>> fields = {
      Text(idx_ATTACH_OBJECT_ID, &Attachment::objectId),
      Number(idx_ATTACH_REASON, &Attachment::reason),
      Text(idx_ATTACH_REASON_DETAILS, &Attachment::reasonDetails),
      Number(idx_ATTACH_SIZE, &Attachment::attachmentSize),
      Text(idx_ATTACH_STORAGE_PATH, &Attachment::storagePath),
      Text(idx_ATTACH_SENDER, &Attachment::sender),
      Text(idx_ATTACH_RECIPIENTS, &Attachment::recipients),
      Text(idx_ATTACH_SUBJECT, &Attachment::subject),
      Text(idx_ATTACH_MAILBOX_NAME, &Attachment::mailBoxName),
      Text(idx_ATTACH_PARENT_FOLDER, &Attachment::parentFolder),
      Bytes(idx_ATTACH_METADATA, &Attachment::metaData),
      TextWhenSet(idx_ATTACH_COMMIT_TOKEN, &Attachment::commitToken),
  };
  return fields;
}

const std::vector<BagField<Mail>>& Fields(const Mail*) {
  static const std::vector<BagField<Mail>> fields = {
      Text(idx_MAIL_OBJECT_ID, &Mail::objectId),
      Text(idx_MAIL_SERVER_ADDRESS, &Mail::serverAddress),
      Text(idx_MAIL_SENDER_HOST_NAME, &Mail::senderHostName),
      Text(idx_MAIL_SENDER_HOST_IP, &Mail::senderHostIp),
      Text(idx_MAIL_SENDER, &Mail::sender),
      Text(idx_MAIL_RECIPIENTS, &Mail::recipients),
      Text(idx_MAIL_SUBJECT, &Mail::subject),
      Number(idx_MAIL_REASON, &Mail::reason),
      Text(idx_MAIL_REASON_DETAILS, &Mail::reasonDetails),
      Number(idx_MAIL_SIZE, &Mail::messageSize),
      Text(idx_MAIL_STORAGE_PATH, &Mail::storagePath),
      Bytes(idx_MAIL_METADATA, &Mail::metaData),
      TextWhenSet(idx_MAIL_COMMIT_TOKEN, &Mail::commitToken),
  };
  return fields;
}

template <class Record>
void RecordToBag(const Record& r, uint32_t type, CPropertyBag& bag) {
  bag.Init();
  bag.SetType(type);
  for (const auto& f : Fields(&r)) {
    if (f.text != nullptr) {
      if (!f.onlyWhenSet || !(r.*f.text).empty()) bag.AddStringW(f.id, r.*f.text);
    } else if (f.number != nullptr) {
      bag.AddDword(f.id, static_cast<uint32_t>(r.*f.number));
    } else if (!(r.*f.bytes).empty()) {  // the bytes only when there are some
      bag.AddProperty(f.id, (r.*f.bytes).data(), static_cast<uint32_t>((r.*f.bytes).size()));
    }
  }
}

template <class Record>
void BagToRecord(CPropertyBag& bag, Record& r) {
  r = Record{};
  uint32_t id = 0, size = 0;
  for (const uint8_t* v = bag.GetFirst(id, size); v != nullptr; v = bag.GetNext(id, size)) {
    if (size == 0) continue;
    for (const auto& f : Fields(&r)) {
      if (f.id != id) continue;
      if (f.text != nullptr) {
        r.*f.text = AsString(v, size);
      } else if (f.number != nullptr) {
        AsDword(v, size, r.*f.number);
      } else {
        (r.*f.bytes).assign(v, v + size);
      }
      break;
    }
  }
}

template <class Record>
HRESULT WriteCommit(const std::string& folder, const std::string& name, const Record& record, uint32_t objType) {
  CPropertyBag bag;
  RecordToBag(record, objType, bag);
  VltRequestHeader header;
  header.quarantineId = 0xFFFFFFFFFFFFFFFFull;
  header.reqType = VLT_REQ_COMMIT;
  header.objType = objType;
  return WriteVltRequest(folder, name, header, bag);
}

}  // namespace

void AttachmentInfoToBag(const VLT_QUARANTINE_ATTACHMENT_INFO& r, CPropertyBag& bag) {
  RecordToBag(r, SPOOL_OBJ_ATTACH, bag);
}
void BagToAttachmentInfo(CPropertyBag& bag, VLT_QUARANTINE_ATTACHMENT_INFO& r) { BagToRecord(bag, r); }
void MailInfoToBag(const VLT_QUARANTINE_MAIL_INFO& r, CPropertyBag& bag) { RecordToBag(r, SPOOL_OBJ_MAIL, bag); }
void BagToMailInfo(CPropertyBag& bag, VLT_QUARANTINE_MAIL_INFO& r) { BagToRecord(bag, r); }

HRESULT WriteCommitRequest(const std::string& folder, const std::string& name,
                           const VLT_QUARANTINE_ATTACHMENT_INFO& record) {
  return WriteCommit(folder, name, record, SPOOL_OBJ_ATTACH);
}
HRESULT WriteCommitRequest(const std::string& folder, const std::string& name, const VLT_QUARANTINE_MAIL_INFO& record) {
  return WriteCommit(folder, name, record, SPOOL_OBJ_MAIL);
}

HRESULT WriteOutSpoolRequest(const std::string& workingDir, uint32_t reqType, uint64_t quarantineId,
                             const void* metaData, uint32_t metaDataSize, const char* storagePath,
                             const char* alternRecipients) {
  if (reqType != VLT_REQ_RELEASE && reqType != VLT_REQ_REPROCESS) return E_INVALIDARG;
  CPropertyBag bag;
  const bool stored = bag.AssignBag(metaData, metaDataSize);
  const uint32_t type = static_cast<uint32_t>(bag.GetType());
  if (!stored || (type != SPOOL_OBJ_MAIL && type != SPOOL_OBJ_ATTACH)) return kBadMetadataBag;
  const std::string recipients = alternRecipients != nullptr ? alternRecipients : "";
  if (recipients.find_first_not_of(" \t\r\n") != std::string::npos)
    bag.AddStringW(idx_ALTERN_RECIPIENTS, recipients, true);
  bag.AddStringW(idx_OBJECT_STORAGE_PATH, storagePath, true);

  std::string folder, name;
  HRESULT hr = PrepareSpoolFolder(workingDir, kSpoolOutFolder, folder);
  if (FAILED(hr)) return hr;
  VltRequestHeader header;
  header.quarantineId = quarantineId;
  header.reqType = reqType;
  header.objType = type;
  hr = WriteVltRequest(folder, MakeSpoolFileName(name, true, quarantineId), header, bag);
  if (hr == HResultFromWin32(ERROR_FILE_EXISTS)) hr = S_OK;  // one pending request per item
  if (SUCCEEDED(hr)) {
    if (HANDLE wake = plat::OpenNamedEvent(kOutSpoolEventName)) {
      plat::SetEvent(wake);
      plat::CloseHandle(wake);
    }
  }
  return hr;
}

HRESULT loadVLTRequestFile(const char* path, VltRequestHeader& header, CPropertyBag& bag) {
  header = VltRequestHeader{};
  bag.Init();
  if (path == nullptr) return E_INVALIDARG;
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    HRESULT hr = HrFromErrno(errno);
    NVTRACE(kSpoolRequestTraceModule, TRACE_ERROR, 1, "CreateFile(OPEN_EXISTING'%s') Failed : 0x%08X\n", path,
            static_cast<unsigned>(hr));
    return hr;
  }
  struct stat st;
  HRESULT hr = S_OK;
  // Only this account's own files: a request is carried out with the rights
  // of the process that replays it, and the manager trusts root's paths.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    hr = E_ACCESSDENIED;
    NVTRACE(kSpoolRequestTraceModule, TRACE_ERROR, 1, "CreateFile(OPEN_EXISTING'%s') Failed : 0x%08X\n", path,
            static_cast<unsigned>(hr));
  } else {
    hr = LoadVltRequestFd(fd, header, bag);
  }
  close(fd);
  return hr;
}

HRESULT LoadVltRequestFd(int fd, VltRequestHeader& header, CPropertyBag& bag) {
  header = VltRequestHeader{};
  bag.Init();
  struct stat st;
  uint8_t raw[kVltRequestHeaderSize];
  if (fstat(fd, &st) != 0 || !ReadAt(fd, raw, sizeof raw, 0)) {
    NVTRACE(kSpoolRequestTraceModule, TRACE_ERROR, 1, "ReadFile() Failed : 0x%08X\n",
            static_cast<unsigned>(kSpoolRequestInvalidData));
    return kSpoolRequestInvalidData;
  }
  header = DecodeVltRequestHeader(raw);
  if (header.objType != SPOOL_OBJ_MAIL && header.objType != SPOOL_OBJ_ATTACH && header.objType != 0) {
    NVTRACE(kSpoolRequestTraceModule, TRACE_ERROR, 1, "Invalid header objtype=0x%08X\n", header.objType);
    return kSpoolRequestInvalidData;
  }
  if (header.bagSize > kMaxVltRequestBagSize) {
    NVTRACE(kSpoolRequestTraceModule, TRACE_ERROR, 1, "Invalid header size field 0x%x\n", header.bagSize);
    return E_OUTOFMEMORY;
  }
  if (header.reqType != VLT_REQ_COMMIT && header.reqType != VLT_REQ_REPROCESS && header.reqType != VLT_REQ_RELEASE &&
      header.reqType != VLT_REQ_NOTIFY) {
    NVTRACE(kSpoolRequestTraceModule, TRACE_ERROR, 1, "Invalid header reqtype=0x%08X\n", header.reqType);
    return kSpoolRequestInvalidData;
  }
  const uint64_t expected = uint64_t{header.bagSize} + kVltRequestHeaderSize;
  if (header.bagSize == 0 || static_cast<uint64_t>(st.st_size) != expected) {
    NVTRACE(kSpoolRequestTraceModule, TRACE_ERROR, 1, "Invalid request filesize %u, expected size=%u(%u+%u)\n",
            static_cast<unsigned>(st.st_size), static_cast<unsigned>(expected), kVltRequestHeaderSize, header.bagSize);
    return kSpoolRequestInvalidData;
  }
  const uint32_t allocated = (header.bagSize / 8192 + 1) * 8192;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[allocated]);
  if (!buffer) {
    NVTRACE(kSpoolRequestTraceModule, TRACE_ERROR, 1, "can't allocate %u bytes\n", allocated);
    return E_OUTOFMEMORY;
  }
  if (!ReadAt(fd, buffer.get(), header.bagSize, kVltRequestHeaderSize)) {
    NVTRACE(kSpoolRequestTraceModule, TRACE_ERROR, 1, "ReadFile() Failed : 0x%08X\n", static_cast<unsigned>(E_FAIL));
    return E_FAIL;
  }
  if (!bag.AssignBag(buffer.get(), header.bagSize)) {
    NVTRACE(kSpoolRequestTraceModule, TRACE_ERROR, 1, "CPropertyBag.AssignBag() Failed\n");
    return kSpoolRequestInvalidData;
  }
  return S_OK;
}

bool SpooledWorkFileNames(const std::string& workingDir, std::set<std::string>& names) {
  names.clear();
  const std::string spool = JoinPath(workingDir, kSpoolInFolder);
  if (GetPathType(spool) == 0) return true;
  if (FAILED(CheckSpoolFolder(spool))) return false;
  std::vector<std::string> requests;
  DIR* dir = opendir(spool.c_str());
  if (dir == nullptr) return false;
  while (const dirent* e = readdir(dir))
    if (IsSpoolFileName(e->d_name)) requests.emplace_back(e->d_name);
  closedir(dir);
  for (const std::string& request : requests) {
    names.insert(request.substr(0, request.size() - std::strlen(kSpoolExtension)));
    VltRequestHeader header;
    CPropertyBag bag;
    const HRESULT hr = loadVLTRequestFile(JoinPath(spool, request).c_str(), header, bag);
    // Gone meanwhile (replayed): it names nothing any more.
    if (hr == kSpoolRequestInvalidData || hr == HResultFromWin32(ERROR_FILE_NOT_FOUND)) continue;
    if (FAILED(hr)) return false;
    if (header.reqType != VLT_REQ_COMMIT) continue;
    const uint32_t pathId = header.objType == SPOOL_OBJ_MAIL ? idx_MAIL_STORAGE_PATH : idx_ATTACH_STORAGE_PATH;
    uint32_t id = 0, size = 0;
    for (const uint8_t* v = bag.GetFirst(id, size); v != nullptr; v = bag.GetNext(id, size)) {
      if (id != pathId) continue;
      const std::string path = CPropertyBag::StringW(v, size);
      const size_t cut = path.find_last_of("/\\");
      const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
      if (!name.empty()) names.insert(name);
    }
  }
  return true;
}
