#include "bench/smtp-pipeline/corpus.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "tests/support/archive_fixtures.h"

namespace velmoran::pipeline {

namespace {

using containers::test::Base64;
using containers::test::Zip;

const std::filesystem::path kTestfiles = containers::test::kTestfiles;

std::string TestFile(const char* name) { return containers::test::ReadFile(kTestfiles / name); }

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
// the 16-bit sum of its data bytes.
std::string Tnef(const std::string& name, const std::string& bytes) {
  std::string t;
  auto u16 = [&t](uint32_t v) {
    t += static_cast<char>(v & 0xff);
    t += static_cast<char>((v >> 8) & 0xff);
  };
  auto u32 = [&](uint32_t v) {
    u16(v & 0xffff);
    u16(v >> 16);
  };
  auto attribute = [&](uint8_t level, uint32_t id, const std::string& data) {
    t += static_cast<char>(level);
    u32(id);
    u32(static_cast<uint32_t>(data.size()));
    t += data;
    uint32_t sum = 0;
    for (unsigned char c : data) sum += c;
    u16(sum & 0xffff);
  };
  auto le32 = [](uint32_t v) {
    return std::string{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                       static_cast<char>((v >> 16) & 0xff), static_cast<char>(v >> 24)};
  };
  u32(0x223E9F78);
  u16(1);
  attribute(1, 0x00089006, le32(0x00010000));                                                      // version
  attribute(1, 0x00069007, le32(1252) + le32(0));                                                  // OEM code page
  attribute(2, 0x00069002, std::string("\x01\x00", 2) + le32(0xffffffff) + std::string(8, '\0'));  // file
  attribute(2, 0x00018010, name + '\0');                                                           // title
  attribute(2, 0x0006800F, bytes);                                                                 // data
  return t;
}

std::string Docx(std::mt19937_64& random, size_t bytes) {
  const std::string types =
      "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/><Default Extension=\"png\" "
      "ContentType=\"image/png\"/><Override PartName=\"/word/document.xml\" ContentType=\"application/"
      "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>";
  const std::string rels =
      "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
      "relationships\"><Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
      "relationships/officeDocument\" Target=\"word/document.xml\"/></Relationships>";
  const std::string document =
      "<?xml version=\"1.0\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/"
      "wordprocessingml/2006/main\"><w:body><w:p><w:r><w:t>" +
      Prose(random, 20000) + "</w:t></w:r></w:p></w:body></w:document>";
  return Zip({{"[Content_Types].xml", types},
              {"_rels/.rels", rels},
              {"word/document.xml", document},
              {"word/media/image1.png", "\x89PNG\r\n\x1a\n" + Noise(random, bytes)}});
}

std::string Pdf(std::mt19937_64& random, size_t bytes) {
  const std::string stream = Noise(random, bytes);
  return "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n3 0 obj\n<< /Length " +
         std::to_string(stream.size()) + " /Filter /FlateDecode >>\nstream\n" + stream +
         "\nendstream\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
}

Corpus Clean(std::mt19937_64& random) {
  Corpus c{"clean", {}};
  for (int i = 0; i < 8; ++i) {
    const std::string text = Prose(random, 5 * 1024 - 400);
    c.mails.push_back({"text 5 KB", "Content-Type: text/plain; charset=us-ascii\r\n\r\n" + text, {}});
    const std::string alternative = Prose(random, 2 * 1024);
    std::string html = "<html><body><p>";
    for (char ch : Prose(random, 2 * 1024)) {
      if (ch != '\r') html += ch == '\n' ? std::string("<br>\r\n") : std::string(1, ch);
    }
    html += "</p></body></html>\r\n";
    c.mails.push_back({"HTML with text 5 KB",
                       "Content-Type: multipart/alternative; boundary=\"=alt=\"\r\n\r\n--=alt=\r\n"
                       "Content-Type: text/plain; charset=us-ascii\r\n\r\n" +
                           alternative + "--=alt=\r\nContent-Type: text/html; charset=us-ascii\r\n\r\n" + html +
                           "--=alt=--\r\n",
                       {}});
  }
  return c;
}

Corpus Attachments(std::mt19937_64& random) {
  Corpus c{"attachments", {}};
  for (size_t kib : {100, 400, 1024, 2048}) {
    const size_t bytes = kib * 1024;
    const std::string size = kib < 1024 ? std::to_string(kib) + " KB" : std::to_string(kib / 1024) + " MB";
    const std::string text = Prose(random, 600);
    c.mails.push_back(
        {"PDF-like " + size, Mixed(text, Attachment("report.pdf", "application/pdf", Pdf(random, bytes))), {}});
    c.mails.push_back({"zip " + size,
                       Mixed(text, Attachment("figures.zip", "application/zip",
                                              Zip({{"figures.txt", Prose(random, bytes / 4)},
                                                   {"figures.bin", Noise(random, bytes * 3 / 4)}}))),
                       {}});
    c.mails.push_back({"docx " + size,
                       Mixed(text, Attachment("minutes.docx",
                                              "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                                              Docx(random, bytes))),
                       {}});
    c.mails.push_back(
        {"TNEF winmail.dat " + size,
         Mixed(text, Attachment("winmail.dat", "application/ms-tnef", Tnef("budget.xls", Noise(random, bytes)))),
         {}});
  }
  return c;
}

Corpus Infected(std::mt19937_64& random) {
  Corpus c{"infected", {}};
  const std::string text = Prose(random, 600);
  const std::string exe = TestFile("clam.exe"), zip = TestFile("clam.zip"), tnef = TestFile("clam.tnef");
  c.mails.push_back(
      {"clam.exe", Mixed(text, Attachment("clam.exe", "application/octet-stream", exe)), MiddleLine(exe)});
  c.mails.push_back({"clam.exe zipped", Mixed(text, Attachment("clam.zip", "application/zip", zip)), MiddleLine(zip)});
  const std::string inner =
      "From: a@outside.test\r\nTo: b@outside.test\r\nSubject: forwarded\r\nMIME-Version: 1.0\r\n" +
      Mixed(text, Attachment("clam.exe", "application/octet-stream", exe));
  c.mails.push_back({"clam.exe in an attached mail",
                     Mixed(text,
                           "Content-Type: message/rfc822; name=\"forwarded.eml\"\r\nContent-Disposition: "
                           "attachment; filename=\"forwarded.eml\"\r\n\r\n" +
                               inner),
                     MiddleLine(exe)});
  c.mails.push_back({"clam.tnef as winmail.dat", Mixed(text, Attachment("winmail.dat", "application/ms-tnef", tnef)),
                     MiddleLine(tnef)});
  return c;
}

}  // namespace

std::string CorpusMail::Body() const { return BodyOf(entity); }

std::vector<Corpus> MakeCorpora() {
  if (!std::filesystem::exists(kTestfiles / "clam.tnef")) return {};
  std::mt19937_64 random(42);
  return {Clean(random), Attachments(random), Infected(random)};
}

CorpusMail SizedMail(size_t bytes) {
  std::mt19937_64 random(bytes);
  const std::string text = Prose(random, 600);
  // Base64 takes 4 characters for 3 bytes and a line end for every 76.
  const size_t raw = bytes > 2000 ? (bytes - 1000) * 57 / 78 : 500;
  return {"text and a PDF-like attachment", Mixed(text, Attachment("report.pdf", "application/pdf", Pdf(random, raw))),
          {}};
}

std::string SubjectOf(uint64_t serial) { return "pipeline " + std::to_string(serial); }

std::string Stamped(const CorpusMail& mail, uint64_t serial, int64_t submittedNs) {
  const std::string n = std::to_string(serial);
  return std::string("From: ") + kSender + "\r\nTo: " + kRecipient + "\r\nSubject: " + SubjectOf(serial) +
         "\r\nMessage-ID: <" + n + ".pipeline@outside.test>\r\nDate: Tue, 15 Dec 2026 12:00:00 +0000\r\n" +
         "X-Bench-Serial: " + n + "\r\nX-Bench-Submitted: " + std::to_string(submittedNs) +
         "\r\nMIME-Version: 1.0\r\n" + mail.entity;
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
