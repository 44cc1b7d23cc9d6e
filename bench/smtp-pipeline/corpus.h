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
// back (ReadStamp). Stamped() also writes the serial into every text part
// and every attachment (its stamp slots), so that no two stamped mails, nor
// any two of their parts or archive members, are the same bytes: no
// engine's cache of clean objects answers a repeat. The infected samples
// alone stay byte for byte as clamav-testfiles has them (their mails' text
// parts still carry the serial). The slots are fixed-width: every serial
// gives a mail of the same size, and every attachment stays a valid file of
// its kind (check values over a slot are filled in with it).
#include <cstdint>
#include <string>
#include <vector>

namespace velmoran::pipeline {

// A place in a corpus mail's entity that Stamped() fills from the serial:
// the serial's ten digits, in a text part ("ref 0000000123") or in an
// attachment's bytes, or a check value over a stretch of an attachment
// that holds them (a zip member's CRC-32, a TNEF attribute's 16-bit sum).
// In a base64 attachment the slot re-encodes the whole 3-byte groups its
// bytes lie in.
struct StampSlot {
  enum class Kind { kDigits, kCrc32, kSum16 };
  Kind kind = Kind::kDigits;
  size_t at = 0;             // in the entity: the digits of a text part; else where the attachment's base64 begins
  size_t offset = SIZE_MAX;  // in the attachment's bytes; SIZE_MAX: a text part's digits
  std::string groups;        // the attachment's bytes of the groups the slot lies in, from offset / 3 * 3
  // kCrc32: the stretch is `before`'s bytes, the digits, then `afterBytes`
  // bytes with CRC-32 `after`.
  uint32_t before = 0, after = 0;
  uint64_t afterBytes = 0;
  uint32_t sum = 0;  // kSum16: the sum of the stretch's bytes but the digits
};

struct CorpusMail {
  std::string label;   // what it is, for the report ("clam.exe zipped")
  std::string entity;  // CRLF line ends, the slots holding serial 0
  // Infected mails: a base64 line of the infected file as the mail carries
  // it; a delivered mail that still holds it still carries the file.
  std::string virusLine;
  std::vector<StampSlot> slots;
  bool infected() const { return !virusLine.empty(); }
  // The body after the header block of the mail stamped with `serial`: what
  // a clean mail must still hold after the top header block once delivered.
  std::string Body(uint64_t serial) const;
};

struct Corpus {
  std::string name;
  std::vector<CorpusMail> mails;
};

// The three corpora, in the order above. Empty when clamav-testfiles is
// missing.
std::vector<Corpus> MakeCorpora();

// Stamps `mail` with two serials and walks both through every part and
// archive member the way the scan server opens them: every one must open,
// every TNEF attribute and PDF-like stream must still add up, and no part
// or member may be the same bytes in both but an infected sample. False
// with what failed in `why`.
bool CheckStamps(const CorpusMail& mail, std::string& why);

// A clean mail of about `bytes` (its entity): a text part and a PDF-like
// attachment that fills the rest; the same for every run.
CorpusMail SizedMail(size_t bytes);
// A clean mail of a text part and a zip of `members` deflated text members
// of 4 KB each; the same for every run.
CorpusMail ZipMail(size_t members);

constexpr const char kSender[] = "load@outside.test";
constexpr const char kRecipient[] = "sink@example.test";

// The mail as submitted: From, To, Subject "pipeline <serial>", Message-ID,
// Date, X-Bench-Serial, X-Bench-Submitted (nanoseconds since the epoch),
// MIME-Version, then the entity with its slots filled from the serial (its
// last ten decimal digits).
std::string Stamped(const CorpusMail& mail, uint64_t serial, int64_t submittedNs);
std::string SubjectOf(uint64_t serial);

// The serial and submission time a received mail carries in its header
// block; false when it carries none.
bool ReadStamp(const std::string& mail, uint64_t& serial, int64_t& submittedNs);

// The text after a mail's (or entity's) header block.
std::string BodyOf(const std::string& mail);

}  // namespace velmoran::pipeline
