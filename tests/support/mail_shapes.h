#pragma once
// Mails for tests that carry a file in the shapes mail readers decode
// although the MIME structure bends or hides it: quoted-printable with every
// byte escaped (upper- or lower-case digits, CR LF or LF soft line breaks;
// as an attachment and as a plain text part), base64 under a transfer
// encoding by a name readers do not know, base64 whose first line is junk,
// the file as it is in a part of no transfer encoding, 7bit, 8bit or
// binary, a data: URI in HTML, CSS or SVG, a mail signed opaquely with
// S/MIME (its SignedData in DER or in BER with indefinite lengths and a
// constructed octet string), and an mbox file of three mails holding it in
// the third. Header only; the encoders are the MIME library's.
#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "mime/codec.h"

namespace velmoran::test::shapes {

inline std::string Str(const mime::CMfcString& s) { return std::string(s.data(), s.length()); }
inline mime::CMfcString Mfc(const std::string& s) {
  return mime::CMfcString(s.data(), static_cast<uint32_t>(s.size()));
}

inline std::string Base64(const std::string& bytes) {
  mime::CMfcString out;
  mime::EncodeBase64(Mfc(bytes), out);
  return Str(out);
}

// Every byte as "=XX", 25 to a line, lines ended by soft line breaks; the
// text ends with the last escape.
inline std::string QpEveryByte(const std::string& bytes, bool lowerHex, bool lfOnly) {
  const char* digits = lowerHex ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && i % 25 == 0) out += lfOnly ? "=\n" : "=\r\n";
    const auto c = static_cast<unsigned char>(bytes[i]);
    out += '=';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A part: its fields and its body.
inline std::string Part(const std::string& type, const std::string& encoding, const std::string& body,
                        const std::string& name = "") {
  std::string p = "Content-Type: " + type + (name.empty() ? "" : "; name=\"" + name + "\"") + "\r\n";
  if (!name.empty()) p += "Content-Disposition: attachment; filename=\"" + name + "\"\r\n";
  if (!encoding.empty()) p += "Content-Transfer-Encoding: " + encoding + "\r\n";
  return p + "\r\n" + body;
}

inline std::string Multi(const std::string& boundary, const std::vector<std::string>& parts) {
  std::string m = "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  for (const std::string& p : parts) m += "--" + boundary + "\r\n" + p + "\r\n";
  return m + "--" + boundary + "--\r\n";
}

// A mail of the entity, whose subject is `subject`.
inline std::string Mail(const std::string& subject, const std::string& entity) {
  return "From: s@outside.test\r\nTo: ann@example.test\r\nSubject: " + subject + "\r\nMessage-ID: <" +
         std::to_string(std::hash<std::string>{}(subject)) + "@shapes.test>\r\nMIME-Version: 1.0\r\n" + entity;
}

// ---- BER ----

inline std::string BerLength(size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string bytes;
  for (size_t v = n; v > 0; v >>= 8) bytes.insert(bytes.begin(), static_cast<char>(v & 0xFF));
  return std::string(1, static_cast<char>(0x80 | bytes.size())) + bytes;
}
// One element: definite, or indefinite (constructed only) with its
// end-of-contents octets.
inline std::string Ber(unsigned tag, const std::string& contents, bool indefinite = false) {
  if (indefinite) return std::string(1, static_cast<char>(tag)) + '\x80' + contents + std::string(2, '\0');
  return std::string(1, static_cast<char>(tag)) + BerLength(contents.size()) + contents;
}

// A CMS SignedData carrying `content` (its signer infos left empty): DER,
// or BER with indefinite lengths whose content is a constructed octet
// string of pieces of at most 100 octets.
inline std::string SignedData(const std::string& content, bool indefinite) {
  const std::string signedDataOid("\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02", 9);
  const std::string dataOid("\x2A\x86\x48\x86\xF7\x0D\x01\x07\x01", 9);
  const std::string sha256("\x60\x86\x48\x01\x65\x03\x04\x02\x01", 9);
  std::string octets;
  if (indefinite) {
    std::string pieces;
    for (size_t at = 0; at < content.size(); at += 100) pieces += Ber(0x04, content.substr(at, 100));
    octets = Ber(0x24, pieces, true);
  } else {
    octets = Ber(0x04, content);
  }
  const std::string encap = Ber(0x30, Ber(0x06, dataOid) + Ber(0xA0, octets, indefinite), indefinite);
  const std::string digests = Ber(0x31, Ber(0x30, Ber(0x06, sha256)));
  const std::string signedData = Ber(0x30, Ber(0x02, "\x01") + digests + encap + Ber(0x31, ""), indefinite);
  return Ber(0x30, Ber(0x06, signedDataOid) + Ber(0xA0, signedData, indefinite), indefinite);
}

// A mail signed opaquely: its whole entity inside the signature.
inline std::string OpaqueSignedMail(const std::string& subject, const std::string& entity, bool indefinite) {
  return Mail(subject, Part("application/pkcs7-mime; smime-type=signed-data", "base64",
                            Base64(SignedData("MIME-Version: 1.0\r\n" + entity, indefinite)), "smime.p7m"));
}

// An mbox of the mails, each ended by an empty line.
inline std::string Mbox(const std::vector<std::string>& mails) {
  std::string box;
  for (const std::string& m : mails) {
    box += "From s@outside.test Mon Dec 14 12:00:00 2026\r\n" + m;
    box += m.size() >= 2 && m.compare(m.size() - 2, 2, "\r\n") == 0 ? "\r\n" : "\r\n\r\n";
  }
  return box;
}

// The lines of a mail that carry encoded content: more than 60 characters
// without a blank (a header field has blanks), line ends dropped (a
// mailbox keeps line feeds alone).
inline std::vector<std::string> EncodedLines(const std::string& mail) {
  std::vector<std::string> lines;
  for (size_t at = 0, next = 0; at < mail.size(); at = next) {
    next = std::min(mail.find('\n', at), mail.size()) + 1;
    std::string line = mail.substr(at, next - at);
    std::erase_if(line, [](char c) { return c == '\r' || c == '\n'; });
    if (line.size() > 60 && line.find(' ') == std::string::npos) lines.push_back(std::move(line));
  }
  return lines;
}

struct Shape {
  std::string id;
  std::string mail;
};

// `file` as the data of a data: URI: base64, or (`percent`) every byte but
// letters and digits percent-encoded; folded into lines of 76 characters
// (a browser drops line ends in a URL).
inline std::string DataUri(const std::string& file, bool percent) {
  std::string data;
  if (percent) {
    static const char* const kHex = "0123456789ABCDEF";
    size_t line = 0;
    for (unsigned char c : file) {
      const std::string piece =
          std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string{'%', kHex[c >> 4], kHex[c & 15]};
      if (line + piece.size() > 76) {
        data += "\r\n";
        line = 0;
      }
      data += piece;
      line += piece.size();
    }
  } else {
    data = Base64(file);
  }
  return std::string("data:application/octet-stream") + (percent ? "," : ";base64,") + "\r\n" + data;
}

// A mail whose subject is `id` of a text part and `part`.
inline Shape Beside(const std::string& id, const std::string& part) {
  return Shape{id, Mail(id, Multi("b", {Part("text/plain", "", "see the attachment"), part}))};
}

// `file` in a data: URI (base64, or percent-encoded when `percent`; the
// ids then start with "percent-encoded ") where a client that shows
// markup in a browser opens it: a link, an image and a CSS url of an HTML
// part, an image of an SVG part, a link of a quoted-printable HTML part.
inline std::vector<Shape> DataUriShapes(const std::string& file, bool percent = false) {
  const std::string uri = DataUri(file, percent);
  const std::string id = percent ? "percent-encoded data URI in " : "data URI in ";
  const std::string link = "<html><body><p>see <a href=\"" + uri + "\">the file</a></p></body></html>\r\n";
  mime::CMfcString qp;
  mime::EncodeQuotedPrintable(Mfc(link), qp);
  return {
      Beside(id + "an HTML link", Part("text/html", "", link)),
      Beside(id + "an HTML image", Part("text/html", "", "<html><body><img src='" + uri + "'></body></html>\r\n")),
      Beside(id + "a CSS url", Part("text/html", "",
                                    "<html><head><style>body { background: url(\"" + uri +
                                        "\"); }</style></head><body>hi</body></html>\r\n")),
      Beside(id + "an SVG image",
             Part("image/svg+xml", "",
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">"
                  "<image width=\"9\" height=\"9\" xlink:href=\"" +
                      uri + "\"/></svg>\r\n")),
      Beside(id + "quoted-printable HTML", Part("text/html", "quoted-printable", Str(qp))),
  };
}

// Every shape, each a mail whose subject is its id and that carries `file`
// as an attachment named `name` (the quoted-printable text part: as its
// text, without a name; the data: URI shapes: in markup). `withMbox`: also the mbox attachment, for walkers
// that open it (through the engines' own parsing or their own).
inline std::vector<Shape> ClientShapes(const std::string& file, const std::string& name, bool withMbox = true) {
  const std::string body = Part("text/plain", "", "see the attachment");
  const auto attached = [&](const std::string& id, const std::string& encoding, const std::string& encoded) {
    return Beside(id, Part("application/octet-stream", encoding, encoded, name));
  };
  std::vector<Shape> shapes = {
      attached("qp every byte", "quoted-printable", QpEveryByte(file, false, false)),
      attached("qp lower-case digits", "quoted-printable", QpEveryByte(file, true, false)),
      attached("qp LF soft breaks", "quoted-printable", QpEveryByte(file, false, true)),
      {"qp text part", Mail("qp text part", Multi("b", {body, Part("text/plain", "quoted-printable",
                                                                   QpEveryByte(file, false, false))}))},
      attached("cte bas64", "bas64", Base64(file)),
      attached("cte x-base64", "x-base64", Base64(file)),
      attached("cte b64", "b64", Base64(file)),
      attached("cte base-64", "base-64", Base64(file)),
      attached("cte base64 with a parameter", "base64; x=1", Base64(file)),
      attached("cte x-qp", "x-qp", QpEveryByte(file, false, false)),
      attached("base64 with a junk first line", "base64", "this line is no base64!\r\n" + Base64(file)),
      attached("raw, no encoding", "", file),
      attached("raw 7bit", "7bit", file),
      attached("raw 8bit", "8bit", file),
      attached("raw binary", "binary", file),
      {"opaque-signed DER",
       OpaqueSignedMail("opaque-signed DER",
                        Multi("s", {body, Part("application/octet-stream", "base64", Base64(file), name)}), false)},
      {"opaque-signed BER",
       OpaqueSignedMail("opaque-signed BER",
                        Multi("s", {body, Part("application/octet-stream", "base64", Base64(file), name)}), true)},
  };
  for (Shape& shape : DataUriShapes(file)) shapes.push_back(std::move(shape));
  if (withMbox) {
    const std::string inner = Multi("m", {body, Part("application/octet-stream", "base64", Base64(file), name)});
    const std::string box = Mbox({Mail("first", body), Mail("second", body), Mail("third", inner)});
    shapes.push_back(
        {"mbox of three",
         Mail("mbox of three", Multi("b", {body, Part("application/mbox", "base64", Base64(box), "mails.mbox")}))});
  }
  return shapes;
}

}  // namespace velmoran::test::shapes
