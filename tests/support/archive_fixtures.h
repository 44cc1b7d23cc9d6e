#pragma once
// Archive fixtures for tests of containers: archives written in memory with
// libarchive, mails with attachments, outside archivers run in a temporary
// folder, and a walker that opens every member the way the scan server does.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "mime/codec.h"
#include "mime/limits.h"
#include "platform/process/process.h"
#include "standins/scanfw/containers/containers.h"

namespace velmoran::containers::test {

inline const char* const kTestfiles = "/usr/share/clamav-testfiles";

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct Entry {
  std::string name;
  std::string bytes;
};

// Opens `a` for writing into `out`, its last block as short as it comes.
inline void WriteInto(archive* a, std::string& out) {
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open2(
      a, &out, nullptr,
      [](archive*, void* self, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(self)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr, nullptr);
}

// An archive of `format` ("zip", "7zip", "ustar", "pax", "cpio", "ar",
// "iso9660") with an optional compression filter ("gzip", "bzip2", "xz") and
// format options ("zip:compression=store").
inline std::string MakeArchive(const char* format, const std::vector<Entry>& entries, const char* filter = nullptr,
                               const char* options = nullptr) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_by_name(a, format);
  if (filter) archive_write_add_filter_by_name(a, filter);
  if (options) archive_write_set_options(a, options);
  WriteInto(a, out);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.bytes.size()));
    archive_write_header(a, entry);
    archive_write_data(a, e.bytes.data(), e.bytes.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Base64 with CR LF line ends, for mail fixtures.
inline std::string Base64(const std::string& bytes) {
  mime::CMfcString out;
  mime::EncodeBase64(mime::CMfcString(bytes.data(), static_cast<uint32_t>(bytes.size())), out);
  return std::string(out.data(), out.length());
}

// A mail with a text part and one base64 attachment.
inline std::string MailWithAttachment(const std::string& name, const std::string& bytes,
                                      const std::string& subject = "test") {
  return "From: a@example.org\r\nTo: b@example.org\r\nSubject: " + subject +
         "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
         "Content-Type: text/plain\r\n\r\nsee attached\r\n--b1\r\nContent-Type: application/octet-stream; name=\"" +
         name + "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"" + name +
         "\"\r\n\r\n" + Base64(bytes) + "--b1--\r\n";
}

// Mails carrying clam.exe of clamav-testfiles (at `testfiles`) in the
// shapes a mail client opens as mails whatever they are called: the
// package's clam.mail, clam.exe.mbox.base64 and clam.exe.mbox.uu under
// their own names, a mail under another name and after an mbox "From "
// line, and a mail in a zip, a 7z, a tar and gzipped. Each is an
// attachment's name and bytes.
inline std::vector<Entry> AttachedMailShapes(const std::filesystem::path& testfiles = kTestfiles) {
  const std::string mail = MailWithAttachment("clam.exe", ReadFile(testfiles / "clam.exe"), "forwarded");
  return {
      {"clam.mail", ReadFile(testfiles / "clam.mail")},
      {"clam.exe.mbox.base64", ReadFile(testfiles / "clam.exe.mbox.base64")},
      {"clam.exe.mbox.uu", ReadFile(testfiles / "clam.exe.mbox.uu")},
      {"minutes.txt", mail},
      {"letter", "From someone@example.org Mon Dec 14 12:00:00 2026\r\n" + mail},
      {"mails.zip", MakeArchive("zip", {{"forwarded.eml", mail}})},
      {"mails.7z", MakeArchive("7zip", {{"forwarded", mail}})},
      {"mails.tar", MakeArchive("ustar", {{"forwarded", mail}})},
      {"forwarded.gz", MakeArchive("raw", {{"forwarded", mail}}, "gzip")},
  };
}

// Header blocks with each header problem a mail can have (and a few
// without): of the message, or of its one part when `inPart`.
struct HeaderProblemCase {
  const char* what;
  std::string headers;
  bool inPart;
  std::vector<uint32_t> problems;  // HeaderProblem numbers
  std::string Mail() const {
    return inPart ? "Subject: s\r\nContent-Type: multipart/mixed; boundary=\"k\"\r\n\r\n--k\r\n" + headers +
                        "\r\npart\r\n--k--\r\n"
                  : "Subject: s\r\n" + headers + "\r\nbody\r\n";
  }
};

inline std::vector<HeaderProblemCase> HeaderProblemCases() {
  const size_t line = static_cast<size_t>(mime::DefaultLimits().lineLength);
  return {
      {"clean", "Content-Type: text/plain\r\nContent-Type: text/plain\r\n", false, {}},
      {"content types", "Content-Type: text/plain\r\nContent-Type: text/html\r\n", false, {kConflictingContentTypes}},
      {"dispositions", "Content-Disposition: inline\r\nContent-Disposition: attachment\r\n", true,
       {kConflictingDispositions}},
      {"attachment names",
       "Content-Disposition: attachment; filename=\"a.txt\"\r\nContent-Disposition: attachment; "
       "filename=\"b.exe\"\r\n",
       true, {kConflictingAttachmentNames}},
      {"same name in other case",
       "Content-Disposition: attachment; filename=\"A.TXT\"\r\nContent-Disposition: attachment; "
       "filename=\"a.txt\"\r\n",
       true, {}},
      {"encodings", "Content-Transfer-Encoding: base64\r\nContent-Transfer-Encoding: 7bit\r\n", true,
       {kConflictingEncodings}},
      {"boundaries", "Content-Type: multipart/mixed; boundary=\"a\"; boundary=\"b\"\r\n", false,
       {kConflictingBoundaries}},
      {"malformed field", "X-Good: yes\r\nno colon in this line\r\n", true, {kMalformedField}},
      {"too long field", "X-Long: " + std::string(line, 'x') + "\r\n", false, {kTooLongField}},
      {"longest allowed line", "X-Long: " + std::string(line - 8, 'x') + "\r\n", false, {}},
  };
}

// A gzip stream of `size` zeros (about a thousandth of that), written piece
// by piece without holding the zeros.
inline std::string GzipOfZeros(uint64_t size) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_raw(a);
  archive_write_add_filter_gzip(a);
  archive_write_set_options(a, "gzip:compression-level=9");
  WriteInto(a, out);
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "zeros");
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_size(entry, static_cast<la_int64_t>(size));
  archive_write_header(a, entry);
  const std::string piece(size_t{1} << 20, '\0');
  for (uint64_t left = size; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
    archive_write_data(a, piece.data(), n);
    left -= n;
  }
  archive_entry_free(entry);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A PDF whose one object is a FlateDecode stream of `size` zeros: the
// deflate data of GzipOfZeros in a zlib frame; `padding` blanks of a comment
// before it make the document that much larger.
inline std::string PdfWithFlateZeros(uint64_t size, uint64_t padding = 0) {
  const std::string gz = GzipOfZeros(size);
  size_t at = 10;  // the gzip header, with the optional fields its flags name
  const auto flags = static_cast<unsigned char>(gz.at(3));
  if (flags & 0x04) at += 2 + (static_cast<unsigned char>(gz.at(at)) | static_cast<unsigned char>(gz.at(at + 1)) << 8);
  for (unsigned char field : {0x08, 0x10})
    if (flags & field) at = gz.find('\0', at) + 1;
  if (flags & 0x02) at += 2;
  const uint32_t adler = static_cast<uint32_t>(size % 65521) << 16 | 1u;  // of zeros only
  std::string zlib = "\x78\xDA" + gz.substr(at, gz.size() - 8 - at);
  for (int shift = 24; shift >= 0; shift -= 8) zlib += static_cast<char>(adler >> shift);
  return "%PDF-1.4\n%" + std::string(padding, ' ') + "\n1 0 obj\n<< /Length " + std::to_string(zlib.size()) +
         " /Filter /FlateDecode >>\nstream\n" + zlib + "\nendstream\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
}

inline std::string Zip(const std::vector<Entry>& entries, bool store = false) {
  return MakeArchive("zip", entries, nullptr, store ? "zip:compression=store" : nullptr);
}

// An LHA archive of one stored (-lh0-) member with a level 0 header; no
// archiver on the machine writes LHA.
inline std::string Lha(const std::string& name, const std::string& bytes) {
  uint16_t crc = 0;  // CRC-16/ARC of the data
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  auto le32 = [](std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
  };
  std::string body = "-lh0-";
  le32(body, static_cast<uint32_t>(bytes.size()));
  le32(body, static_cast<uint32_t>(bytes.size()));
  le32(body, 0x21000000);  // a DOS time stamp
  body += '\x20';           // attribute
  body += '\0';             // header level
  body += static_cast<char>(name.size());
  body += name;
  body += static_cast<char>(crc & 0xFF);
  body += static_cast<char>(crc >> 8);
  unsigned sum = 0;
  for (unsigned char c : body) sum += c;
  return std::string(1, static_cast<char>(body.size())) + static_cast<char>(sum & 0xFF) + body + bytes + '\0';
}

// Runs an outside program in `dir`; its exit code, or -1 when it cannot run.
inline int RunTool(const std::vector<std::string>& argv, const std::filesystem::path& dir) {
  plat::proc::SpawnOptions o;
  o.argv = argv;
  o.workingDir = dir.string();
  o.stdoutPath = "/dev/null";
  o.stderrPath = "/dev/null";
  plat::proc::Process p;
  if (plat::proc::Process::Spawn(o, p) != 0) return -1;
  if (p.Wait(120000) != 0) {
    p.Kill();
    return -1;
  }
  return static_cast<int>(p.ExitCode());
}

inline bool HaveProgram(const char* name) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"})
    if (std::filesystem::exists(std::string(dir) + name)) return true;
  return false;
}

// All bytes of an object through its own cursor.
inline std::string Contents(Object& o) {
  std::string out;
  o.Seek(0, 0);
  char buf[65536];
  uint32_t got = 0;
  while (o.Read(buf, sizeof(buf), &got) && got > 0) out.append(buf, got);
  return out;
}

// What a walk through an object and everything inside it found.
struct Walked {
  std::vector<std::string> names;       // every member, depth first
  std::vector<std::string> contents;    // bytes of every member opened
  std::vector<uint32_t> packetTypes;    // of every member opened
  std::vector<uint32_t> memberErrors;   // members that could not be opened
  std::vector<uint32_t> endErrors;      // how each listing ended
  uint32_t deepest = 0;
  bool Holds(const std::string& bytes) const {
    for (const std::string& c : contents)
      if (c == bytes) return true;
    return false;
  }
};

// `read`: keep the bytes of every member (false for walks that only count).
inline void WalkInto(Object& o, Walked& w, bool read = true) {
  w.deepest = std::max(w.deepest, o.Depth());
  MemberRecord r;
  for (bool ok = o.FirstMember(&r); ok; ok = o.NextMember(&r)) {
    w.names.push_back(r.name);
    if (r.directory) continue;
    if (r.error != kFmOk) {
      w.memberErrors.push_back(r.error);
      continue;
    }
    std::unique_ptr<Object> m = o.OpenMember(OpenOptions{});
    if (!m) {
      w.memberErrors.push_back(o.LastError());
      continue;
    }
    w.packetTypes.push_back(m->PacketType());
    if (read) w.contents.push_back(Contents(*m));
    WalkInto(*m, w, read);
  }
  w.endErrors.push_back(o.LastError());
}

inline Walked WalkBytes(const std::string& bytes, ScanBudget& budget, uint32_t* openError = nullptr,
                        uint32_t* packetType = nullptr, bool read = true) {
  Walked w;
  OpenResult r = Open(std::make_shared<MemorySource>(bytes), "object", OpenOptions{}, budget);
  if (openError) *openError = r.error;
  if (!r.object) return w;
  if (packetType) *packetType = r.object->PacketType();
  WalkInto(*r.object, w, read);
  return w;
}

// `levels` zips, each holding the next; the innermost holds `inner`.
inline std::string NestedZips(int levels, const std::string& inner) {
  std::string bytes = Zip({{"inner.bin", inner}}, true);
  for (int i = 1; i < levels; ++i) bytes = Zip({{"level" + std::to_string(i) + ".zip", bytes}}, true);
  return bytes;
}

// Open file descriptors of this process.
inline size_t OpenDescriptors() {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator();
       ++it)
    ++n;
  return n;
}

}  // namespace velmoran::containers::test
