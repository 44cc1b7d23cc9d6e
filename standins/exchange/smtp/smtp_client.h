#pragma once
// A small SMTP client over TCP: the host's re-injection into the MTA, and
// tests' way to hand mail to a server. One command at a time: each call
// sends a line and reads the whole reply; every read waits at most the
// time-out given at construction, and a reply is bounded (kMaxReplyLines of
// kMaxReplyLineBytes). A failed connection, a time-out or a malformed reply
// reads as code 0 and closes the connection.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::exchange::smtp {

struct SmtpReply {
  int code = 0;                    // 0: no (valid) reply
  std::vector<std::string> lines;  // the text after "NNN-" / "NNN "
  bool positive() const { return code >= 200 && code < 400; }
  std::string text() const;  // code and lines, for a log line
};

class SmtpClient {
 public:
  static constexpr size_t kMaxReplyLines = 100;
  static constexpr size_t kMaxReplyLineBytes = 4096;

  explicit SmtpClient(uint32_t timeoutMs) : m_timeoutMs(timeoutMs) {}
  ~SmtpClient();
  SmtpClient(const SmtpClient&) = delete;
  SmtpClient& operator=(const SmtpClient&) = delete;

  // Connects and returns the greeting.
  SmtpReply Connect(const std::string& address, uint16_t port);
  // EHLO; remembers the extensions the server names.
  SmtpReply Ehlo(const std::string& name);
  bool HasExtension(std::string_view keyword) const;
  // One command line (the line end is added).
  SmtpReply Command(std::string_view line);
  // The message after a 354: dot-stuffed, CRLF line ends, then ".".
  SmtpReply SendContent(std::string_view content);
  void Close();
  bool connected() const { return m_fd >= 0; }

 private:
  bool SendAll(std::string_view bytes);
  SmtpReply ReadReply();
  bool ReadLine(std::string& line);

  uint32_t m_timeoutMs;
  int m_fd = -1;
  std::string m_buffer;
  std::vector<std::string> m_extensions;
};

// True when `reply` has `code`; otherwise false with `what` and the reply
// in `why`.
bool ExpectReply(const SmtpReply& reply, int code, const std::string& what, std::string& why);

// One mail on a connection that said EHLO: MAIL FROM:<from> (and
// `mailParameters`), RCPT TO for each recipient, DATA and the content.
// False at the first refusal, with that step and its reply in `why`.
bool SendTransaction(SmtpClient& client, const std::string& from, const std::string& mailParameters,
                     const std::vector<std::string>& recipients, std::string_view content, std::string& why);

// The text written for DATA: each line end made CRLF, a dot at a line start
// doubled, a final CRLF added when missing, then ".\r\n".
std::string DotStuff(std::string_view content);

}  // namespace velmoran::exchange::smtp
