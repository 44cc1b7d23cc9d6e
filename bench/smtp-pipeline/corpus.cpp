#include "bench/smtp-pipeline/corpus.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "tests/support/archive_fixtures.h"

namespace velmoran::pipeline {

namespace {

using containers::test::Base64;
using containers::test::Entry;
using Kind = StampSlot::Kind;

const std::filesystem::path kTestfiles = containers::test::kTestfiles;

std::string TestFile(const char* name) { return containers::test::ReadFile(kTestfiles / name); }

// What a text part or an attachment holds in a slot until it is stamped:
// "ref " and the serial's ten digits.
constexpr size_t kDigits = 10;
const std::string kSlot = "ref " + std::string(kDigits, '0');

std::string Digits(uint64_t serial) {
  std::string d(kDigits, '0');
  for (size_t i = kDigits; i-- > 0; serial /= 10) d[i] = static_cast<char>('0' + serial % 10);
  return d;
}

std::string Le(uint32_t v, size_t bytes) {
  std::string s;
  for (size_t i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

uint32_t Crc32(const std::string& bytes, size_t from = 0, size_t n = std::string::npos) {
  n = std::min(n, bytes.size() - from);
  return static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + from), static_cast<uInt>(n)));
}

// What a slot holds for a serial's digits.
std::string SlotValue(const StampSlot& slot, const std::string& digits) {
  switch (slot.kind) {
    case Kind::kDigits: return digits;
    case Kind::kCrc32: {
      const uLong d = ::crc32(0, reinterpret_cast<const Bytef*>(digits.data()), kDigits);
      return Le(static_cast<uint32_t>(::crc32_combine(::crc32_combine(slot.before, d, kDigits), slot.after,
                                                      static_cast<z_off_t>(slot.afterBytes))),
                4);
    }
    case Kind::kSum16: {
      uint32_t sum = slot.sum;
      for (unsigned char c : digits) sum += c;
      return Le(sum & 0xffff, 2);
    }
  }
  return {};
}

// An attachment's bytes with its slots (offsets into them), each holding
// what it holds for serial 0.
struct File {
  std::string bytes;
  std::vector<StampSlot> slots;
  // A slot for the digits of a `kSlot` whose digits are at `offset`.
  void Digits(size_t offset) {
    StampSlot s;
    s.offset = offset;
    slots.push_back(s);
  }
};

// Base64 of one group of up to 3 bytes, padded, into `out`.
void EncodeGroup(const char* bytes, size_t n, char* out) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto b = [&](size_t i) { return i < n ? static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) : 0u; };
  const uint32_t v = b(0) << 16 | b(1) << 8 | b(2);
  for (size_t i = 0; i < 4; ++i) out[i] = i <= n ? kAlphabet[(v >> (18 - 6 * i)) & 63] : '=';
}

// Base64() writes 76 characters (19 groups of 3 bytes) and CR LF per line.
constexpr size_t kGroupsPerLine = 19, kLineChars = 78;

// Words for texts that differ from mail to mail but repeat from run to run.
std::string Prose(std::mt19937_64& random, size_t bytes) {
  static const char* const kWords[] = {"quarterly", "report", "the",     "meeting",  "agenda",  "of",   "invoice",
                                       "shipment",  "please", "review",  "attached", "figures", "and",  "budget",
                                       "team",      "update", "project", "schedule", "for",     "next", "week"};
  std::string text;
  size_t line = 0;
  while (text.size() < bytes) {
    const char* w = kWords[random() % std::size(kWords)];
    text += w;
    line += std::char_traits<char>::length(w) + 1;
    if (line > 66) {
      text += ".\r\n";
      line = 0;
    } else {
      text += ' ';
    }
  }
  return text + "\r\n";
}

// A text part's text: a slot on its first line, then prose.
std::string Text(std::mt19937_64& random, size_t bytes) { return kSlot + "\r\n" + Prose(random, bytes); }

std::string Noise(std::mt19937_64& random, size_t bytes) {
  std::string s(bytes, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

// A multipart/mixed entity: a text part, then `part` (headers and body).
std::string Mixed(const std::string& text, const std::string& part) {
  return "Content-Type: multipart/mixed; boundary=\"=pipeline=\"\r\n\r\n--=pipeline=\r\n"
         "Content-Type: text/plain; charset=us-ascii\r\n\r\n" +
         text + "--=pipeline=\r\n" + part + "--=pipeline=--\r\n";
}

std::string Attachment(const std::string& name, const std::string& type, const std::string& bytes) {
  return "Content-Type: " + type + "; name=\"" + name +
         "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"" + name +
         "\"\r\n\r\n" + Base64(bytes);
}

// A corpus mail of `entity` whose text parts hold slots and whose base64
// attachments are `files`, in that order.
CorpusMail Mail(std::string label, std::string entity, const std::vector<const File*>& files,
                std::string virusLine = {}) {
  CorpusMail m{std::move(label), std::move(entity), std::move(virusLine), {}};
  // Base64 text holds no blank, so each kSlot in the entity is in a text part.
  for (size_t at = m.entity.find(kSlot); at != std::string::npos; at = m.entity.find(kSlot, at + 1)) {
    StampSlot s;
    s.at = at + 4;
    m.slots.push_back(s);
  }
  size_t from = 0;
  for (const File* f : files) {
    const size_t at = m.entity.find(Base64(f->bytes), from);
    if (at == std::string::npos) continue;  // CheckStamps finds the file unstamped
    from = at;
    for (StampSlot s : f->slots) {
      const size_t width = s.kind == Kind::kDigits ? kDigits : s.kind == Kind::kCrc32 ? 4 : 2;
      const size_t first = s.offset / 3 * 3;
      const size_t end = std::min(f->bytes.size(), (s.offset + width + 2) / 3 * 3);
      s.at = at;
      s.groups = f->bytes.substr(first, end - first);
      m.slots.push_back(std::move(s));
    }
  }
  return m;
}

// A zip of deflated members, each holding a slot: the member's bytes up to
// the end of its slot in a stored deflate block, the rest deflated behind
// it, so that the slot's digits lie in the zip as they are. Its CRC-32, in
// the local header and in the central directory, is a slot too.
File ZipFile(const std::vector<Entry>& members) {
  File f;
  std::string central;
  auto u16 = [](std::string& s, uint32_t v) { s += Le(v, 2); };
  auto u32 = [](std::string& s, uint32_t v) { s += Le(v, 4); };
  std::vector<StampSlot> crcs;  // the central directory's, its offsets into `central`
  for (const Entry& m : members) {
    const size_t slot = m.bytes.find(kSlot) + 4, split = slot + kDigits;
    std::string data = std::string(1, '\0') + Le(static_cast<uint32_t>(split), 2) +
                       Le(~static_cast<uint32_t>(split) & 0xffff, 2) + m.bytes.substr(0, split);
    {
      z_stream z{};
      deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      std::string out(deflateBound(&z, static_cast<uLong>(m.bytes.size() - split)), '\0');
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(m.bytes.data() + split));
      z.avail_in = static_cast<uInt>(m.bytes.size() - split);
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, Z_FINISH);
      out.resize(z.total_out);
      deflateEnd(&z);
      data += out;
    }
    StampSlot crc;
    crc.kind = Kind::kCrc32;
    crc.before = Crc32(m.bytes, 0, slot);
    crc.after = Crc32(m.bytes, split);
    crc.afterBytes = m.bytes.size() - split;
    auto header = [&](std::string& s) {
      u16(s, 20);                      // version needed: deflate
      u16(s, 0);                       // flags
      u16(s, 8);                       // deflated
      u16(s, 12 << 11);                // 12:00:00
      u16(s, 46 << 9 | 12 << 5 | 15);  // 2026-12-15
      crc.offset = s.size();
      u32(s, Crc32(m.bytes));
      u32(s, static_cast<uint32_t>(data.size()));
      u32(s, static_cast<uint32_t>(m.bytes.size()));
      u16(s, static_cast<uint32_t>(m.name.size()));
      u16(s, 0);  // extra
    };
    const size_t local = f.bytes.size();
    u32(f.bytes, 0x04034b50);
    header(f.bytes);
    f.slots.push_back(crc);
    f.bytes += m.name;
    f.Digits(f.bytes.size() + 5 + slot);  // behind the stored block's header
    f.bytes += data;
    u32(central, 0x02014b50);
    u16(central, 3 << 8 | 20);  // made on Unix
    header(central);
    crcs.push_back(crc);
    u16(central, 0);  // comment
    u16(central, 0);  // disk
    u16(central, 0);  // internal attributes
    u32(central, 0100644u << 16);
    u32(central, static_cast<uint32_t>(local));
    central += m.name;
  }
  const size_t start = f.bytes.size();
  for (StampSlot& c : crcs) {
    c.offset += start;
    f.slots.push_back(c);
  }
  f.bytes += central;
  u32(f.bytes, 0x06054b50);
  u16(f.bytes, 0);
  u16(f.bytes, 0);
  u16(f.bytes, static_cast<uint32_t>(members.size()));
  u16(f.bytes, static_cast<uint32_t>(members.size()));
  u32(f.bytes, static_cast<uint32_t>(central.size()));
  u32(f.bytes, static_cast<uint32_t>(start));
  u16(f.bytes, 0);  // comment
  return f;
}

// A line from the middle of the file's base64 form.
std::string MiddleLine(const std::string& bytes) {
  const std::string b = Base64(bytes);
  size_t at = b.find("\r\n", b.size() / 2);
  size_t start = b.rfind("\r\n", at == std::string::npos ? b.size() : at - 1);
  start = start == std::string::npos ? 0 : start + 2;
  return b.substr(start, (at == std::string::npos ? b.size() : at) - start);
}

// TNEF (little-endian): its signature and key, the version and code page,
// then one attached file (rendering data, title, data), each attribute with
// the 16-bit sum of its data bytes. `bytes` holds a slot; so does the sum
// of the data attribute.
File Tnef(const std::string& name, const std::string& bytes) {
  File f;
  std::string& t = f.bytes;
  auto u16 = [&t](uint32_t v) { t += Le(v, 2); };
  auto u32 = [&t](uint32_t v) { t += Le(v, 4); };
  auto attribute = [&](uint8_t level, uint32_t id, const std::string& data) {
    t += static_cast<char>(level);
    u32(id);
    u32(static_cast<uint32_t>(data.size()));
    const size_t at = t.size();
    t += data;
    uint32_t sum = 0;
    for (unsigned char c : data) sum += c;
    const size_t slot = data.find(kSlot);
    if (slot != std::string::npos) {
      f.Digits(at + slot + 4);
      StampSlot s;
      s.kind = Kind::kSum16;
      s.offset = t.size();
      s.sum = sum - kDigits * '0';
      f.slots.push_back(s);
    }
    u16(sum & 0xffff);
  };
  u32(0x223E9F78);
  u16(1);
  attribute(1, 0x00089006, Le(0x00010000, 4));                                                      // version
  attribute(1, 0x00069007, Le(1252, 4) + Le(0, 4));                                                 // OEM code page
  attribute(2, 0x00069002, std::string("\x01\x00", 2) + Le(0xffffffff, 4) + std::string(8, '\0'));  // file
  attribute(2, 0x00018010, name + '\0');                                                            // title
  attribute(2, 0x0006800F, bytes);                                                                  // data
  return f;
}

// A file's bytes after a few bytes of its kind: a slot, then noise.
std::string Stuffed(std::mt19937_64& random, const std::string& magic, size_t bytes) {
  return magic + kSlot + Noise(random, bytes);
}

File Docx(std::mt19937_64& random, size_t bytes) {
  const std::string xml = "<?xml version=\"1.0\"?><!-- " + kSlot + " -->";
  const std::string types =
      xml +
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/><Default Extension=\"png\" "
      "ContentType=\"image/png\"/><Override PartName=\"/word/document.xml\" ContentType=\"application/"
      "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>";
  const std::string rels =
      xml +
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
      "relationships\"><Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
      "relationships/officeDocument\" Target=\"word/document.xml\"/></Relationships>";
  const std::string document =
      "<?xml version=\"1.0\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/"
      "wordprocessingml/2006/main\"><w:body><w:p><w:r><w:t>" +
      Text(random, 20000) + "</w:t></w:r></w:p></w:body></w:document>";
  return ZipFile({{"[Content_Types].xml", types},
                  {"_rels/.rels", rels},
                  {"word/document.xml", document},
                  {"word/media/image1.png", Stuffed(random, "\x89PNG\r\n\x1a\n", bytes)}});
}

File Pdf(std::mt19937_64& random, size_t bytes) {
  const std::string stream = Stuffed(random, "", bytes);
  File f;
  f.bytes = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n3 0 obj\n<< /Length " +
            std::to_string(stream.size()) + " /Filter /FlateDecode >>\nstream\n";
  f.Digits(f.bytes.size() + 4);
  f.bytes += stream + "\nendstream\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
  return f;
}

Corpus Clean(std::mt19937_64& random) {
  Corpus c{"clean", {}};
  for (int i = 0; i < 8; ++i) {
    const std::string text = Text(random, 5 * 1024 - 400);
    c.mails.push_back(Mail("text 5 KB", "Content-Type: text/plain; charset=us-ascii\r\n\r\n" + text, {}));
    const std::string alternative = Text(random, 2 * 1024);
    std::string html = "<html><body><p>";
    for (char ch : Text(random, 2 * 1024)) {
      if (ch != '\r') html += ch == '\n' ? std::string("<br>\r\n") : std::string(1, ch);
    }
    html += "</p></body></html>\r\n";
    c.mails.push_back(Mail("HTML with text 5 KB",
                           "Content-Type: multipart/alternative; boundary=\"=alt=\"\r\n\r\n--=alt=\r\n"
                           "Content-Type: text/plain; charset=us-ascii\r\n\r\n" +
                               alternative + "--=alt=\r\nContent-Type: text/html; charset=us-ascii\r\n\r\n" + html +
                               "--=alt=--\r\n",
                           {}));
  }
  return c;
}

Corpus Attachments(std::mt19937_64& random) {
  Corpus c{"attachments", {}};
  for (size_t kib : {100, 400, 1024, 2048}) {
    const size_t bytes = kib * 1024;
    const std::string size = kib < 1024 ? std::to_string(kib) + " KB" : std::to_string(kib / 1024) + " MB";
    const std::string text = Text(random, 600);
    const File pdf = Pdf(random, bytes);
    c.mails.push_back(
        Mail("PDF-like " + size, Mixed(text, Attachment("report.pdf", "application/pdf", pdf.bytes)), {&pdf}));
    const File zip =
        ZipFile({{"figures.txt", Text(random, bytes / 4)}, {"figures.bin", Stuffed(random, "", bytes * 3 / 4)}});
    c.mails.push_back(
        Mail("zip " + size, Mixed(text, Attachment("figures.zip", "application/zip", zip.bytes)), {&zip}));
    const File docx = Docx(random, bytes);
    c.mails.push_back(Mail("docx " + size,
                           Mixed(text, Attachment("minutes.docx",
                                                  "application/vnd.openxmlformats-officedocument.wordprocessingml."
                                                  "document",
                                                  docx.bytes)),
                           {&docx}));
    const File tnef = Tnef("budget.xls", Stuffed(random, "", bytes));
    c.mails.push_back(Mail("TNEF winmail.dat " + size,
                           Mixed(text, Attachment("winmail.dat", "application/ms-tnef", tnef.bytes)), {&tnef}));
  }
  return c;
}

// The samples stay as they are (the test signatures match them whole); the
// text parts carry the serial.
Corpus Infected(std::mt19937_64& random) {
  Corpus c{"infected", {}};
  const std::string text = Text(random, 600);
  const std::string exe = TestFile("clam.exe"), zip = TestFile("clam.zip"), tnef = TestFile("clam.tnef");
  c.mails.push_back(
      Mail("clam.exe", Mixed(text, Attachment("clam.exe", "application/octet-stream", exe)), {}, MiddleLine(exe)));
  c.mails.push_back(
      Mail("clam.exe zipped", Mixed(text, Attachment("clam.zip", "application/zip", zip)), {}, MiddleLine(zip)));
  const std::string inner =
      "From: a@outside.test\r\nTo: b@outside.test\r\nSubject: forwarded\r\nMIME-Version: 1.0\r\n" +
      Mixed(text, Attachment("clam.exe", "application/octet-stream", exe));
  c.mails.push_back(Mail("clam.exe in an attached mail",
                         Mixed(text,
                               "Content-Type: message/rfc822; name=\"forwarded.eml\"\r\nContent-Disposition: "
                               "attachment; filename=\"forwarded.eml\"\r\n\r\n" +
                                   inner),
                         {}, MiddleLine(exe)));
  c.mails.push_back(Mail("clam.tnef as winmail.dat",
                         Mixed(text, Attachment("winmail.dat", "application/ms-tnef", tnef)), {}, MiddleLine(tnef)));
  return c;
}

// Whether every attribute of a TNEF file adds up to its 16-bit sum.
bool TnefSumsHold(const std::string& t) {
  size_t at = 6;
  while (at + 9 <= t.size()) {
    uint32_t length = 0;
    for (size_t i = 0; i < 4; ++i)
      length |= static_cast<uint32_t>(static_cast<unsigned char>(t[at + 5 + i])) << (8 * i);
    at += 9;
    if (length > t.size() - at || t.size() - at - length < 2) return false;
    uint32_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum += static_cast<unsigned char>(t[at + i]);
    at += length;
    if ((sum & 0xffff) !=
        (static_cast<unsigned char>(t[at]) | static_cast<uint32_t>(static_cast<unsigned char>(t[at + 1])) << 8))
      return false;
    at += 2;
  }
  return at == t.size();
}

// Whether a PDF-like file's stream is as long as it says.
bool PdfLengthHolds(const std::string& p) {
  const size_t length = p.find("/Length "), stream = p.find("\nstream\n"), end = p.find("\nendstream");
  return length != std::string::npos && stream != std::string::npos && end != std::string::npos &&
         std::strtoull(p.c_str() + length + 8, nullptr, 10) == end - stream - 8;
}

// Whether `bytes` are an infected sample of `mail`, which stays as it is.
bool IsSample(const CorpusMail& mail, const std::string& bytes) {
  static const std::string samples[] = {TestFile("clam.exe"), TestFile("clam.zip"), TestFile("clam.tnef")};
  return mail.infected() && std::find(std::begin(samples), std::end(samples), bytes) != std::end(samples);
}

// Whether `text` is a part's header block, as the walk gives it: field and
// continuation lines alone.
bool HeaderBlock(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;
    const std::string line = text.substr(at, end - at);
    const size_t colon = line.find(':');
    if (line.empty() || line == "\r") return end + 1 == text.size();
    if (line[0] != ' ' && line[0] != '\t' && (colon == std::string::npos || line.find(' ') < colon)) return false;
    at = end + 1;
  }
  return !text.empty();
}

// Writes the slots of `mail` for `serial` into `out`, where the entity
// begins at `base`.
void Fill(const CorpusMail& mail, uint64_t serial, std::string& out, size_t base) {
  const std::string digits = Digits(serial);
  for (const StampSlot& s : mail.slots) {
    if (s.offset == SIZE_MAX) {
      out.replace(base + s.at, kDigits, digits);
      continue;
    }
    const size_t first = s.offset / 3 * 3;
    std::string groups = s.groups;
    const std::string value = SlotValue(s, digits);
    groups.replace(s.offset - first, value.size(), value);
    for (size_t i = 0; i < groups.size(); i += 3) {
      const size_t group = (first + i) / 3;
      EncodeGroup(groups.data() + i, std::min<size_t>(3, groups.size() - i),
                  &out[base + s.at + group / kGroupsPerLine * kLineChars + group % kGroupsPerLine * 4]);
    }
  }
}

}  // namespace

std::string CorpusMail::Body(uint64_t serial) const {
  std::string e = entity;
  Fill(*this, serial, e, 0);
  return BodyOf(e);
}

std::vector<Corpus> MakeCorpora() {
  if (!std::filesystem::exists(kTestfiles / "clam.tnef")) return {};
  std::mt19937_64 random(42);
  return {Clean(random), Attachments(random), Infected(random)};
}

CorpusMail SizedMail(size_t bytes) {
  std::mt19937_64 random(bytes);
  const std::string text = Text(random, 600);
  // Base64 takes 4 characters for 3 bytes and a line end for every 76.
  const size_t raw = bytes > 2000 ? (bytes - 1000) * 57 / 78 : 500;
  const File pdf = Pdf(random, raw);
  return Mail("text and a PDF-like attachment", Mixed(text, Attachment("report.pdf", "application/pdf", pdf.bytes)),
              {&pdf});
}

CorpusMail ZipMail(size_t members) {
  std::mt19937_64 random(members);
  const std::string text = Text(random, 600);
  std::vector<Entry> entries;
  for (size_t i = 0; i < members; ++i) entries.push_back({"notes" + std::to_string(i) + ".txt", Text(random, 4096)});
  const File zip = ZipFile(entries);
  return Mail("zip of " + std::to_string(members) + (members == 1 ? " member" : " members"),
              Mixed(text, Attachment("notes.zip", "application/zip", zip.bytes)), {&zip});
}

bool CheckStamps(const CorpusMail& mail, std::string& why) {
  const uint64_t serials[] = {1, 9876543210};
  std::string stamped[2];
  containers::test::Walked walked[2];
  for (int i = 0; i < 2; ++i) {
    stamped[i] = Stamped(mail, serials[i], 0);
    containers::ScanBudget budget;
    uint32_t error = 0;
    walked[i] = containers::test::WalkBytes(stamped[i], budget, &error);
    const auto& w = walked[i];
    if (error != containers::kFmOk || !w.memberErrors.empty()) {
      why = "a part or member does not open (error " +
            std::to_string(error != containers::kFmOk ? error : w.memberErrors.front()) + ")";
      return false;
    }
    for (uint32_t e : w.endErrors) {
      if (e != containers::kFmOk && e != containers::kFmNoMoreFiles) {
        why = "a listing ended with error " + std::to_string(e);
        return false;
      }
    }
    if (stamped[i].find(kSlot) != std::string::npos) {
      why = "a text part is not stamped";
      return false;
    }
    for (size_t k = 0; k < w.contents.size(); ++k) {
      const std::string& c = w.contents[k];
      if (c.find(kSlot) != std::string::npos) {
        why = w.names[k] + " is not stamped";
        return false;
      }
      if (IsSample(mail, c)) continue;
      if ((c.rfind("\x78\x9f\x3e\x22", 0) == 0 && !TnefSumsHold(c)) ||
          (c.rfind("%PDF-", 0) == 0 && !PdfLengthHolds(c))) {
        why = w.names[k] + " does not add up";
        return false;
      }
    }
  }
  const std::string bodies[] = {mail.Body(serials[0]), mail.Body(serials[1])};
  if (bodies[0].size() != bodies[1].size() || bodies[0] == bodies[1] || walked[0].names != walked[1].names ||
      walked[0].contents.size() != walked[1].contents.size()) {
    why = "two serials give mails of other sizes or shapes, or the same body";
    return false;
  }
  for (size_t k = 0; k < walked[0].contents.size(); ++k) {
    const std::string& c = walked[0].contents[k];
    if (c == walked[1].contents[k] && !IsSample(mail, c) && !HeaderBlock(c)) {
      why = walked[0].names[k] + " is the same bytes for two serials";
      return false;
    }
  }
  return true;
}

std::string SubjectOf(uint64_t serial) { return "pipeline " + std::to_string(serial); }

std::string Stamped(const CorpusMail& mail, uint64_t serial, int64_t submittedNs) {
  const std::string n = std::to_string(serial);
  std::string out = std::string("From: ") + kSender + "\r\nTo: " + kRecipient + "\r\nSubject: " + SubjectOf(serial) +
                    "\r\nMessage-ID: <" + n + ".pipeline@outside.test>\r\nDate: Tue, 15 Dec 2026 12:00:00 +0000\r\n" +
                    "X-Bench-Serial: " + n + "\r\nX-Bench-Submitted: " + std::to_string(submittedNs) +
                    "\r\nMIME-Version: 1.0\r\n";
  const size_t base = out.size();
  out.reserve(base + mail.entity.size());
  out += mail.entity;
  Fill(mail, serial, out, base);
  return out;
}

bool ReadStamp(const std::string& mail, uint64_t& serial, int64_t& submittedNs) {
  // The header block ends at the first empty line, with either line end.
  const size_t end = std::min(mail.find("\n\r\n"), mail.find("\n\n"));
  const size_t s = mail.find("\nX-Bench-Serial: ");
  const size_t t = mail.find("\nX-Bench-Submitted: ");
  if (s == std::string::npos || t == std::string::npos || s > end || t > end) return false;
  serial = std::strtoull(mail.c_str() + s + 17, nullptr, 10);
  submittedNs = std::strtoll(mail.c_str() + t + 20, nullptr, 10);
  return true;
}

std::string BodyOf(const std::string& mail) {
  const size_t end = mail.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : mail.substr(end + 4);
}

}  // namespace velmoran::pipeline
