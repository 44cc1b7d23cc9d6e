#pragma once
// A small SMTP client over TCP or a Unix socket: the host's re-injection into the MTA, and
// tests' way to hand mail to a server. One command at a time: each call
// sends a line and reads the whole reply; every read waits at most the
// time-out given at construction, and a reply is bounded (kMaxReplyLines of
// kMaxReplyLineBytes). A failed connection, a time-out or a malformed reply
// reads as code 0 and closes the connection.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::exchange::smtp {

// Content read in pieces (a message in a file): copies `length` bytes from
// `offset` into `out`; false when they cannot be read.
using ContentReader = std::function<bool(size_t offset, char* out, size_t length)>;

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
  // Connects over a Unix socket without reading anything yet: peerAccount()
  // then names the account the server runs as, and Greeting() reads its
  // greeting. False when no server takes the connection at once.
  bool OpenUnix(const std::string& path);
  SmtpReply Greeting();
  static constexpr uid_t kNoPeerAccount = static_cast<uid_t>(-1);
  uid_t peerAccount() const { return m_peerAccount; }
  // After Connect: the account of the server's end of the TCP connection
  // (the socket that accepted it, asked once the server has spoken, since
  // only then is it the accepting process's), kNoPeerAccount when it is not
  // known; `local` says whether the server is on this machine (a loopback
  // address, or our own), where any account may take a free port.
  uid_t TcpServerAccount(bool& local) const;
  // EHLO; remembers the extensions the server names.
  SmtpReply Ehlo(const std::string& name);
  bool HasExtension(std::string_view keyword) const;
  // One command line (the line end is added).
  SmtpReply Command(std::string_view line);
  // Several command lines in one write, then their replies in command
  // order; fewer replies when one does not come (the connection is closed).
  std::vector<SmtpReply> Commands(const std::vector<std::string>& lines);
  // The message after a 354: dot-stuffed, CRLF line ends, then ".". The
  // second form reads and sends it in pieces of kContentPieceBytes; a piece
  // that cannot be read closes the connection (the message is never ended).
  SmtpReply SendContent(std::string_view content);
  SmtpReply SendContent(size_t size, const ContentReader& read);
  static constexpr size_t kContentPieceBytes = 64 * 1024;
  void Close();
  bool connected() const { return m_fd >= 0; }

 private:
  bool SendAll(std::string_view bytes);
  SmtpReply ReadReply();
  bool ReadLine(std::string& line);

  uint32_t m_timeoutMs;
  int m_fd = -1;
  uid_t m_peerAccount = kNoPeerAccount;
  std::string m_buffer;
  std::vector<std::string> m_extensions;
};

// True when `reply` has `code`; otherwise false with `what` and the reply
// in `why`.
bool ExpectReply(const SmtpReply& reply, int code, const std::string& what, std::string& why);

// Where a transaction failed: at its first reply (nothing was accepted
// yet), or later.
enum class TransactionStep { None, First, Later };

// One mail on a connection that said EHLO: the `lead` commands (each
// answered 250, e.g. XFORWARD), MAIL FROM:<from> (and `mailParameters`),
// RCPT TO for each recipient, DATA and the content. When the server offers
// PIPELINING, the commands up to DATA go in one write. False at the first
// refusal, with that step and its reply in `why` and the step in `failed`;
// the connection is then closed (a DATA it may have opened is never ended).
bool SendTransaction(SmtpClient& client, const std::vector<std::string>& lead, const std::string& from,
                     const std::string& mailParameters, const std::vector<std::string>& recipients,
                     std::string_view content, std::string& why, TransactionStep* failed = nullptr);
bool SendTransaction(SmtpClient& client, const std::vector<std::string>& lead, const std::string& from,
                     const std::string& mailParameters, const std::vector<std::string>& recipients, size_t contentSize,
                     const ContentReader& read, std::string& why, TransactionStep* failed = nullptr);
inline bool SendTransaction(SmtpClient& client, const std::string& from, const std::string& mailParameters,
                            const std::vector<std::string>& recipients, std::string_view content, std::string& why) {
  return SendTransaction(client, {}, from, mailParameters, recipients, content, why);
}

// The text written for DATA: each line end made CRLF, a dot at a line start
// doubled, a final CRLF added when missing, then ".\r\n".
std::string DotStuff(std::string_view content);

// The same for a text given in pieces: Add appends each piece stuffed to
// `out`, End the final CRLF when missing and ".\r\n".
class DotStuffer {
 public:
  void Add(std::string_view piece, std::string& out);
  void End(std::string& out);

 private:
  bool m_lineStart = true;
  bool m_lastCr = false;
};

}  // namespace velmoran::exchange::smtp
