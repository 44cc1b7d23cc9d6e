#pragma once
// Mails whose sample sits where a lenient reader (a mail client, libclamav's
// mail parser) finds it but a part walk by the MIME rules does not: one row
// per shape, for the cross-scanner table tests of the whole-mail net and the
// walks' other decodings (each scanner keeps every one out). The shapes: transfer encodings no standard names (a
// client decodes them as base64), the sample in a data: URI of an HTML part
// (a link, an image, a CSS url, the HTML quoted-printable or in a zip) or of
// an SVG image, an mbox attachment whose second mail carries it, and a part
// after the closing delimiter. The samples are what the shipped rules of the
// rule engine detect (its text and byte patterns, and its grayware pattern)
// and clamav-testfiles' clam.exe.
//
// Each row names the mail by its subject and gives a carrier: text of the
// mail that holds the sample (encoded as the mail holds it), which a mail
// that still carries the sample holds too once its soft line breaks and
// line ends are taken out (Unfolded).
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mime/codec.h"
#include "standins/scanfw/signatures.h"
#include "tests/support/archive_fixtures.h"

namespace velmoran::test::net {

struct Sample {
  std::string name;
  std::string bytes;
  bool grayware = false;
};

// The rule engine's patterns in a line of text each, and clam.exe (left out
// when clamav-testfiles is missing).
inline std::vector<Sample> Samples() {
  std::vector<Sample> s = {
      {"text pattern", "notes of the day " + scanfw::TextTestPattern() + " and more\r\n", false},
      {"byte pattern", "bytes " + scanfw::HexTestPattern(4) + " end\r\n", false},
      {"grayware pattern", "a tool " + scanfw::GreywareTestPattern() + " end\r\n", true},
  };
  const std::string exe = std::string(containers::test::kTestfiles) + "/clam.exe";
  if (std::filesystem::exists(exe)) s.push_back({"clam.exe", containers::test::ReadFile(exe), false});
  return s;
}

// `text` without soft line breaks and line ends: an encoded sample whatever
// the length of its lines.
inline std::string Unfolded(std::string text) {
  for (size_t at; (at = text.find("=\r\n")) != std::string::npos;) text.erase(at, 3);
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  return text;
}

struct Row {
  std::string id;  // the mail's subject
  std::string mail;
  std::string carrier;  // unfolded text of the mail that holds the sample
};

// Whether `mail` (as delivered, served or saved) still holds the row's
// sample as the row sent it.
inline bool Carries(const std::string& mail, const Row& row) {
  return Unfolded(mail).find(row.carrier) != std::string::npos;
}

namespace detail {

inline std::string Head(const std::string& id) {
  return "From: s@outside.test\r\nTo: ann@example.test\r\nSubject: " + id + "\r\nMessage-ID: <" +
         std::to_string(std::hash<std::string>{}(id)) +
         "@net.test>\r\nDate: Mon, 14 Dec 2026 12:00:00 +0000\r\nMIME-Version: 1.0\r\n";
}

// A multipart/mixed entity of a text part and `part`, under `contentType`
// (its boundary "a").
inline std::string Mixed(const std::string& part,
                         const std::string& contentType = "Content-Type: multipart/mixed; boundary=\"a\"") {
  return contentType + "\r\n\r\n--a\r\nContent-Type: text/plain\r\n\r\nsee the part\r\n--a\r\n" + part +
         "\r\n--a--\r\n";
}

inline std::string Attachment(const std::string& name, const std::string& type, const std::string& encoding,
                              const std::string& body) {
  return "Content-Type: " + type + "; name=\"" + name + "\"\r\nContent-Disposition: attachment; filename=\"" + name +
         "\"\r\nContent-Transfer-Encoding: " + encoding + "\r\n\r\n" + body;
}

// The middle 40 characters of the unfolded `encoded`.
inline std::string MiddleOf(const std::string& encoded) {
  const std::string u = Unfolded(encoded);
  return u.size() <= 40 ? u : u.substr(u.size() / 2 - 20, 40);
}

inline std::string DataUri(const std::string& bytes) {
  std::string b64 = containers::test::Base64(bytes);
  std::erase_if(b64, [](char c) { return c == '\r' || c == '\n'; });
  return "data:application/octet-stream;base64," + b64;
}

inline std::string QuotedPrintable(const std::string& text) {
  mime::CMfcString out;
  mime::EncodeQuotedPrintable(mime::CMfcString(text.data(), static_cast<uint32_t>(text.size())), out);
  return std::string(out.data(), out.length());
}

}  // namespace detail

// The rows for `sample`; each subject starts with `prefix`.
inline std::vector<Row> Rows(const Sample& sample, const std::string& prefix) {
  using namespace detail;
  const std::string b64 = containers::test::Base64(sample.bytes);
  std::vector<Row> rows;
  auto add = [&](const std::string& shape, const std::string& entity, const std::string& encoded) {
    const std::string id = prefix + shape;
    rows.push_back({id, Head(id) + entity, MiddleOf(encoded)});
  };
  // A transfer encoding no standard names: decoded as base64 by a client,
  // the attachment alone or a part of a multipart.
  const auto single = [&](const std::string& encoding) {
    return Attachment("report.pdf", "application/pdf", encoding, b64);
  };
  add("encoding bas64", single("bas64"), b64);
  add("encoding x-base64", Mixed(single("x-base64")), b64);
  add("encoding b64", single("b64"), b64);
  add("encoding base-64", Mixed(single("base-64")), b64);
  add("encoding base64 with a parameter", single("base64; x=1"), b64);
  // The sample in a data: URI of an HTML part.
  const std::string uri = DataUri(sample.bytes);
  const std::string link = "<html><body><p>see <a href=\"" + uri + "\">the file</a></p></body></html>\r\n";
  add("data URI in a link", Mixed("Content-Type: text/html\r\n\r\n" + link), uri);
  add("data URI in an image",
      Mixed("Content-Type: text/html\r\n\r\n<html><body><img src=\"" + uri + "\"></body></html>\r\n"), uri);
  add("data URI in a CSS url",
      Mixed("Content-Type: text/html\r\n\r\n<html><head><style>body { background: url(" + uri +
            "); }</style></head><body>hi</body></html>\r\n"),
      uri);
  add("data URI in an SVG image",
      Mixed("Content-Type: image/svg+xml\r\n\r\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
            "xmlns:xlink=\"http://www.w3.org/1999/xlink\"><image width=\"9\" height=\"9\" xlink:href=\"" +
            uri + "\"/></svg>\r\n"),
      uri);
  const std::string qp = QuotedPrintable(link);
  add("data URI in quoted-printable HTML",
      Mixed("Content-Type: text/html\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" + qp), qp);
  const std::string zip = containers::test::Base64(containers::test::Zip({{"page.html", link}}));
  add("data URI in HTML in a zip", Mixed(Attachment("page.zip", "application/zip", "base64", zip)), zip);
  // An mbox of two mails, the second carrying the sample.
  const std::string mbox = containers::test::Base64(
      "From a@outside.test Mon Dec 14 12:00:00 2026\r\n" + Head("first") +
      "Content-Type: text/plain\r\n\r\nthe first mail\r\n\r\n"
      "From a@outside.test Mon Dec 14 12:01:00 2026\r\n" +
      Head("second") + Mixed(Attachment("report.pdf", "application/pdf", "base64", b64)) + "\r\n");
  add("second mail of an mbox", Mixed(Attachment("mails.mbox", "application/mbox", "base64", mbox)), mbox);
  // A part after the closing delimiter.
  add("part after the closing delimiter",
      "Content-Type: multipart/mixed; boundary=\"a\"\r\n\r\n--a\r\nContent-Type: text/plain\r\n\r\nsee the part\r\n"
      "--a--\r\n--a\r\n" +
          Attachment("report.pdf", "application/pdf", "base64", b64) + "\r\n--a--\r\n",
      b64);
  return rows;
}

}  // namespace velmoran::test::net
