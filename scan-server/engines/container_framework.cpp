// The framework with containers: top-level objects are opened through the
// plain framework (the server's FMFILEIO table), and those that read as an
// archive or a mail are taken apart by the container layer; members are
// opened from their container's listing, never by a name from outside.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "foundation/trace/trace.h"
#include "scan-server/engines/engine_files.h"
#include "standins/scanfw/containers/containers.h"

namespace nvavsd {
namespace ct = velmoran::containers;
namespace {

constexpr const char* kModule = "fmlfio";

// Handles of container objects lie above those of the plain framework (the
// FMFILEIO table's own numbers), so one number never means two objects.
constexpr int32_t kFirstContainerHandle = 0x40000000;

thread_local ct::ScanBudget* t_requestBudget = nullptr;
thread_local uint32_t t_error = 0;
thread_local uint32_t t_extended = 0;

int32_t Fail(uint32_t error, uint32_t extended = 0) {
  t_error = error;
  t_extended = extended;
  return 0;
}

// The bytes of a top-level object through a handle of the plain framework;
// the source owns the handle.
class PlainHandleSource : public ct::IByteSource {
 public:
  PlainHandleSource(IFileFramework& plain, int32_t handle) : m_plain(plain), m_handle(handle) {}
  ~PlainHandleSource() override {
    if (m_handle) m_plain.close(m_handle);
  }
  PlainHandleSource(const PlainHandleSource&) = delete;
  PlainHandleSource& operator=(const PlainHandleSource&) = delete;
  // Gives the handle back to the caller (the object is used plain).
  int32_t Release() { return std::exchange(m_handle, 0); }

  int64_t Size() override {
    int64_t size = -1;
    return m_plain.size(m_handle, &size) ? size : -1;
  }
  bool ReadAt(uint64_t offset, void* buffer, size_t count, size_t* done) override {
    *done = 0;
    if (m_plain.seek(m_handle, static_cast<int64_t>(offset), 0) != static_cast<int64_t>(offset)) return false;
    while (*done < count) {
      uint32_t want = static_cast<uint32_t>(std::min<size_t>(count - *done, 1u << 30));
      uint32_t got = 0;
      if (!m_plain.read(m_handle, static_cast<char*>(buffer) + *done, want, &got)) return false;
      if (got == 0) break;
      *done += got;
    }
    return true;
  }

 private:
  IFileFramework& m_plain;
  int32_t m_handle;
};

// One open container object or member.
struct Entry {
  std::shared_ptr<ct::ScanBudget> ownBudget;  // objects opened outside a request (shared with members)
  std::unique_ptr<ct::Object> object;         // destroyed before its budget
  ct::MemberRecord current;                   // the member the listing stands at
  bool listing = false;
  ~Entry() { object.reset(); }
};

void CopyText(char* field, size_t size, const std::string& text) {
  size_t n = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), n);
  field[n] = 0;
}

void FillMember(const ct::MemberRecord& r, FM_MEMBER_INFO* out) {
  if (!out) return;
  out->name = r.name;
  out->kind = r.directory ? kFmMemberDirectory : 0;
  out->packedSize = r.packedSize;
  out->unpackedSize = r.unpackedSize;
  out->error = r.error;
}

class FContainerFileFramework : public IFileFramework {
 public:
  FContainerFileFramework() : m_plain(MakePlainFileFramework()) {}

  bool initialize(const FMFILEIO_TABLE& files) override { return m_plain->initialize(files); }
  bool setOption(uint32_t option, int64_t value) override { return m_plain->setOption(option, value); }
  void terminate() override { m_plain->terminate(); }

  int32_t open(int32_t parent, const char* name, uint32_t mode, uint32_t mask, uint32_t* packetType) override {
    if (packetType) *packetType = kFmPacketPlain;
    if (!name) return Fail(FM_ERR_ARGUMENT);
    const bool writable = (mode & 3u) != kFmModeRead;
    if (parent != 0) return openMember(parent, name, writable, mask, packetType);
    int32_t h = m_plain->open(0, name, mode, mask, packetType);
    if (h == 0) return Fail(m_plain->lastError(), m_plain->extendedError());
    // Engines open objects as they are; only the walker asks for containers.
    if (mask == kFmMaskAll) return h;
    auto source = std::make_shared<PlainHandleSource>(*m_plain, h);
    auto entry = std::make_shared<Entry>();
    ct::ScanBudget* budget = t_requestBudget;
    if (!budget) {
      entry->ownBudget = std::make_shared<ct::ScanBudget>();
      budget = entry->ownBudget.get();
    }
    ct::OpenResult r = ct::Open(source, name, {writable, mask}, *budget);
    if (!r.object) return Fail(r.error, r.extended);
    if (r.object->PacketType() == kFmPacketPlain) {
      // A plain object keeps the plain framework's handle: it can be written.
      r.object.reset();
      h = source->Release();
      m_plain->seek(h, 0, 0);
      return h;
    }
    if (packetType) *packetType = r.object->PacketType();
    entry->object = std::move(r.object);
    return insert(std::move(entry));
  }

  bool close(int32_t h) override {
    if (!isContainerHandle(h)) return keepError(m_plain->close(h));
    std::shared_ptr<Entry> e;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      auto it = m_entries.find(h);
      if (it == m_entries.end()) return Fail(FM_ERR_HANDLE);
      e = std::move(it->second);
      m_entries.erase(it);
    }
    NVTRACE(kModule, TRACE_INFO, 6, "Object handle closed: 0x%lx", static_cast<unsigned long>(h));
    return true;
  }

  int64_t seek(int32_t h, int64_t offset, int32_t origin) override {
    if (!isContainerHandle(h)) {
      int64_t to = m_plain->seek(h, offset, origin);
      if (to < 0) keepError(false);
      return to;
    }
    auto e = find(h);
    if (!e) return Fail(FM_ERR_HANDLE) - 1;
    int64_t to = e->object->Seek(offset, origin);
    if (to < 0) Fail(FM_ERR_OFFSET);
    return to;
  }

  bool position(int32_t h, int64_t* pos) override {
    if (!isContainerHandle(h)) return keepError(m_plain->position(h, pos));
    auto e = find(h);
    if (!e || !pos) return Fail(e ? FM_ERR_ARGUMENT : FM_ERR_HANDLE);
    *pos = e->object->Position();
    return true;
  }

  bool read(int32_t h, void* buffer, uint32_t size, uint32_t* done) override {
    if (!isContainerHandle(h)) return keepError(m_plain->read(h, buffer, size, done));
    if (done) *done = 0;
    auto e = find(h);
    if (!e || !buffer || !done) return Fail(e ? FM_ERR_ARGUMENT : FM_ERR_HANDLE);
    if (!e->object->Read(buffer, size, done)) return Fail(e->object->LastError(), e->object->ExtendedError());
    return true;
  }

  // Containers and their members are read-only.
  bool write(int32_t h, const void* buffer, uint32_t size, uint32_t* done) override {
    if (!isContainerHandle(h)) return keepError(m_plain->write(h, buffer, size, done));
    if (done) *done = 0;
    return Fail(find(h) ? FM_ERR_READ_ONLY : FM_ERR_HANDLE);
  }
  bool setSize(int32_t h, int64_t size) override {
    if (!isContainerHandle(h)) return keepError(m_plain->setSize(h, size));
    return Fail(find(h) ? FM_ERR_READ_ONLY : FM_ERR_HANDLE);
  }

  // Only top-level objects the server holds in memory have a view; members
  // are produced piece by piece.
  bool memoryView(int32_t h, const void** data, int64_t* size) override {
    return !isContainerHandle(h) && m_plain->memoryView(h, data, size);
  }

  bool size(int32_t h, int64_t* size) override {
    if (!isContainerHandle(h)) return keepError(m_plain->size(h, size));
    auto e = find(h);
    if (!e || !size) return Fail(e ? FM_ERR_ARGUMENT : FM_ERR_HANDLE);
    *size = e->object->Size();
    return *size >= 0 ? true : Fail(FM_ERR_IO);
  }

  uint32_t lastError() override { return t_error; }
  uint32_t extendedError() override { return t_extended; }
  void clearError() override {
    t_error = t_extended = 0;
    m_plain->clearError();
  }

  // The find handle is the container's own handle: one listing at a time.
  int32_t firstMember(int32_t h, FM_MEMBER_INFO* member) override {
    auto e = isContainerHandle(h) ? find(h) : nullptr;
    if (!e) return Fail(isContainerHandle(h) || h == 0 ? FM_ERR_HANDLE : FM_ERR_INAPPROPRIATE);
    e->listing = e->object->FirstMember(&e->current);
    if (!e->listing) return Fail(e->object->LastError(), e->object->ExtendedError());
    FillMember(e->current, member);
    return h;
  }

  bool nextMember(int32_t find_, FM_MEMBER_INFO* member) override {
    auto e = isContainerHandle(find_) ? find(find_) : nullptr;
    if (!e || !e->listing) return Fail(FM_ERR_HANDLE);
    e->listing = e->object->NextMember(&e->current);
    if (!e->listing) return Fail(e->object->LastError(), e->object->ExtendedError());
    FillMember(e->current, member);
    return true;
  }

  bool endMembers(int32_t find_) override {
    auto e = isContainerHandle(find_) ? find(find_) : nullptr;
    if (!e) return Fail(FM_ERR_HANDLE);
    e->object->EndMembers();
    e->listing = false;
    e->current = {};
    return true;
  }

  bool objectInfo(int32_t h, uint32_t* packetType) override {
    if (!packetType) return Fail(FM_ERR_ARGUMENT);
    if (!isContainerHandle(h)) {
      *packetType = kFmPacketPlain;
      return true;
    }
    auto e = find(h);
    if (!e) return Fail(FM_ERR_HANDLE);
    *packetType = e->object->PacketType();
    return true;
  }

  bool query(int32_t h, uint32_t kind, void* record) override {
    if (!record) return Fail(FM_ERR_ARGUMENT);
    uint32_t recordSize = 0;
    std::memcpy(&recordSize, record, sizeof(recordSize));
    auto e = isContainerHandle(h) ? find(h) : nullptr;
    if (kind == kFmQueryMailAttributes) {
      if (recordSize < sizeof(FM_MAIL_ATTRIBUTES)) return Fail(FM_ERR_ARGUMENT);
      ct::MailAttributes a;
      if (!e) return Fail(isContainerHandle(h) ? FM_ERR_HANDLE : FM_ERR_INAPPROPRIATE);
      if (!e->object->QueryMailAttributes(&a)) return Fail(e->object->LastError());
      auto* out = static_cast<FM_MAIL_ATTRIBUTES*>(record);
      out->dwFlags = a.flags;
      CopyText(out->szMessageId, sizeof(out->szMessageId), a.messageId);
      CopyText(out->szSubject, sizeof(out->szSubject), a.subject);
      CopyText(out->szAttachmentName, sizeof(out->szAttachmentName), a.attachmentName);
      return true;
    }
    if (kind == kFmQueryHeaderCheck) {
      if (recordSize < sizeof(FM_HEADER_CHECK)) return Fail(FM_ERR_ARGUMENT);
      ct::HeaderCheck c;
      if (!e) return Fail(isContainerHandle(h) ? FM_ERR_HANDLE : FM_ERR_INAPPROPRIATE);
      if (!e->object->QueryHeaderCheck(&c)) return Fail(e->object->LastError());
      auto* out = static_cast<FM_HEADER_CHECK*>(record);
      const size_t n = std::min<size_t>(c.problems.size(), std::size(out->dwProblems));
      out->dwCount = static_cast<uint32_t>(n);
      std::copy_n(c.problems.begin(), n, out->dwProblems);
      CopyText(out->szText, sizeof(out->szText), c.text);
      return true;
    }
    return Fail(FM_ERR_NOT_IMPLEMENTED);
  }

 private:
  static bool isContainerHandle(int32_t h) { return h >= kFirstContainerHandle; }

  bool keepError(bool ok) {
    if (!ok) Fail(m_plain->lastError(), m_plain->extendedError());
    return ok;
  }

  std::shared_ptr<Entry> find(int32_t h) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_entries.find(h);
    return it == m_entries.end() ? nullptr : it->second;
  }

  int32_t insert(std::shared_ptr<Entry> entry) {
    std::lock_guard<std::mutex> lock(m_lock);
    int32_t h;
    do {
      h = m_next++;
      if (m_next <= kFirstContainerHandle) m_next = kFirstContainerHandle;
    } while (m_entries.count(h));
    m_entries[h] = std::move(entry);
    NVTRACE(kModule, TRACE_INFO, 6, "Object handle opened: 0x%lx", static_cast<unsigned long>(h));
    return h;
  }

  // The member the parent's listing stands at; a name that is not that
  // member's is not looked up anywhere.
  int32_t openMember(int32_t parent, const char* name, bool writable, uint32_t mask, uint32_t* packetType) {
    auto p = isContainerHandle(parent) ? find(parent) : nullptr;
    if (!p) return Fail(FM_ERR_NOT_FOUND);
    if (!p->listing || p->current.name != name) return Fail(FM_ERR_NOT_FOUND);
    std::unique_ptr<ct::Object> member = p->object->OpenMember({writable, mask});
    if (!member) return Fail(p->object->LastError(), p->object->ExtendedError());
    if (packetType) *packetType = member->PacketType();
    auto entry = std::make_shared<Entry>();
    entry->ownBudget = p->ownBudget;
    entry->object = std::move(member);
    return insert(std::move(entry));
  }

  std::unique_ptr<IFileFramework> m_plain;

 public:
  size_t openObjects() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_entries.size();
  }

 private:
  std::mutex m_lock;  // the handle table only; an object is used by one scan
  std::map<int32_t, std::shared_ptr<Entry>> m_entries;
  int32_t m_next = kFirstContainerHandle;
};

}  // namespace

std::unique_ptr<IFileFramework> MakeContainerFileFramework() { return std::make_unique<FContainerFileFramework>(); }

RequestBudgetScope::RequestBudgetScope(ct::ScanBudget& budget) : m_previous(t_requestBudget) {
  t_requestBudget = &budget;
}
RequestBudgetScope::~RequestBudgetScope() { t_requestBudget = m_previous; }
ct::ScanBudget* CurrentRequestBudget() { return t_requestBudget; }

namespace {
thread_local EngineUnpackScope* t_unpackScope = nullptr;
}  // namespace

EngineUnpackScope::EngineUnpackScope(EngineUnpacking mode, uint32_t depth)
    : m_mode(mode), m_depth(depth), m_previous(t_unpackScope) {
  m_mode.mails = mode.archives && mode.mails;
  m_mode.innerData = mode.archives && mode.innerData;
  auto add = [this](const char* word) { m_settings += (m_settings.empty() ? "" : " ") + std::string(word); };
  if (m_mode.archives) add(EMX_SETTING_UNPACK);
  if (m_mode.mails) add(EMX_SETTING_UNPACK_MAIL);
  if (m_mode.innerData) add(EMX_SETTING_INNER_DATA);
  t_unpackScope = this;
}
EngineUnpackScope::~EngineUnpackScope() { t_unpackScope = m_previous; }
EngineUnpackScope* CurrentEngineUnpackScope() { return t_unpackScope; }

size_t test::OpenContainerObjects() {
  auto* f = dynamic_cast<FContainerFileFramework*>(&theFileFramework());
  return f ? f->openObjects() : 0;
}

}  // namespace nvavsd
