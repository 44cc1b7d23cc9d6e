#pragma once
// Files that carry another file where a client, or the program it hands the
// file to, unpacks it: an RTF document with an embedded object (an OLE1
// object of class Package, of another class, or the bare file), an
// iCalendar text with an inline binary attachment (base64 on folded
// lines), a PDF whose embedded file stream has no filter. Header only, with
// nothing but the standard library, for the MIME library's unit tests and
// the mail shapes of tests/support/carrier_shapes.h alike.
#include <cstdint>
#include <string>
#include <vector>

namespace velmoran::test::carriers {

inline std::string Le16(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
inline std::string Le32(uint32_t v) {
  return Le16(static_cast<uint16_t>(v & 0xFFFF)) + Le16(static_cast<uint16_t>(v >> 16));
}

// Hexadecimal digits of `bytes` (upper or lower case), a line break (CR LF)
// after every `line` digits (0: none) and a blank after every `blank`
// digits (0: none).
inline std::string Hex(const std::string& bytes, bool upper = false, size_t line = 0, size_t blank = 0) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  size_t n = 0;
  for (unsigned char c : bytes) {
    for (int nibble : {c >> 4, c & 15}) {
      out += digits[nibble];
      ++n;
      if (line != 0 && n % line == 0) out += "\r\n";
      if (blank != 0 && n % blank == 0) out += ' ';
    }
  }
  return out;
}

// The native data of a Packager object: its label, the path it came from
// and the file.
inline std::string PackageNative(const std::string& name, const std::string& path, const std::string& file) {
  const std::string temp = "C:\\Users\\u\\AppData\\Local\\Temp\\" + name;
  return Le16(2) + name + '\0' + path + '\0' + Le16(0) + Le16(3) + Le32(static_cast<uint32_t>(temp.size() + 1)) + temp +
         '\0' + Le32(static_cast<uint32_t>(file.size())) + file + Le32(0);
}

// An embedded OLE1 object of `className` holding `native`.
inline std::string Ole1Object(const std::string& className, const std::string& native) {
  const auto lp = [](const std::string& s) { return Le32(static_cast<uint32_t>(s.size() + 1)) + s + '\0'; };
  return Le32(0x00000501) + Le32(2) + lp(className) + lp("") + lp("") + Le32(static_cast<uint32_t>(native.size())) +
         native;
}

// An OLE1 Package object holding `file` under `name`.
inline std::string PackageObject(const std::string& name, const std::string& file) {
  return Ole1Object("Package", PackageNative(name, "C:\\Users\\u\\Desktop\\" + name, file));
}

// An RTF document with one embedded object whose \objdata holds `objdataText`
// (hexadecimal digits as written) of class `className`.
inline std::string RtfWithObject(const std::string& objdataText, const std::string& className = "Package") {
  return "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0\\fswiss Arial;}}\r\n\\pard\\f0\\fs20 See the package below.\\par\r\n"
         "{\\object\\objemb{\\*\\objclass " +
         className + "}\\objw1440\\objh960{\\*\\objdata\r\n" + objdataText +
         "\r\n}{\\result{\\pict\\wmetafile8\\picw32\\pich32 0100090000}}}\\par\r\n}\r\n";
}

// A picture of a small PNG in an RTF document, and no object.
inline std::string RtfWithPicture() {
  return "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0\\fswiss Arial;}}\r\n\\pard\\f0\\fs20 The logo:\\par\r\n"
         "{\\pict\\pngblip\\picw1\\pich1\\picwgoal15\\pichgoal15\r\n"
         "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c489\r\n"
         "0000000d4944415478da63f8cfc0500f0003860180"
         "5a347d6b0000000049454e44ae426082}\\par\r\n}\r\n";
}

// RFC 5545 folding: lines of at most 75 octets, continued on lines that
// begin with a blank.
inline std::string Folded(const std::string& line) {
  std::string out = line.substr(0, 75);
  for (size_t at = 75; at < line.size(); at += 74) out += "\r\n " + line.substr(at, 74);
  return out + "\r\n";
}

// An invitation; `attach` is its ATTACH property lines (folded), or none.
inline std::string Calendar(const std::string& attach) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Planner 1.0//EN\r\nMETHOD:REQUEST\r\n"
         "BEGIN:VEVENT\r\nUID:20261214T120000Z-1@example.test\r\nDTSTAMP:20261214T120000Z\r\n"
         "DTSTART:20261215T090000Z\r\nDTEND:20261215T100000Z\r\nSUMMARY:Quarterly review\r\n"
         "ORGANIZER;CN=Sam:mailto:s@outside.test\r\nATTENDEE;CN=Ann;RSVP=TRUE:mailto:ann@example.test\r\n" +
         attach + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The ATTACH property of an inline binary: `base64` (on one line, no
// breaks) folded.
inline std::string InlineAttach(const std::string& base64, const std::string& name = "tool.exe") {
  return Folded("ATTACH;FMTTYPE=application/octet-stream;ENCODING=BASE64;VALUE=BINARY;X-FILENAME=" + name + ":" +
                base64);
}

// A PDF of one page whose document names one embedded file, `name` holding
// `file`; the file's stream has `filter` in its dictionary (none when
// empty: the bytes as they are).
inline std::string PdfWithEmbeddedFile(const std::string& name, const std::string& file,
                                       const std::string& filter = "") {
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R /Names << /EmbeddedFiles << /Names [(" + name + ") 4 0 R] >> >> >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>",
      "<< /Type /Filespec /F (" + name + ") /UF (" + name + ") /EF << /F 5 0 R >> >>",
      "<< /Type /EmbeddedFile " + (filter.empty() ? std::string() : "/Filter " + filter + " ") + "/Length " +
          std::to_string(file.size()) + " >>\r\nstream\r\n" + file + "\r\nendstream",
  };
  std::string pdf = "%PDF-1.7\r\n%\xe2\xe3\xcf\xd3\r\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\r\n" + objects[i] + "\r\nendobj\r\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\r\n0 " + std::to_string(objects.size() + 1) + "\r\n0000000000 65535 f\r\n";
  for (size_t offset : offsets) {
    std::string digits = std::to_string(offset);
    pdf += std::string(10 - digits.size(), '0') + digits + " 00000 n\r\n";
  }
  return pdf + "trailer\r\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\r\nstartxref\r\n" +
         std::to_string(xref) + "\r\n%%EOF\r\n";
}

}  // namespace velmoran::test::carriers
