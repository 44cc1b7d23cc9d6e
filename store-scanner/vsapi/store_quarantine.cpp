#include "store-scanner/vsapi/store_quarantine.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "foundation/crash/crash_handler.h"
#include "foundation/text/loaded_texts.h"
#include "foundation/trace/trace.h"
#include "lib/service/storage_api/storage_interfaces.h"
#include "platform/process/process.h"
#include "platform/text.h"
#include "quarantine-client/paths.h"
#include "lib/pickup/pickup.h"
#include "quarantine-client/quarantine_client.h"
#include "quarantine-client/spool_request.h"
#include "store-scanner/vsapi/item_props.h"
#include "store-scanner/vsapi/scan_request.h"
#include "store-scanner/vsapi/texts.h"

namespace velmoran::storescan {
namespace {

constexpr const char* kStoreQuarantineModule = "evsi";

unsigned StoreQuarantineHex(HRESULT hr) { return static_cast<unsigned>(hr); }

// An entry the quarantine's "<type:address>" lists can carry whole.
bool PlainEntry(const std::string& text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '<' || c == '>' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

// Writes all bytes; false with errno set otherwise.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

HRESULT Win32Error(int error) {
  return HResultFromWin32(static_cast<uint32_t>(plat::proc::ErrorFromErrno(error == 0 ? EIO : error)));
}

// A new work file for `path` in `directory`, unnamed until NameWorkFile so
// that a process killed during the copy leaves nothing behind; `named` when
// the file system has no unnamed files and the file got its name at once.
int OpenWorkFile(const std::string& directory, const std::string& path, bool& named) {
  named = false;
  const int fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  named = true;
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// Gives an unnamed work file its name; fails when the name exists.
bool NameWorkFile(int fd, const std::string& path) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Copies the stream into the new file at `path` in `directory`; the bytes
// copied in `size`.
HRESULT CopyStream(vsapi::IVirusScanItem* item, const std::string& directory, const std::string& path,
                   uint32_t& size) {
  bool named = false;
  const int fd = OpenWorkFile(directory, path, named);
  if (fd < 0) {
    const HRESULT hr = Win32Error(errno);
    NVTRACE(kStoreQuarantineModule, TRACE_ERROR, 1, "CreateFile('%s') Failed : 0x%08X\n", path.c_str(),
            StoreQuarantineHex(hr));
    return hr;
  }
  HRESULT hr = S_OK;
  uint64_t total = 0;
  try {
    std::vector<uint8_t> piece(kQuarantineCopyPiece);
    for (;;) {
      uint32_t read = 0;
      hr = item->ReadStream(static_cast<uint32_t>(total), piece.data(), kQuarantineCopyPiece, &read);
      if (FAILED(hr)) {
        NVTRACE(kStoreQuarantineModule, TRACE_ERROR, 1, "pContextIF->ReadStream() Failed : 0x%08X\n",
                StoreQuarantineHex(hr));
        break;
      }
      read = std::min(read, kQuarantineCopyPiece);
      if (read > 0 && !WriteAll(fd, piece.data(), read)) {
        hr = Win32Error(errno);
        NVTRACE(kStoreQuarantineModule, TRACE_ERROR, 1, "WriteFile() Failed : 0x%08X\n", StoreQuarantineHex(hr));
        break;
      }
      total += read;
      if (total > UINT32_MAX) {
        hr = E_OUTOFMEMORY;
        break;
      }
      if (read < kQuarantineCopyPiece) break;
    }
  } catch (...) {
    NVTRACE(kStoreQuarantineModule, TRACE_ERROR, 1, "***EXCEPTION!!!\n");
    hr = E_FAIL;
  }
  if (SUCCEEDED(hr) && !named) {
    if (NameWorkFile(fd, path)) {
      named = true;
    } else {
      hr = Win32Error(errno);
      NVTRACE(kStoreQuarantineModule, TRACE_ERROR, 1, "CreateFile('%s') Failed : 0x%08X\n", path.c_str(),
              StoreQuarantineHex(hr));
    }
  }
  if (::close(fd) != 0 && SUCCEEDED(hr)) hr = Win32Error(errno);
  if (FAILED(hr)) {
    if (named) ::unlink(path.c_str());
    return hr;
  }
  size = static_cast<uint32_t>(total);
  return S_OK;
}

// The service's storage interface behind the quarantine client's.
class ServiceRecipStorage final : public directory::INVRecipStorage {
 public:
  explicit ServiceRecipStorage(std::unique_ptr<storage::INVRecipStorage> proxy) : m_proxy(std::move(proxy)) {}
  HRESULT FindRecipient(const std::string& address, std::string& url, directory::_eRecipType& type) override {
    return m_proxy->FindRecipient(address, &url, &type);
  }
  HRESULT GetEmailByLegacyExchangeDN(const std::string& legacyDn, std::string& email) override {
    return m_proxy->GetEmailByLegacyExchangeDN(legacyDn, &email);
  }
  HRESULT IsReady(int32_t& ready) override { return m_proxy->IsReady(&ready); }

 private:
  std::unique_ptr<storage::INVRecipStorage> m_proxy;
};

}  // namespace

HRESULT CreateServiceRecipStorage(std::unique_ptr<directory::INVRecipStorage>& out) {
  std::unique_ptr<storage::INVRecipStorage> proxy;
  HRESULT hr = storage::CoCreateRecipStorage(proxy);
  if (FAILED(hr)) return hr;
  out = std::make_unique<ServiceRecipStorage>(std::move(proxy));
  return S_OK;
}

std::string& EVSI25AddressListToVLT(std::string& list, std::unique_ptr<directory::INVRecipStorage>& storage,
                                    bool& tried) {
  std::string result;
  result.reserve(list.size() + 16);
  size_t at = 0;
  for (;;) {
    const size_t open = list.find('[', at);
    if (open == std::string::npos) break;
    const size_t close = list.find(']', open + 1);
    const size_t colon = list.find(':', open + 1);
    if (close == std::string::npos || colon == std::string::npos) break;
    if (colon < close) {
      std::string type = list.substr(open + 1, colon - open - 1);
      std::string address = list.substr(colon + 1, close - colon - 1);
      // Unresolved EX entries keep their type: only SMTP entries are kept.
      if (PlainEntry(type) && PlainEntry(address) && ResolveLegacyExchangeDN(type, address, storage, tried) &&
          !type.empty() && !address.empty() && PlainEntry(address)) {
        if (!result.empty()) result += ' ';
        result += "<" + type + ":" + address + ">";
      }
    }
    at = close + 1;
  }
  list = std::move(result);
  return list;
}

HRESULT QuarantineEVSIAttachment(vsapi::IVirusScanItem* item, const AttachmentDescription* description,
                                 int reasonIndex, const std::string& reasonDetails, std::string& quarantineId,
                                 uint32_t& size) {
  quarantineId.clear();
  size = 0;
  if (item == nullptr || description == nullptr) return E_INVALIDARG;
  CQarantManagerGuard guard;
  if (!guard) return E_OUTOFMEMORY;
  std::string directory;
  HRESULT hr = guard->getWorkFileDirectory(directory);
  if (FAILED(hr)) return hr == kNoWorkingDirectory || directory.empty() ? kNoWorkingDirectory : hr;
  std::string name;
  const std::string path = JoinPath(directory, MakeSpoolFileName(name, false, 0));
  uint32_t copied = 0;
  hr = CopyStream(item, directory, path, copied);
  if (FAILED(hr)) return hr;
  size = copied;
  const char* const texts[] = {description->objectName.c_str(), description->sender.c_str(),
                               description->recipients.c_str(), description->subject.c_str(),
                               description->mailbox.c_str(),    description->parentFolder.c_str()};
  CPropertyBag bag;
  if (!BuildAttachmentBag(bag, texts, reasonDetails.c_str(), size)) {
    ::unlink(path.c_str());
    return E_OUTOFMEMORY;
  }
  uint64_t id = kNoQuarantineId;
  hr = guard->commitAttachment(path.c_str(), size, texts, reasonIndex, reasonDetails.c_str(), bag.GetBag(),
                               bag.GetSize(), &id, false);
  if (FAILED(hr)) {
    // Neither the manager nor the spool took it.
    ::unlink(path.c_str());
    return hr;
  }
  quarantineId = id == kNoQuarantineId ? NvLocalisedText(kTextSpooled) : std::to_string(id);
  return S_OK;
}

void QuarantineStoreObject(EVSI2_ScanReq& request, int reasonIndex) {
  EVSI2_ItemInfo* info = request.item();
  if (info == nullptr || info->values == nullptr) return;
  const SPropValue* values = info->values;
  AttachmentDescription d;
  d.objectName = request.objectName();
  const char* type = PropText(values, kPropSenderAddrType);
  const char* address = PropText(values, kPropSenderEmailAddress);
  if (type != nullptr && *type != '\0' && address != nullptr && *address != '\0')
    d.sender = std::string("[") + type + ":" + address + "]";
  const char* to = PropText(values, kPropAddrTo);
  const char* cc = PropText(values, kPropAddrCc);
  if (to != nullptr) d.recipients = to;
  if (cc != nullptr && *cc != '\0') {
    if (!d.recipients.empty()) d.recipients += "; ";
    d.recipients += cc;
  }
  d.subject = request.subject();
  if (info->mailbox) d.mailbox = info->location;
  d.parentFolder = request.location();
  std::unique_ptr<directory::INVRecipStorage> storage;
  bool tried = false;
  EVSI25AddressListToVLT(d.sender, storage, tried);
  EVSI25AddressListToVLT(d.recipients, storage, tried);
  // The length becomes what was copied; a failed quarantine keeps the one
  // the scan read, so the alerts still give the object's size.
  uint32_t size = 0;
  HRESULT hr = E_FAIL;
  SeTranslatorFunction previous = SeTranslatorInstall();
  try {
    hr = QuarantineEVSIAttachment(info->item, &d, reasonIndex, request.infectionText(), request.quarantineIdField(),
                                  size);
  } catch (...) {
    NVTRACE(kStoreQuarantineModule, TRACE_ERROR, 1, "***EXCEPTION!!!\n");
    hr = E_FAIL;
  }
  SeTranslatorRestore(previous);
  if (SUCCEEDED(hr))
    info->contentLength = size;
  else
    NVTRACE(kStoreQuarantineModule, TRACE_ERROR, 1, "QuarantineEVSIAttachment() Failed : 0x%08X\n",
            StoreQuarantineHex(hr));
}

}  // namespace velmoran::storescan
