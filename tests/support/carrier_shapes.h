#pragma once
// Mails whose sample a client, or the program it hands a file to, unpacks
// from a carrier no plain virus scanner opens, and the shapes of the walk's
// last reading gaps: one row per shape (net_families.h's row form: the
// subject, the mail as sent, and unfolded text of the mail that a mail
// still carrying the sample holds), for the cross-scanner table tests. Each
// scanner keeps every one out, and delivers, serves or leaves unchanged
// every clean twin.
//
// Rows(): an RTF document with an embedded object (OLE1 Package, another
// class, the bare file; hexadecimal in upper or lower case, broken and
// blank-separated; as an attachment by type, by name or by content, and as
// a single-part mail); an inline binary on a calendar event (in a
// multipart, a single-part calendar mail, an .ics sent base64); data: URIs
// as a browser reads them (character references, every character
// percent-encoded, a tab in the scheme, CSS escapes in a style element, a
// style attribute and a CSS part); a PDF whose embedded file has no filter
// (and, as the engines read it already, one whose embedded file is
// compressed);
// an attachment in the x-yencode transfer encoding; an inner boundary that
// begins with the outer one's close delimiter; a part's header block with a
// line of one tab or one space between its fields and no empty line before
// the base64; uuencode's base64 form in a text part.
// WalkedRows(): shapes the whole-mail net finds (the engines' own mail
// parser) and the walk must read itself: a boundary with trailing blanks
// inside its quotes, a line of blanks above the top-level Content-Type,
// message/partial numbered 01, 2 or not at all, message/x-anything and
// message/external-body holding a mail. A scanner removes the sample from
// these as from any part (the sink delivers the mail without it) instead of
// stopping the mail for what the walk did not explain.
// The attachment of a reading gap is a program (tool.exe): what a store
// scans in real time by the file's name must see the part at all.
// CleanTwins(): mails of the same carriers that carry nothing: an
// invitation with no attachment and one with a URI attachment, an RTF with
// a picture, HTML with a data: PNG image (also written with a character
// reference), a PDF with a text attachment.
#include <string>
#include <vector>

#include "mime/yenc.h"
#include "tests/support/carrier_files.h"
#include "tests/support/net_families.h"

namespace velmoran::test::carriers {

using net::Row;
using net::Sample;

// A mail that must come through unchanged.
struct Twin {
  std::string id;  // the mail's subject
  std::string mail;
};

namespace detail {

inline std::string OneLine(std::string base64) {
  std::erase_if(base64, [](char c) { return c == '\r' || c == '\n'; });
  return base64;
}

// Every byte of `text` as "%XX", a line break after every 64 (a URL may
// be broken across lines: a browser drops the line ends; a mail's lines
// stay short of the transport's line limit).
inline std::string PercentEvery(const std::string& text) {
  std::string out;
  size_t n = 0;
  for (unsigned char c : text) {
    out += std::string{'%', "0123456789ABCDEF"[c >> 4], "0123456789ABCDEF"[c & 15]};
    if (++n % 64 == 0) out += "\r\n";
  }
  return out;
}

// `text` with every "/" and "+" written as a character reference.
inline std::string Referenced(const std::string& text, const char* slash, const char* plus) {
  std::string out;
  for (char c : text) out += c == '/' ? std::string(slash) : c == '+' ? std::string(plus) : std::string(1, c);
  return out;
}

inline std::string Html(const std::string& body) {
  return "Content-Type: text/html; charset=utf-8\r\n\r\n<html><body>" + body + "</body></html>\r\n";
}

inline std::string YencOf(const std::string& bytes, const char* name) {
  mime::CMfcString out;
  mime::EncodeYenc(mime::CMfcString(bytes.data(), static_cast<uint32_t>(bytes.size())), out, name);
  return std::string(out.data(), out.length());
}

// `bytes` in a zlib stream (FlateDecode): the deflate data of a gzip
// stream in a zlib frame.
inline std::string Flate(const std::string& bytes) {
  const std::string gz = containers::test::MakeArchive("raw", {{"f", bytes}}, "gzip");
  size_t at = 10;  // the gzip header, with the name its flags announce
  if (static_cast<unsigned char>(gz.at(3)) & 0x08) at = gz.find('\0', at) + 1;
  uint32_t a = 1, b = 0;
  for (unsigned char c : bytes) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  const uint32_t adler = b << 16 | a;
  std::string zlib = "\x78\xDA" + gz.substr(at, gz.size() - 8 - at);
  for (int shift = 24; shift >= 0; shift -= 8) zlib += static_cast<char>(adler >> shift);
  return zlib;
}

// The mail of a part header block `fields` above base64 `b64`.
inline std::string RawPart(const std::string& fields, const std::string& b64) { return fields + b64; }

}  // namespace detail

// The rows for `sample`; each subject starts with `prefix`.
inline std::vector<Row> Rows(const Sample& sample, const std::string& prefix) {
  using namespace net::detail;
  using namespace carriers::detail;
  const std::string& file = sample.bytes;
  const std::string b64 = containers::test::Base64(file);
  std::vector<Row> rows;
  auto add = [&](const std::string& shape, const std::string& entity, const std::string& encoded) {
    const std::string id = prefix + shape;
    rows.push_back({id, Head(id) + entity, MiddleOf(encoded)});
  };

  // An RTF document with an embedded object.
  const std::string package = Hex(PackageObject("tool.exe", file), false, 128);
  const std::string rtf = RtfWithObject(package);
  const std::string rtf64 = containers::test::Base64(rtf);
  add("RTF object of a Package, an attachment", Mixed(Attachment("notes.rtf", "application/rtf", "base64", rtf64)),
      rtf64);
  const std::string upper = Hex(PackageObject("tool.exe", file), true, 70, 6);
  add("RTF object in upper case, broken and blank-separated",
      Mixed(Attachment("notes.rtf", "application/octet-stream", "7bit", RtfWithObject(upper))), upper);
  const std::string bare = Hex(file, false, 64);
  const std::string bare64 = containers::test::Base64(RtfWithObject(bare));
  add("RTF object that is the bare file, found by content",
      Mixed(Attachment("notes.doc", "application/octet-stream", "base64", bare64)), bare64);
  const std::string own = Hex(Ole1Object("Word.Document.8", file), false, 128);
  add("RTF object of another class",
      Mixed(Attachment("notes.rtf", "text/rtf", "7bit", RtfWithObject(own, "Word.Document.8"))), own);
  add("single-part RTF mail", "Content-Type: text/rtf\r\nContent-Transfer-Encoding: 7bit\r\n\r\n" + rtf, package);
  add("single-part mail whose text is RTF", "Content-Type: text/plain\r\n\r\n" + rtf, package);

  // An inline binary on a calendar event.
  const std::string attach = InlineAttach(OneLine(b64));
  const std::string calendar = Calendar(attach);
  add("calendar part with an inline binary",
      "Content-Type: multipart/alternative; boundary=\"a\"\r\n\r\n--a\r\nContent-Type: text/plain\r\n\r\n"
      "You are invited.\r\n--a\r\nContent-Type: text/calendar; method=REQUEST; charset=UTF-8\r\n\r\n" +
          calendar + "--a--\r\n",
      attach);
  add("single-part calendar mail", "Content-Type: text/calendar; method=REQUEST\r\n\r\n" + calendar, attach);
  const std::string ics64 = containers::test::Base64(calendar);
  add("calendar file sent base64", Mixed(Attachment("invite.ics", "application/octet-stream", "base64", ics64)), ics64);

  // data: URIs as a browser reads them.
  const std::string one = OneLine(b64);
  const std::string refs = Referenced(one, "&#47;", "&#43;");
  add("data URI with character references in an image",
      Mixed(Html("<img src=\"data:application/octet-stream;base64," + refs + "\">")), refs);
  const std::string hexRefs = Referenced(one, "&#x2F;", "&#x2b;");
  add("data URI with character references in a link",
      Mixed(Html("<a href=\"data:application/octet-stream;base64," + hexRefs + "\">the file</a>")), hexRefs);
  const std::string named = Referenced(one, "&sol;", "&plus;");
  add("data URI with named character references",
      Mixed(Html("<a href='data&colon;application/octet-stream;base64," + named + "'>the file</a>")), named);
  const std::string percent = PercentEvery(one);
  add("data URI with every character percent-encoded",
      Mixed(Html("<a href=\"data:application/octet-stream;base64," + percent + "\">the file</a>")), percent);
  add("data URI with a tab in its scheme",
      Mixed(Html("<a href=\"da\tta:application/octet-stream;base64," + one + "\">the file</a>")), one);
  add("data URI behind a CSS escape in a style element",
      Mixed(Html("<style>p { background: url(\"data\\3a application/octet-stream;base64," + one +
                 "\"); }</style><p>hi</p>")),
      one);
  add("data URI behind a CSS escape in a style attribute",
      Mixed(Html("<p style=\"background: url(data\\:application/octet-stream;base64," + one + ")\">hi</p>")), one);
  add("data URI behind a CSS escape in a CSS part",
      Mixed("Content-Type: text/css\r\n\r\np { background: url('data\\3A application/octet-stream;base64," + one +
            "'); }\r\n"),
      one);

  // A PDF whose embedded file is stored as it is.
  const std::string pdf64 = containers::test::Base64(PdfWithEmbeddedFile("tool.exe", file));
  add("PDF with an embedded file stored raw", Mixed(Attachment("report.pdf", "application/pdf", "base64", pdf64)),
      pdf64);

  // The same compressed (FlateDecode), which the engines' PDF reading
  // decodes: kept out as it was before.
  const std::string flate64 = containers::test::Base64(PdfWithEmbeddedFile("tool.exe", Flate(file), "/FlateDecode"));
  add("PDF with an embedded file compressed", Mixed(Attachment("report.pdf", "application/pdf", "base64", flate64)),
      flate64);

  // The yEnc transfer encoding.
  const std::string yenc = YencOf(file, "tool.exe");
  add("transfer encoding x-yencode", Mixed(Attachment("tool.bin", "application/octet-stream", "x-yencode", yenc)),
      yenc);

  // The walk's reading gaps that a lenient reader does not have.
  add("inner boundary beginning with the outer close delimiter",
      "Content-Type: multipart/mixed; boundary=\"U01\"\r\n\r\n--U01\r\nContent-Type: text/plain\r\n\r\nsee below\r\n"
      "--U01\r\nContent-Type: multipart/mixed; boundary=\"U01--x\"\r\n\r\n--U01--x\r\nContent-Type: text/plain\r\n\r\n"
      "the inner text\r\n--U01--x\r\n" +
          Attachment("tool.exe", "application/octet-stream", "base64", b64) + "--U01--x--\r\n--U01--\r\n",
      b64);
  for (const char* blank : {"\t", " "}) {
    const std::string what = blank[0] == '\t' ? "tab" : "space";
    add("a line of one " + what + " in a part's header block",
        Mixed(RawPart("Content-Type: application/octet-stream; name=\"tool.exe\"\r\n" + std::string(blank) +
                          "\r\nContent-Transfer-Encoding: base64\r\n",
                      b64)),
        b64);
  }

  // uuencode's base64 form in a text part.
  const std::string m = "begin-base64 644 tool.exe\r\n" + b64 + "====\r\n";
  add("begin-base64 block in a text part",
      Mixed("Content-Type: text/plain\r\n\r\nthe tool follows\r\n" + m + "bye\r\n"), b64);
  return rows;
}

// The shapes the whole-mail net finds and the walk must read itself.
inline std::vector<Row> WalkedRows(const Sample& sample, const std::string& prefix) {
  using namespace net::detail;
  const std::string b64 = containers::test::Base64(sample.bytes);
  const std::string part = Attachment("tool.exe", "application/octet-stream", "base64", b64);
  std::vector<Row> rows;
  auto add = [&](const std::string& shape, const std::string& entity) {
    const std::string id = prefix + shape;
    rows.push_back({id, Head(id) + entity, MiddleOf(b64)});
  };
  add("boundary with trailing blanks in its quotes",
      "Content-Type: multipart/mixed; boundary=\"tb  \"\r\n\r\n--tb\r\nContent-Type: text/plain\r\n\r\nsee the part\r\n"
      "--tb\r\n" +
          part + "\r\n--tb--\r\n");
  add("line of blanks above the top-level Content-Type", "   \r\n" + Mixed(part));
  const std::string inner = Head(prefix + "the enclosed mail") + Mixed(part);
  for (const char* number : {"; number=01; total=1", "; number=2; total=2", ""}) {
    add(std::string("message/partial") + (*number != 0 ? number : ", no number"),
        Mixed("Content-Type: message/partial; id=\"p1@outside.test\"" + std::string(number) + "\r\n\r\n" + inner));
  }
  add("message/x-anything holding a mail", Mixed("Content-Type: message/x-anything\r\n\r\n" + inner));
  add("message/x-anything as the whole mail", "Content-Type: message/x-anything\r\n\r\n" + inner);
  add("message/external-body holding a mail",
      Mixed("Content-Type: message/external-body; access-type=x-mail\r\n\r\n" + inner));
  return rows;
}

inline std::vector<Twin> CleanTwins(const std::string& prefix = "") {
  using namespace net::detail;
  using namespace carriers::detail;
  // A 1x1 PNG.
  const std::string png =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  const std::string notes = "meeting notes\r\nnothing to see here\r\n";
  std::vector<Twin> twins;
  auto add = [&](const std::string& shape, const std::string& entity) {
    const std::string id = prefix + shape;
    twins.push_back({id, Head(id) + entity});
  };
  add("clean invitation", "Content-Type: text/calendar; method=REQUEST\r\n\r\n" + Calendar(""));
  add("clean invitation with a URI attachment",
      Mixed("Content-Type: text/calendar; method=REQUEST\r\n\r\n" +
            Calendar("ATTACH;FMTTYPE=application/pdf:https://example.test/agenda.pdf\r\n")));
  add("clean RTF with a picture",
      Mixed(Attachment("logo.rtf", "application/rtf", "base64", containers::test::Base64(RtfWithPicture()))));
  add("clean HTML with data PNG images",
      Mixed(Html("<p>logo <img src=\"data:image/png;base64," + png + "\"> and <img src=\"data:image/png;base64," +
                 Referenced(png, "&#47;", "&#43;") + "\"></p>")));
  add("clean PDF with a text attachment",
      Mixed(Attachment("report.pdf", "application/pdf", "base64",
                       containers::test::Base64(PdfWithEmbeddedFile("notes.txt", notes)))));
  return twins;
}

}  // namespace velmoran::test::carriers
