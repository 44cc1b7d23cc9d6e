#include "standins/console/nvstoragectl.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/trace/trace.h"
#include "lib/service/storage_api/storage_interfaces.h"
#include "platform/com/client.h"

namespace velmoran::console {

namespace {

using storage::INVStorageList;

constexpr int kExitDone = 0;
constexpr int kExitNotFound = 1;
constexpr int kExitUsage = 2;
constexpr int kExitUnreachable = 3;

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

int Failure(const char* what, HRESULT hr, std::ostream& err) {
  err << "nvstoragectl: " << what << ": " << Hex(hr) << "\n";
  return plat::com::IsRpcClassFailure(hr) ? kExitUnreachable : kExitNotFound;
}

// Walks a list as the on-demand scanner does: not before its first cycle,
// then getFirst and getNext until a failure.
int Walk(INVStorageList& list, bool withEmail, std::ostream& out, std::ostream& err) {
  uint32_t cycles = 0;
  HRESULT hr = list.getPollingIterations(&cycles);
  if (FAILED(hr)) return Failure("getPollingIterations", hr, err);
  if (cycles == 0) {
    err << "nvstoragectl: the list is not ready yet\n";
    return kExitNotFound;
  }
  for (hr = list.getFirst(); hr == S_OK; hr = list.getNext()) {
    std::string name, url, email;
    if (FAILED(hr = list.getName(&name)) || FAILED(hr = list.getUrl(&url)) ||
        (withEmail && FAILED(hr = list.getEmail(&email))))
      return Failure("reading an entry", hr, err);
    out << DebugEscaped(name) << "\t" << DebugEscaped(url);
    if (withEmail) out << "\t" << DebugEscaped(email);
    out << "\n";
  }
  return hr == storage::kNoMoreItems ? kExitDone : Failure("getNext", hr, err);
}

int Usage(std::ostream& err) {
  err << "usage: nvstoragectl mailboxes | folders | find ADDRESS | dn LEGACYDN | refresh [MS]\n";
  return kExitUsage;
}

}  // namespace

int NvstoragectlMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return Usage(err);
  const std::string& command = args[0];
  if ((command == "mailboxes" || command == "folders") && args.size() == 1) {
    if (command == "mailboxes") {
      std::unique_ptr<storage::INVMailboxStorage> list;
      HRESULT hr = storage::CoCreateMailboxStorage(list);
      return FAILED(hr) ? Failure("FMailboxStorage", hr, err) : Walk(*list, true, out, err);
    }
    std::unique_ptr<storage::INVPubFolderStorage> list;
    HRESULT hr = storage::CoCreatePubFolderStorage(list);
    return FAILED(hr) ? Failure("FPubFolderStorage", hr, err) : Walk(*list, false, out, err);
  }
  if ((command == "find" || command == "dn") && args.size() == 2) {
    std::unique_ptr<storage::INVRecipStorage> recipients;
    HRESULT hr = storage::CoCreateRecipStorage(recipients);
    if (FAILED(hr)) return Failure("FRecipStorage", hr, err);
    if (command == "find") {
      std::string url;
      storage::_eRecipType type = storage::smtp_addrtype_unspecified;
      hr = recipients->FindRecipient(args[1], &url, &type);
      if (hr != S_OK) return Failure("FindRecipient", hr, err);
      out << static_cast<int>(type) << "\t" << DebugEscaped(url) << "\n";
      return kExitDone;
    }
    std::string email, name;
    hr = recipients->GetEmailByLegacyExchangeDN(args[1], &email);
    if (hr != S_OK) return Failure("GetEmailByLegacyExchangeDN", hr, err);
    if (recipients->GetMailboxByLegacyExchangeDN(args[1], &name) != S_OK) name.clear();
    out << DebugEscaped(email) << "\t" << DebugEscaped(name) << "\n";
    return kExitDone;
  }
  if (command == "refresh" && args.size() <= 2) {
    DWORD wait = 0xFFFFFFFF;
    if (args.size() == 2) {
      char* end = nullptr;
      unsigned long v = std::strtoul(args[1].c_str(), &end, 10);
      if (args[1].empty() || *end != '\0' || v > 0xFFFFFFFFul) return Usage(err);
      wait = static_cast<DWORD>(v);
    }
    std::unique_ptr<storage::INVMailboxStorage> mailboxes;
    std::unique_ptr<storage::INVPubFolderStorage> folders;
    HRESULT hr = storage::CoCreateMailboxStorage(mailboxes);
    if (FAILED(hr)) return Failure("FMailboxStorage", hr, err);
    hr = storage::CoCreatePubFolderStorage(folders);
    if (FAILED(hr)) return Failure("FPubFolderStorage", hr, err);
    // An empty list after the cycle answers 0x80070103: still a finished refresh.
    const HRESULT mb = mailboxes->Refresh(wait);
    const HRESULT pf = folders->Refresh(wait);
    out << "mailboxes\t" << Hex(mb) << "\npublic folders\t" << Hex(pf) << "\n";
    for (HRESULT r : {mb, pf})
      if (r != S_OK && r != storage::kNoMoreItems) return Failure("Refresh", r, err);
    return kExitDone;
  }
  return Usage(err);
}

}  // namespace velmoran::console
