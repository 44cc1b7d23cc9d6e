// Archives through libarchive, read through the object's IByteSource.
//
// Only built-in decoders are used (no outside programs). The reader is made
// anew for each listing; each member is unpacked while it is listed, through
// the budget, so its record shows what it really produced. A source that
// throws makes the read fail inside libarchive; the exception is thrown again
// once libarchive has returned.
#include <archive.h>
#include <archive_entry.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "standins/scanfw/containers/internal.h"

namespace velmoran::containers::detail {
namespace {

constexpr size_t kReadBlock = 64 * 1024;
// The stop predicate is asked again after this many bytes read raw.
constexpr uint64_t kStopPollBytes = 4u << 20;

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint64_t Le64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool ReadExact(IByteSource& src, uint64_t at, void* buf, size_t n) {
  size_t have = 0;
  while (have < n) {
    size_t got = 0;
    if (!src.ReadAt(at + have, static_cast<char*>(buf) + have, n - have, &got) || got == 0) return false;
    have += got;
  }
  return true;
}

// A RAR 5 variable-length number; false when it runs past the end.
bool Vint(const unsigned char* p, size_t n, size_t* at, uint64_t* v) {
  *v = 0;
  for (int shift = 0; *at < n && shift < 64; shift += 7) {
    const unsigned char b = p[(*at)++];
    *v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// The packet type of an archive that is one part of a multivolume set, by
// the marks at its start: the first part of a split zip, RAR and RAR 5
// volumes, cabinets of a set, and 7z files whose header lies beyond their
// end. 0 for anything else.
uint32_t MultivolumeByHead(IByteSource& src, int64_t size) {
  unsigned char h[64] = {};
  const size_t n = static_cast<size_t>(std::min<int64_t>(size, sizeof(h)));
  if (n < 8 || !ReadExact(src, 0, h, n)) return 0;
  if (std::memcmp(h, "PK\x07\x08", 4) == 0 || std::memcmp(h, "PK00", 4) == 0) return kPacketZip;
  if (std::memcmp(h, "Rar!\x1a\x07\x00", 7) == 0 && n >= 12)
    return h[9] == 0x73 && (Le16(h + 10) & 0x0001) ? uint32_t{kPacketRar} : 0u;
  if (std::memcmp(h, "Rar!\x1a\x07\x01\x00", 8) == 0) {
    size_t at = 12;  // past the signature and the header's CRC
    uint64_t headerSize, type, flags, archiveFlags, skip;
    if (!Vint(h, n, &at, &headerSize) || !Vint(h, n, &at, &type) || type != 1 || !Vint(h, n, &at, &flags))
      return 0;
    if ((flags & 1) && !Vint(h, n, &at, &skip)) return 0;
    if ((flags & 2) && !Vint(h, n, &at, &skip)) return 0;
    if (!Vint(h, n, &at, &archiveFlags)) return 0;
    return (archiveFlags & 1) ? uint32_t{kPacketRar} : 0u;
  }
  if (std::memcmp(h, "7z\xBC\xAF\x27\x1C", 6) == 0 && n >= 32) {
    const uint64_t offset = Le64(h + 12), length = Le64(h + 20);
    const uint64_t end = 32 + offset + length;
    return end < offset || end > static_cast<uint64_t>(size) ? uint32_t{kPacket7z} : 0u;
  }
  if (std::memcmp(h, "MSCF", 4) == 0 && n >= 32) return (Le16(h + 30) & 0x0003) ? uint32_t{kPacketCab} : 0u;
  return 0;
}

// Whether the zip end record at the end of the bytes lies on another disk
// than the first: the later parts of a split zip.
bool ZipEndOnLaterDisk(IByteSource& src, int64_t size) {
  if (size < 22) return false;
  const int64_t from = std::max<int64_t>(0, size - 22 - 65535);
  std::vector<unsigned char> tail(static_cast<size_t>(size - from));
  if (!ReadExact(src, static_cast<uint64_t>(from), tail.data(), tail.size())) return false;
  for (size_t i = tail.size() - 22 + 1; i-- > 0;) {
    const unsigned char* e = tail.data() + i;
    if (std::memcmp(e, "PK\x05\x06", 4) != 0 || Le16(e + 20) != tail.size() - i - 22) continue;
    return Le16(e + 4) != 0 || Le16(e + 6) != 0;
  }
  return false;
}

// Whether the bytes start like a gzip, bzip2, xz or lzma stream.
bool CompressedByHead(IByteSource& src) {
  unsigned char h[6] = {};
  if (!ReadExact(src, 0, h, sizeof(h))) return false;
  return (h[0] == 0x1F && h[1] == 0x8B) || std::memcmp(h, "BZh", 3) == 0 ||
         std::memcmp(h, "\xFD" "7zXZ\0", 6) == 0 || (h[0] == 0x5D && h[1] == 0 && h[2] == 0);
}

// Objects up to this size are looked at whole before libarchive is asked.
constexpr int64_t kTextCheckBytes = 256 * 1024;

// Whether no reader of ours can take the bytes, told without libarchive:
// they are 7-bit text (tab to carriage return, blank to tilde), and none of
// the kinds whose marks are text starts them. Every other mark libarchive
// bids on holds a NUL, a control or an 8-bit byte: the signatures of zip
// (and its end record), 7z, rar, cab, xz and gzip, the level byte of an lha
// header, the descriptor types of iso9660, the dictionary size of lzma, the
// binary cpio magic and the NUL-terminated names of the text cpio formats.
// What is left: ar ("!<arch>"), bzip2 ("BZh", its block mark is text),
// split-zip marks ("PK00"), and tar, whose header can be written without a
// NUL: a text of 512 bytes or more whose checksum field reads as a number
// (octal digits after any blanks, whatever follows them) goes to libarchive.
bool PlainTextNoReaderTakes(IByteSource& src, int64_t size) {
  if (size > kTextCheckBytes) return false;
  std::string bytes(static_cast<size_t>(size), '\0');
  if (!ReadExact(src, 0, bytes.data(), bytes.size())) return false;
  for (unsigned char c : bytes) {
    if (c > 0x7E || (c < 0x20 && (c < 0x09 || c > 0x0D))) return false;
  }
  for (const char* mark : {"!<", "BZh", "PK", "0707"}) {
    if (bytes.starts_with(mark)) return false;
  }
  constexpr size_t kTarBlock = 512, kTarChecksumAt = 148, kTarChecksumSize = 8;
  if (bytes.size() >= kTarBlock) {
    const std::string_view field(bytes.data() + kTarChecksumAt, kTarChecksumSize);
    const size_t first = field.find_first_not_of(" \t");
    if (first != std::string_view::npos && field[first] >= '0' && field[first] <= '7') return false;
  }
  return true;
}

uint32_t PacketOfFormat(int format) {
  switch (format & ARCHIVE_FORMAT_BASE_MASK) {
    case ARCHIVE_FORMAT_ZIP: return kPacketZip;
    case ARCHIVE_FORMAT_7ZIP: return kPacket7z;
    case ARCHIVE_FORMAT_RAR:
    case ARCHIVE_FORMAT_RAR_V5: return kPacketRar;
    case ARCHIVE_FORMAT_TAR: return kPacketTar;
    case ARCHIVE_FORMAT_CAB: return kPacketCab;
    case ARCHIVE_FORMAT_LHA: return kPacketLha;
    case ARCHIVE_FORMAT_ISO9660: return kPacketIso9660;
    case ARCHIVE_FORMAT_CPIO: return kPacketCpio;
    case ARCHIVE_FORMAT_AR: return kPacketAr;
    case ARCHIVE_FORMAT_RAW: return kPacketCompressed;
    default: return kPacketPlain;
  }
}

bool Mentions(const char* text, const char* word) { return text && strcasestr(text, word) != nullptr; }

// The framework error of a libarchive failure on a recognised archive.
uint32_t ErrorOf(archive* a, uint32_t otherwise) {
  const char* text = archive_error_string(a);
  if (Mentions(text, "encrypt") || Mentions(text, "passphrase") || Mentions(text, "password")) return kFmEncrypted;
  if (Mentions(text, "unsupported") || Mentions(text, "not supported")) return kFmNotImplemented;
  return otherwise;
}

// One libarchive reader over a source.
class Reader {
 public:
  Reader(IByteSource& src, bool raw, ScanBudget* budget) : m_src(src), m_budget(budget), m_buffer(kReadBlock) {
    m_a = archive_read_new();
    if (!m_a) return;
    archive_read_support_filter_gzip(m_a);
    archive_read_support_filter_bzip2(m_a);
    archive_read_support_filter_xz(m_a);
    archive_read_support_filter_lzma(m_a);
    if (raw) {
      archive_read_support_format_raw(m_a);
    } else {
      archive_read_support_format_zip(m_a);
      archive_read_support_format_7zip(m_a);
      archive_read_support_format_rar(m_a);
      archive_read_support_format_rar5(m_a);
      archive_read_support_format_tar(m_a);
      archive_read_support_format_cab(m_a);
      archive_read_support_format_lha(m_a);
      archive_read_support_format_iso9660(m_a);
      archive_read_support_format_cpio(m_a);
      archive_read_support_format_ar(m_a);
    }
    archive_read_set_callback_data(m_a, this);
    archive_read_set_read_callback(m_a, &Reader::ReadCb);
    archive_read_set_seek_callback(m_a, &Reader::SeekCb);
    archive_read_set_skip_callback(m_a, &Reader::SkipCb);
    m_size = src.Size();
  }
  ~Reader() {
    if (m_a) archive_read_free(m_a);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  archive* a() const { return m_a; }
  bool Open() {
    if (!m_a || m_size < 0) return false;
    const int r = archive_read_open1(m_a);
    Rethrow();
    return r == ARCHIVE_OK || r == ARCHIVE_WARN;
  }
  int NextHeader(archive_entry** entry) {
    const int r = archive_read_next_header(m_a, entry);
    Rethrow();
    return r;
  }
  la_ssize_t ReadData(void* buf, size_t n) {
    const la_ssize_t r = archive_read_data(m_a, buf, n);
    Rethrow();
    return r;
  }
  int64_t RawBytes() const { return m_pos; }

 private:
  void Rethrow() {
    if (m_exception) {
      std::exception_ptr e = m_exception;
      m_exception = nullptr;
      std::rethrow_exception(e);
    }
  }

  static la_ssize_t ReadCb(archive* a, void* self, const void** out) {
    auto* r = static_cast<Reader*>(self);
    try {
      if (r->m_budget && r->m_sincePoll >= kStopPollBytes) {
        r->m_sincePoll = 0;
        if (!r->m_budget->KeepGoing()) {
          archive_set_error(a, ECANCELED, "stopped");
          return -1;
        }
      }
      size_t got = 0;
      if (!r->m_src.ReadAt(static_cast<uint64_t>(r->m_pos), r->m_buffer.data(), r->m_buffer.size(), &got)) {
        archive_set_error(a, EIO, "read failed");
        return -1;
      }
      r->m_pos += static_cast<int64_t>(got);
      r->m_sincePoll += got;
      *out = r->m_buffer.data();
      return static_cast<la_ssize_t>(got);
    } catch (...) {
      r->m_exception = std::current_exception();
      archive_set_error(a, EIO, "read failed");
      return -1;
    }
  }
  static la_int64_t SeekCb(archive*, void* self, la_int64_t offset, int whence) {
    auto* r = static_cast<Reader*>(self);
    int64_t to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? r->m_pos + offset : r->m_size + offset;
    if (to < 0) return ARCHIVE_FATAL;
    r->m_pos = std::min(to, r->m_size);
    return r->m_pos;
  }
  static la_int64_t SkipCb(archive*, void* self, la_int64_t request) {
    auto* r = static_cast<Reader*>(self);
    if (request <= 0) return 0;
    const int64_t step = std::min<int64_t>(request, r->m_size - r->m_pos);
    r->m_pos += step;
    return step;
  }

  IByteSource& m_src;
  ScanBudget* m_budget;
  std::vector<char> m_buffer;
  archive* m_a = nullptr;
  int64_t m_size = -1;
  int64_t m_pos = 0;
  uint64_t m_sincePoll = 0;
  std::exception_ptr m_exception;
};

class ArchiveObject : public Object {
 public:
  ArchiveObject(std::shared_ptr<IByteSource> bytes, const std::string& name, const ArchiveProbe& probe,
                uint32_t depth, ScanBudget& budget, std::optional<MailAttributes> mail)
      : Object(std::move(bytes), name, probe.packetType, depth, budget), m_raw(probe.raw) {
    m_mail = std::move(mail);
  }

  bool FirstMember(MemberRecord* record) override {
    EndMembers();
    m_reader = std::make_unique<Reader>(*m_bytes, m_raw, &m_budget);
    if (!m_reader->Open()) {
      const uint32_t error = ErrorOf(m_reader->a(), kFmCorrupted);
      m_reader.reset();
      Fail(error);
      return false;
    }
    return Advance(record);
  }

  bool NextMember(MemberRecord* record) override {
    if (!m_reader) {
      Fail(kFmInvalidHandle);
      return false;
    }
    return Advance(record);
  }

  void EndMembers() override {
    m_reader.reset();
    m_data.reset();
    m_current = false;
  }

 protected:
  bool CurrentMember(MemberBytes* out) override {
    if (!m_current) {
      Fail(kFmNotFound);
      return false;
    }
    out->record = m_record;
    out->bytes = m_data ? std::shared_ptr<IByteSource>(m_data) : std::make_shared<MemorySource>(std::string());
    return true;
  }

 private:
  bool Advance(MemberRecord* record) {
    m_current = false;
    m_data.reset();
    // A stopped budget ends every listing: the rest of a cut member would
    // still have to be decompressed to reach the next one.
    if (m_budget.Stopped() != BudgetStop::kNone || !m_budget.KeepGoing()) {
      EndMembers();
      Fail(kFmNoMoreFiles);
      return false;
    }
    archive_entry* entry = nullptr;
    const int r = m_reader->NextHeader(&entry);
    if (r == ARCHIVE_EOF) {
      EndMembers();
      Fail(kFmNoMoreFiles);
      return false;
    }
    if (r < ARCHIVE_WARN) {
      const uint32_t error = ErrorOf(m_reader->a(), kFmCorrupted);
      EndMembers();
      Fail(error == kFmNotImplemented ? kFmCorrupted : error);
      return false;
    }
    if (!m_budget.CountMember()) {
      EndMembers();
      Fail(kFmNoMoreFiles);
      return false;
    }
    m_record = MemberRecord();
    const char* path = archive_entry_pathname(entry);
    if (!path) path = archive_entry_pathname_utf8(entry);
    m_record.name = CleanName(path ? path : "");
    m_record.directory = archive_entry_filetype(entry) == AE_IFDIR;
    if (!m_record.directory) Produce(entry);
    m_current = true;
    *record = m_record;
    return true;
  }

  void Produce(archive_entry* entry) {
    if (archive_entry_is_data_encrypted(entry)) {
      m_record.error = kFmEncrypted;  // nothing is produced: the size stays 0
      return;
    }
    const int64_t rawBefore = m_reader->RawBytes();
    auto data = std::make_shared<ProducedBytes>(m_budget.Limits().workDirectory);
    std::vector<char> buf(kReadBlock);
    while (true) {
      const la_ssize_t n = m_reader->ReadData(buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) {
        m_record.error = ErrorOf(m_reader->a(), kFmMemberCorrupted);
        break;
      }
      if (!detail::Produce(m_budget, *data, buf.data(), static_cast<size_t>(n), &m_record)) break;
    }
    const int64_t packed = m_reader->RawBytes() - rawBefore;
    m_record.packedSize = packed > 0 ? packed : -1;  // seeks make it unknown
    m_data = std::move(data);
  }

  bool m_raw;
  std::unique_ptr<Reader> m_reader;
  std::shared_ptr<ProducedBytes> m_data;
  MemberRecord m_record;
  bool m_current = false;
};

}  // namespace

ArchiveProbe ProbeArchive(IByteSource& bytes) {
  ArchiveProbe probe;
  const int64_t size = bytes.Size();
  if (size <= 0) return probe;
  // Most parts of a mail are such texts: two libarchive readers each spared.
  if (PlainTextNoReaderTakes(bytes, size)) return probe;
  if (uint32_t part = MultivolumeByHead(bytes, size)) {
    probe.packetType = part;
    probe.error = kFmMultivolume;
    return probe;
  }
  // A later part of a split zip starts amid compressed data: only its end
  // record tells.
  auto laterZipPart = [&] {
    if (!ZipEndOnLaterDisk(bytes, size)) return false;
    probe = ArchiveProbe();
    probe.packetType = kPacketZip;
    probe.error = kFmMultivolume;
    return true;
  };
  for (bool raw : {false, true}) {
    Reader reader(bytes, raw, nullptr);
    if (!reader.Open()) {
      // libarchive forgets the filter it found when the stream breaks at once.
      if (raw && CompressedByHead(bytes)) {
        probe.packetType = kPacketCompressed;
        probe.error = kFmCorrupted;
        return probe;
      }
      continue;
    }
    archive_entry* entry = nullptr;
    const int r = reader.NextHeader(&entry);
    const uint32_t packet = PacketOfFormat(archive_format(reader.a()));
    if (raw) {
      // Raw takes anything: only a real compression filter makes a container.
      if (r >= ARCHIVE_WARN && archive_filter_count(reader.a()) > 1) {
        probe.packetType = kPacketCompressed;
        probe.raw = true;
      }
      break;
    }
    if (packet == kPacketPlain) continue;
    if (packet == kPacketZip && laterZipPart()) return probe;
    probe.packetType = packet;
    if (r < ARCHIVE_WARN && r != ARCHIVE_EOF) {
      probe.error = ErrorOf(reader.a(), kFmCorrupted);
      if (probe.error == kFmNotImplemented) probe.error = kFmCorrupted;
      probe.extended = static_cast<uint32_t>(archive_errno(reader.a()));
    }
    return probe;
  }
  if (probe.packetType == kPacketPlain) laterZipPart();
  return probe;
}

std::unique_ptr<Object> MakeArchiveObject(std::shared_ptr<IByteSource> bytes, const std::string& name,
                                          const ArchiveProbe& probe, uint32_t depth, ScanBudget& budget,
                                          std::optional<MailAttributes> mail) {
  return std::make_unique<ArchiveObject>(std::move(bytes), name, probe, depth, budget, std::move(mail));
}

}  // namespace velmoran::containers::detail
