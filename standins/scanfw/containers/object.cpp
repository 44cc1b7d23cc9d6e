// Objects in general, plain objects, and the dispatch that decides what an
// object is: an archive, a mail or plain bytes.
#include <algorithm>

#include "standins/scanfw/containers/containers.h"
#include "standins/scanfw/containers/internal.h"

namespace velmoran::containers {

const char* FmErrorText(uint32_t code) {
  switch (code) {
    case 0: return "No error";
    case 1: return "Cannot open the file specified";
    case 2: return "Cannot open the archive file specified";
    case 3: return "Not enough memory";
    case 4: return "Error on opening the file";
    case 5: return "No more handles available";
    case 6: return "File I/O error";
    case 7: return "FM library has been initialized already";
    case 8: return "FM library initialization failed";
    case 9: return "FM library uninitialization failed";
    case 17: return "Archive is corrupted";
    case 18: return "No more files in archive";
    case 19: return "File not found in archive";
    case 20: return "File is corrupted in archive";
    case 21: return "Invalid handle";
    case 22: return "Seek/read offset beyond the file size";
    case 23: return "The file is encrypted";
    case 24: return "Bad argument";
    case 25: return "Attempt to write to read-only file";
    case 32: return "Attempt to perform inappropriate operation";
    case 41: return "Feature is not implemented";
    case 42: return "Multivolume archive";
    case 121: return "Internal error";
    case 65535: return "Unknown FM library error";
    default: return "Unknown error";
  }
}

uint32_t KindBitOf(uint32_t packetType) {
  switch (packetType) {
    case kPacketZip: return kKindZip;
    case kPacket7z: return kKind7z;
    case kPacketRar: return kKindRar;
    case kPacketTar: return kKindTar;
    case kPacketCompressed: return kKindCompressed;
    case kPacketCab: return kKindCab;
    case kPacketLha: return kKindLha;
    case kPacketIso9660: return kKindIso9660;
    case kPacketCpio: return kKindCpio;
    case kPacketMail: return kKindMail;
    case kPacketAr: return kKindAr;
    default: return 0;
  }
}

Object::Object(std::shared_ptr<IByteSource> bytes, std::string name, uint32_t packetType, uint32_t depth,
               ScanBudget& budget)
    : m_bytes(std::move(bytes)), m_name(std::move(name)), m_packetType(packetType), m_depth(depth),
      m_budget(budget) {}

Object::~Object() = default;

int64_t Object::Size() const { return m_bytes->Size(); }

bool Object::Read(void* buffer, uint32_t size, uint32_t* done) {
  *done = 0;
  if (m_cursor < 0) {
    Fail(kFmOffset);
    return false;
  }
  size_t got = 0;
  if (!m_bytes->ReadAt(static_cast<uint64_t>(m_cursor), buffer, size, &got)) {
    Fail(kFmIo);
    return false;
  }
  m_cursor += static_cast<int64_t>(got);
  *done = static_cast<uint32_t>(got);
  return true;
}

int64_t Object::Seek(int64_t offset, int origin) {
  int64_t base;
  switch (origin) {
    case 0: base = 0; break;
    case 1: base = m_cursor; break;
    case 2: base = Size(); break;
    default:
      Fail(kFmBadArgument);
      return -1;
  }
  if (base < 0 || (offset < 0 && base + offset < 0)) {
    Fail(kFmOffset);
    return -1;
  }
  m_cursor = base + offset;
  return m_cursor;
}

bool Object::FirstMember(MemberRecord*) {
  Fail(kFmNoMoreFiles);
  return false;
}

bool Object::NextMember(MemberRecord*) {
  Fail(kFmNoMoreFiles);
  return false;
}

void Object::EndMembers() {}

bool Object::CurrentMember(detail::MemberBytes*) {
  Fail(kFmNotFound);
  return false;
}

std::unique_ptr<Object> Object::OpenMember(const OpenOptions& options) {
  detail::MemberBytes member;
  if (!CurrentMember(&member)) return nullptr;
  if (member.record.error != kFmOk) {
    Fail(member.record.error);
    return nullptr;
  }
  if (options.writable) {  // what unpacking produced cannot be written back
    Fail(kFmNotImplemented);
    return nullptr;
  }
  detail::OpenContext context{m_depth + 1, std::move(member.mail), member.blocksListed, member.message,
                              member.mailBudget};
  OpenResult r = detail::OpenObject(std::move(member.bytes), member.record.name, options, m_budget, std::move(context));
  if (!r.object) Fail(r.error, r.extended);
  return std::move(r.object);
}

bool Object::QueryMailAttributes(MailAttributes* out) {
  if (!m_mail) {
    Fail(kFmInappropriate);
    return false;
  }
  *out = *m_mail;
  return true;
}

bool Object::QueryHeaderCheck(HeaderCheck*) {
  Fail(kFmInappropriate);
  return false;
}

namespace detail {
namespace {

class PlainObject : public Object {
 public:
  PlainObject(std::shared_ptr<IByteSource> bytes, const std::string& name, uint32_t depth, ScanBudget& budget,
              std::optional<MailAttributes> mail)
      : Object(std::move(bytes), name, mail ? kPacketMail : kPacketPlain, depth, budget) {
    m_mail = std::move(mail);
  }
};

}  // namespace

bool Produce(ScanBudget& budget, ProducedBytes& store, const char* bytes, size_t n, MemberRecord* record) {
  BudgetStop why = BudgetStop::kNone;
  const uint64_t grant = budget.Grant(n, static_cast<uint64_t>(record->unpackedSize), &why);
  if (!store.Append(bytes, static_cast<size_t>(grant))) {
    record->error = kFmIo;
    return false;
  }
  record->unpackedSize += static_cast<int64_t>(grant);
  record->limit = why;
  return why == BudgetStop::kNone;
}

std::string CleanName(std::string_view raw) {
  std::string name(raw.substr(0, kMaxMemberName));
  std::replace(name.begin(), name.end(), '\0', '_');
  return name;
}

OpenResult OpenObject(std::shared_ptr<IByteSource> bytes, const std::string& name, const OpenOptions& options,
                      ScanBudget& budget, OpenContext context) {
  OpenResult result;
  const uint32_t depth = context.depth;
  std::optional<MailAttributes>& mail = context.mail;
  const uint32_t mask = options.kindMask;
  auto plain = [&] {
    result.object = std::make_unique<PlainObject>(bytes, name, depth, budget, std::move(mail));
    return std::move(result);
  };
  auto container = [&](uint32_t kind) { return !(mask & kind); };
  // A container beyond the depth limit is given as plain bytes; the budget
  // tells why.

  // Header blocks of a mail are text to scan, never taken apart again.
  const bool headerBlock = mail && (mail->flags & (kMailMessageHeader | kMailPartHeader));
  if (mask != kMaskAll && !headerBlock) {
    ArchiveProbe probe = ProbeArchive(*bytes);
    if (probe.packetType != kPacketPlain && container(KindBitOf(probe.packetType))) {
      if (options.writable) {
        result.error = kFmNotImplemented;
        return result;
      }
      if (probe.error != kFmOk) {
        result.error = probe.error;
        result.extended = probe.extended;
        return result;
      }
      if (!budget.AllowDepth(depth)) return plain();
      result.object = MakeArchiveObject(bytes, name, probe, depth, budget, std::move(mail));
      return result;
    }
    if (probe.packetType == kPacketPlain && container(kKindMail) &&
        (context.message || LooksLikeMail(*bytes, !context.blocksListed))) {
      if (options.writable) {
        result.error = kFmNotImplemented;
        return result;
      }
      if (!budget.AllowDepth(depth)) return plain();
      uint32_t error = kFmOk;
      result.object = MakeMailObject(bytes, name, budget, context, &error);
      if (result.object) return result;
      if (budget.Stopped() != BudgetStop::kNone) return plain();
      result.error = error;
      return result;
    }
  }
  return plain();
}

}  // namespace detail

OpenResult Open(std::shared_ptr<IByteSource> bytes, const std::string& name, const OpenOptions& options,
                ScanBudget& budget) {
  if (!bytes) {
    OpenResult r;
    r.error = kFmBadArgument;
    return r;
  }
  budget.NoteObjectSize(bytes->Size());
  return detail::OpenObject(std::move(bytes), name, options, budget, detail::OpenContext{});
}

}  // namespace velmoran::containers
