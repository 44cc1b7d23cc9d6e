// Fuzzes a release or reprocess request file of any bytes in VLT_Out as the
// sink's run carries it out: read from its open descriptor, then the item
// re-created and submitted. Once per process: a machine root of the run's
// own whose service record puts the working directory at C:\Velmoran\temp,
// the quarantine store at C:\Velmoran\Quarantine (settings made without an
// agent), a stored mail and a stored attachment the seeds name, a
// quarantine manager served from this process, the internal request mail
// the new messages are forked from, and a server that accepts every
// submission.
//
// Checked: at most one message is submitted; its recipients are only
// addresses that are in the request (as 8-bit or UTF-16 text); a reprocess
// never passes unscanned; an item is reported once, with its id and the
// status returned, unless it is a mail that was submitted (reported when it
// comes back).
//
// The mutator keeps most mutants readable: after libFuzzer's mutation it
// sets the header's bag size to the rest of the file and makes each bag
// record whole again (its data length, then its CRC, nested bags first),
// so the run reaches the revert rather than stopping at a checksum.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/agent/nvma_connection.h"
#include "foundation/settings/settings.h"
#include "lib/quarantine/interface/quarantine_manager_com.h"
#include "platform/paths.h"
#include "platform/registry/registry.h"
#include "platform/text.h"
#include "quarantine-client/paths.h"
#include "quarantine-client/quarantine_client.h"
#include "quarantine-client/spool_request.h"
#include "smtp-sink/message/mail_msg_ops.h"
#include "smtp-sink/message/tests/server_double.h"
#include "smtp-sink/quarantine/revert.h"
#include "standins/exchange/mailmsg/mail_message.h"
#include "tests/support/fuzz_target.h"
#include "tests/support/memory_request_file.h"
#include "tests/support/temp_folder.h"

namespace {

using velmoran::exchange::mailmsg::MailMessage;

constexpr char kServiceImage[] = "C:\\Velmoran\\nvavmsed";
constexpr char kWorkDir[] = "C:\\Velmoran\\temp";
constexpr char kQuarantineDir[] = "C:\\Velmoran\\Quarantine";
constexpr char kNotifier[] = "quarantine@example.test";
// The stored items the seeds name (the attachment by its work file).
constexpr char kStoredMailName[] = "0000000000004711.bin";
constexpr char kStoredAttachmentName[] = "invoice.exe.vtmp";
constexpr char kStoredMail[] =
    "From: a@x.test\r\nTo: b@y.test\r\nDate: Mon, 1 Jan 2001 00:00:00 +0000\r\nMessage-ID: <1@x.test>\r\n"
    "Subject: Invoice\r\n\r\nbody\r\n";
constexpr char kStoredAttachment[] = "MZ\x90\x00infected";

// Completion reports as they reach the manager; only the last is kept.
class ReportingManager final : public IFQuarantineManager {
 public:
  HRESULT QuarantineMail(const VLT_QUARANTINE_MAIL_INFO*, int64_t*) override { return E_NOTIMPL; }
  HRESULT QuarantineAttachment(const VLT_QUARANTINE_ATTACHMENT_INFO*, int64_t*) override { return E_NOTIMPL; }
  HRESULT ProcessQuarantinedItemCompleted(int64_t id, int32_t status, const std::string&) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_reports;
    m_lastId = id;
    m_lastStatus = status;
    return S_OK;
  }
  HRESULT UpdateQuarantinedItemReason(int64_t, int32_t, const std::string&) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_reasons;
    return S_OK;
  }
  // Reports since the last call: completions (the last one's id and status)
  // and reason updates.
  void Take(int& reports, int64_t& id, int32_t& status, int& reasons) {
    std::lock_guard<std::mutex> lock(m_mutex);
    reports = m_reports;
    id = m_lastId;
    status = m_lastStatus;
    reasons = m_reasons;
    m_reports = m_reasons = 0;
  }

 private:
  std::mutex m_mutex;
  int m_reports = 0, m_reasons = 0;
  int64_t m_lastId = 0;
  int32_t m_lastStatus = 0;
};

// The settings the revert reads, put in place as a read of the agent would.
class FuzzSettings final : public ::CSettings {
 public:
  explicit FuzzSettings(NvmaConnection* connection) : ::CSettings(connection) {
    GeneralRead read;
    read.general.notificationSenderAddress = kNotifier;
    read.returnedTemplate = {true, read.general.returnedQuarantineMessageTemplate, "Released: $AFFECTED-FILENAME",
                             "The attachment $AFFECTED-FILENAME was $TAKEN-ACTION from item $QUARANTINE-ID.\r\n"};
    read.quarantineDirAbsolute = kQuarantineDir;
    applyGeneral(std::move(read));
  }
};

void Fail() { std::abort(); }

// A folder below the machine root, owner only.
void MakeFolder(const char* path) {
  const std::filesystem::path mapped = plat::MapPath(path);
  std::filesystem::create_directories(mapped);
  if (chmod(mapped.c_str(), 0700) != 0) Fail();
}

void WriteStored(const char* folder, const char* name, std::string_view content) {
  const std::filesystem::path path = plat::MapPath(folder) / name;
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  if (chmod(path.c_str(), 0600) != 0) Fail();
}

struct Environment {
  Environment() {
    if (root.empty()) Fail();
    setenv("VELMORAN_ROOT", root.path().c_str(), 1);
    plat::reg::ResetForTests();
    plat::reg::Key key;
    if (plat::reg::Key::Create(plat::reg::Hive::LocalMachine,
                               std::string("SYSTEM\\CurrentControlSet\\Services\\") + kProtectionServiceName,
                               key) != ERROR_SUCCESS ||
        key.SetString("ImagePath", kServiceImage, true) != ERROR_SUCCESS)
      Fail();
    MakeFolder(kWorkDir);
    MakeFolder(kQuarantineDir);
    WriteStored(kQuarantineDir, kStoredMailName, kStoredMail);
    WriteStored(kWorkDir, kStoredAttachmentName, std::string_view(kStoredAttachment, sizeof kStoredAttachment - 1));
    settings = std::make_unique<FuzzSettings>(&connection);
    auto served = manager;
    if (RegisterFQuarantineManagerClassObject([served] { return served; }, server) != S_OK) Fail();
    if (!CreateQuarantineManager(QuarantineClientOptions{false, true, settings.get()})) Fail();
    const std::string content = "Subject: NVAVAG4MSE internal request\r\n\r\nx\r\n";
    if (MailMessage::Create({kNotifier, {kNotifier}, {}}, std::vector<BYTE>(content.begin(), content.end()), nullptr,
                            {}, &request) != S_OK)
      Fail();
  }

  velmoran::test::TempFolder root{"velmoran-fuzz-revert"};
  NvmaConnection connection;  // never checked in: nothing asks the agent
  std::unique_ptr<FuzzSettings> settings;
  std::shared_ptr<ReportingManager> manager = std::make_shared<ReportingManager>();
  std::unique_ptr<plat::com::ClassServer> server;
  plat::com::ComPtr<MailMessage> request;
  velmoran::smtpsink::test::ServerDouble smtp;
};

// The input's texts: its bytes, and its bytes read as UTF-16LE from either
// offset (unpaired surrogates become U+FFFD, as when a wide property is
// read).
struct InputTexts {
  explicit InputTexts(std::string_view input) : bytes(input) {
    for (size_t offset : {0, 1}) {
      std::u16string units;
      for (size_t i = offset; i + 1 < input.size(); i += 2)
        units.push_back(
            static_cast<char16_t>(static_cast<uint8_t>(input[i]) | static_cast<uint8_t>(input[i + 1]) << 8));
      wide[offset] = plat::Utf16ToUtf8(units);
    }
  }
  bool Contain(const std::string& text) const {
    return bytes.find(text) != std::string_view::npos || wide[0].find(text) != std::string::npos ||
           wide[1].find(text) != std::string::npos;
  }
  std::string_view bytes;
  std::string wide[2];
};

void CheckRecipients(const InputTexts& input, MailMessage* message) {
  DWORD count = 0;
  if (FAILED(message->Count(&count))) Fail();
  for (DWORD i = 0; i < count; ++i) {
    for (DWORD id : {IMMPID_RP_ADDRESS_SMTP, IMMPID_RP_ADDRESS_X500, IMMPID_RP_LEGACY_EX_DN}) {
      char text[4096];
      if (SUCCEEDED(message->GetStringA(i, id, sizeof text, text)) && !input.Contain(text)) Fail();
    }
  }
}

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void PutLe32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// A bag record of `size` bytes made whole: its data length covers the rest,
// property values that are bags themselves (to `depth` 2) first.
void MendBag(uint8_t* record, size_t size, int depth) {
  if (size < CPropertyBag::kHeaderSize || Le32(record) != CPropertyBag::kMagic) return;
  PutLe32(record + 16, static_cast<uint32_t>(size - CPropertyBag::kHeaderSize));
  for (size_t at = CPropertyBag::kHeaderSize; depth < 2 && at + 8 <= size;) {
    const uint32_t valueSize = Le32(record + at + 4);
    at += 8;
    if (valueSize > size - at) break;
    MendBag(record + at, valueSize, depth + 1);
    at += valueSize;
  }
  PutLe32(record + 4, CPropertyBag::CalcCrc(record));
}

}  // namespace

// libFuzzer's own mutation; absent under the replay driver, which never
// calls the mutator.
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize) __attribute__((weak));
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed);
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
  size = LLVMFuzzerMutate(data, size, maxSize);
  // One mutant in eight stays as it came, for the reader's own checks.
  if (seed % 8 != 0 && size > kVltRequestHeaderSize && size - kVltRequestHeaderSize <= kMaxVltRequestBagSize) {
    PutLe32(data + 28, static_cast<uint32_t>(size - kVltRequestHeaderSize));
    MendBag(data + kVltRequestHeaderSize, size - kVltRequestHeaderSize, 0);
  }
  return size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Environment environment;
  Environment* env = &environment;
  VltRequestHeader header;
  CPropertyBag bag;
  HRESULT loaded = E_FAIL;
  // The run carries out releases and reprocesses only.
  if (!velmoran::test::LoadVltRequestBytes(data, size, header, bag, loaded) || loaded != S_OK ||
      (header.reqType != VLT_REQ_REPROCESS && header.reqType != VLT_REQ_RELEASE))
    return 0;

  env->smtp.submitted.clear();
  CQarantManagerGuard qm;
  if (!qm) Fail();
  const HRESULT status =
      velmoran::smtpsink::RevertQuarantinedObject(header, bag, env->request.get(), &env->smtp, qm.get());
  int reports = 0, reasons = 0;
  int64_t reportedId = 0;
  int32_t reportedStatus = 0;
  env->manager->Take(reports, reportedId, reportedStatus, reasons);

  if (env->smtp.submitted.size() > 1 || reasons != 0) Fail();
  for (const auto& message : env->smtp.submitted) {
    CheckRecipients(InputTexts(std::string_view(reinterpret_cast<const char*>(data), size)), message.get());
    DWORD released = 0;
    if (header.reqType == VLT_REQ_REPROCESS &&
        velmoran::smtpsink::GetProductDWORD(message.get(), velmoran::smtpsink::kPropReleased, &released) &&
        released != 0)
      Fail();
  }
  const bool mailSubmitted = header.objType == SPOOL_OBJ_MAIL && !env->smtp.submitted.empty();
  if (mailSubmitted) {
    if (reports != 0 || status != S_OK) Fail();
  } else if (reports != 1 || reportedId != static_cast<int64_t>(header.quarantineId) || reportedStatus != status) {
    Fail();
  }
  env->smtp.submitted.clear();
  return 0;
}
