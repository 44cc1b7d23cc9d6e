#pragma once
// Mails that an ordinary mail library reads more leniently than the MIME
// rules, for the tests of the walks, and that library itself (Python's email
// package) as the reader a walk is compared with. Header only.
//
// LenientShapes: each shape carries one file, base64-encoded, as
// application/octet-stream named f.bin, where its header block or its
// delimiters bend the rules: a top header block ended by a lone CR, a line of
// NUL or of a form feed (the mail ending with an empty line), or by no empty
// line at all; a part's header block with no empty line, a ";" line in its
// place, or the file's first base64 line above it, or a line of one tab or
// one space between its fields; the first of two pieces of a partial mail;
// a part after a delimiter and a closing delimiter right below it; an inner
// boundary that begins with the outer one's closing delimiter; a boundary
// with trailing blanks inside its quotes; a line of blanks above the
// top-level Content-Type; a mail inside message/partial numbered 01, 2 or
// not at all, message/x-anything and message/external-body.
//
// LenientLeaves runs python3 once over a batch of mails (written into `dir`)
// and gives, for each mail in order, the decoded content of every leaf part
// the reader finds (Message.walk, get_payload(decode=True)).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "mime/codec.h"
#include "tests/support/run_program.h"

namespace velmoran::test {

struct MailShape {
  const char* what;
  std::string mail;
};

inline std::vector<MailShape> LenientShapes(const std::string& file) {
  mime::CMfcString encoded;
  mime::EncodeBase64(mime::CMfcString(file.data(), static_cast<uint32_t>(file.size())), encoded);
  const std::string b64(encoded.data(), encoded.length());
  // Where the first line above the empty line ends: after the first base64
  // line, or in the middle of a file that takes one line.
  const size_t lineEnd = b64.find("\r\n");
  const size_t cut = lineEnd != std::string::npos && lineEnd + 2 < b64.size() ? lineEnd + 2 : b64.size() / 8 * 4;
  const std::string head = "From: a@example.org\r\nTo: b@example.org\r\nSubject: t\r\nMIME-Version: 1.0\r\n";
  const std::string fields =
      "Content-Type: application/octet-stream; name=\"f.bin\"\r\nContent-Transfer-Encoding: base64\r\n";
  const std::string opening =
      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\npreamble\r\n--b1\r\n"
      "Content-Type: text/plain\r\n\r\nhello\r\n\r\n--b1\r\n";
  const auto multipart = [&](const std::string& part) { return head + opening + part + "\r\n--b1--\r\n"; };
  const std::string attached = multipart(fields + "\r\n" + b64);
  return {
      {"a lone CR ends the top header block", head + fields + "\r" + b64 + "\r\n"},
      {"a NUL line ends the top header block", head + fields + std::string(1, '\0') + "\r\n" + b64 + "\r\n\r\n"},
      {"a form feed line ends the top header block", head + fields + "\f\r\n" + b64 + "\r\n\r\n"},
      {"no empty line below the top header block", head + fields + b64},
      {"no empty line below a part's header block", multipart(fields + b64)},
      {"a ';' line below a part's header block", multipart(fields + ";\r\n" + b64)},
      {"the first base64 line above the empty line", multipart(fields + b64.substr(0, cut) + "\r\n" + b64.substr(cut))},
      {"the first of two pieces of a partial mail",
       head + "Content-Type: message/partial; id=\"p@x\"; number=1; total=2\r\n\r\n" + attached},
      {"a part after a delimiter and a closing one",
       head +
           "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\npreamble\r\n--b1\r\nContent-Type: text/plain\r\n\r\n"
           "hello\r\n\r\n--b1\t\r\n--b1--\r\n" +
           fields + "\r\n" + b64},
      {"an inner boundary that begins with the outer one's closing delimiter",
       head +
           "Content-Type: multipart/mixed; boundary=\"U01\"\r\n\r\n--U01\r\n"
           "Content-Type: multipart/mixed; boundary=\"U01--x\"\r\n\r\n--U01--x\r\nContent-Type: text/plain\r\n\r\n"
           "hello\r\n--U01--x\r\n" +
           fields + "\r\n" + b64 + "--U01--x--\r\n--U01--\r\n"},
      {"a line of one tab between a part's fields, no empty line",
       multipart(
           "Content-Type: application/octet-stream; name=\"f.bin\"\r\n\t\r\nContent-Transfer-Encoding: base64\r\n" +
           b64)},
      {"a line of one space between a part's fields, no empty line",
       multipart(
           "Content-Type: application/octet-stream; name=\"f.bin\"\r\n \r\nContent-Transfer-Encoding: base64\r\n" +
           b64)},
      {"a boundary with trailing blanks inside its quotes",
       head +
           "Content-Type: multipart/mixed; boundary=\"b1  \"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\n"
           "hello\r\n--b1\r\n" +
           fields + "\r\n" + b64 + "--b1--\r\n"},
      {"a line of blanks above the top-level Content-Type",
       head + "  \r\n" + opening + fields + "\r\n" + b64 + "--b1--\r\n"},
      {"message/partial numbered 01 holding a mail",
       head + "Content-Type: message/partial; id=\"p@x\"; number=01; total=1\r\n\r\n" + attached},
      {"message/partial numbered 2 holding a mail",
       head + "Content-Type: message/partial; id=\"p@x\"; number=2; total=2\r\n\r\n" + attached},
      {"message/partial with no number holding a mail",
       head + "Content-Type: message/partial; id=\"p@x\"\r\n\r\n" + attached},
      {"message/x-anything holding a mail", head + "Content-Type: message/x-anything\r\n\r\n" + attached},
      {"message/external-body holding a mail",
       head + "Content-Type: message/external-body; access-type=x-mail\r\n\r\n" + attached},
  };
}

inline std::optional<std::vector<std::vector<std::string>>> LenientLeaves(const std::vector<std::string>& mails,
                                                                          const std::filesystem::path& dir) {
  const std::filesystem::path script = dir / "lenient_leaves.py";
  std::ofstream(script) << "import email, email.policy, sys\n"
                           "for name in sys.argv[1:]:\n"
                           "    with open(name, 'rb') as f:\n"
                           "        m = email.message_from_binary_file(f, policy=email.policy.compat32)\n"
                           "    for p in m.walk():\n"
                           "        if not p.is_multipart():\n"
                           "            print((p.get_payload(decode=True) or b'').hex())\n"
                           "    print()\n";
  std::vector<std::string> argv{"python3", script.string()};
  for (size_t i = 0; i < mails.size(); ++i) {
    const std::filesystem::path file = dir / ("mail" + std::to_string(i) + ".eml");
    std::ofstream(file, std::ios::binary) << mails[i];
    argv.push_back(file.string());
  }
  std::string out;
  if (RunProgram(argv, dir, &out) != 0) return std::nullopt;
  std::vector<std::vector<std::string>> leaves(1);
  size_t at = 0;
  for (size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string hex = out.substr(at, end - at);
    if (hex.empty()) {
      leaves.emplace_back();
      continue;
    }
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes += static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16));
    leaves.back().push_back(bytes);
  }
  leaves.pop_back();
  if (leaves.size() != mails.size()) return std::nullopt;
  return leaves;
}

}  // namespace velmoran::test
