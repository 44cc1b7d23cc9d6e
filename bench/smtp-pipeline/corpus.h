#pragma once
// The mails of the pipeline benchmark, made in memory at set-up from a fixed
// seed (the same mails on every run), in three corpora:
//   clean        5 KB mails: plain text, and HTML with a text alternative;
//   attachments  a text part and one attachment of 100 KB to 2 MB: PDF-like,
//                zip, docx, or a TNEF winmail.dat;
//   infected     clamav-testfiles' clam.exe attached plain, zipped
//                (clam.zip), inside an attached mail (message/rfc822) and
//                inside clam.tnef as winmail.dat.
// A corpus mail is its MIME entity (Content-Type and the rest, then its
// body); Stamped() puts the top header fields in front of it, with the
// mail's serial and its submission time, which the receiving end reads
// back (ReadStamp).
#include <cstdint>
#include <string>
#include <vector>

namespace velmoran::pipeline {

struct CorpusMail {
  std::string label;   // what it is, for the report ("clam.exe zipped")
  std::string entity;  // CRLF line ends
  // Infected mails: a base64 line of the infected file as the mail carries
  // it; a delivered mail that still holds it still carries the file.
  std::string virusLine;
  bool infected() const { return !virusLine.empty(); }
  // The entity's body, after its header block: what a clean mail must
  // still hold after the top header block once delivered.
  std::string Body() const;
};

struct Corpus {
  std::string name;
  std::vector<CorpusMail> mails;
};

// The three corpora, in the order above. Empty when clamav-testfiles is
// missing.
std::vector<Corpus> MakeCorpora();

// A clean mail of about `bytes` (its entity): a text part and a PDF-like
// attachment that fills the rest; the same for every run.
CorpusMail SizedMail(size_t bytes);

constexpr const char kSender[] = "load@outside.test";
constexpr const char kRecipient[] = "sink@example.test";

// The mail as submitted: From, To, Subject "pipeline <serial>", Message-ID,
// Date, X-Bench-Serial, X-Bench-Submitted (nanoseconds since the epoch),
// MIME-Version, then the entity.
std::string Stamped(const CorpusMail& mail, uint64_t serial, int64_t submittedNs);
std::string SubjectOf(uint64_t serial);

// The serial and submission time a received mail carries in its header
// block; false when it carries none.
bool ReadStamp(const std::string& mail, uint64_t& serial, int64_t& submittedNs);

// The text after a mail's (or entity's) header block.
std::string BodyOf(const std::string& mail);

}  // namespace velmoran::pipeline
