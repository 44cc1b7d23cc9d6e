#pragma once
// The SMTP server's reader of client bytes: command lines and the DATA
// phase, and the parsers of the commands' arguments. Everything here reads
// bytes from outside and is bounded: in memory, a command line and the
// part of a message below its content store's threshold.
//
// SmtpReader buffers what the socket gave (Feed) and hands out, in command
// mode, one line at a time without its line end (LF or CRLF). A line longer
// than `maxLineBytes` is skipped up to its LF and reported as LineTooLong;
// the buffer never holds more than that while it waits for a line end. After
// BeginData it reads the message up to the line "." alone: leading dots are
// unstuffed, every line end becomes CRLF, and the text goes into a
// mailmsg::ContentWriter of the reader's content store (past its threshold,
// an unnamed file); once the text would pass `maxMessageBytes` it is dropped
// and the rest read to the end (tooBig()), and when its file cannot be
// written it is dropped likewise (lost()).
// Bytes after the end of DATA stay buffered for the next command
// (pipelining).
//
// Arguments: ParsePath reads "FROM:<address> params" and "TO:<address>
// params" (the keyword without regard to case, blanks after the colon
// allowed, a bare address without brackets taken too); ParseXforward reads
// "NAME=value ..." pairs of the XFORWARD command into their slots, decoding
// xtext ("+HH"). An attribute whose value is "[UNAVAILABLE]" or
// "[TEMPUNAVAIL]" reads as absent.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "standins/exchange/mailmsg/content_bytes.h"

namespace velmoran::exchange::smtp {

enum class Verb { Ehlo, Helo, Xforward, Mail, Rcpt, Data, Rset, Noop, Quit, Unknown };

struct Command {
  Verb verb = Verb::Unknown;
  std::string_view argument;  // after the verb and its blanks
};

// The verb (without regard to case) and its argument.
Command ParseCommand(std::string_view line);

// The address (without its brackets) and the parameters that follow it;
// false when the argument is not "<keyword>:<path> ...".
bool ParsePath(std::string_view argument, std::string_view keyword, std::string& address, std::string& parameters);

// The value of one "KEY=value" parameter among blank-separated parameters
// (the key without regard to case); nullopt when absent.
std::optional<std::string_view> FindParameter(std::string_view parameters, std::string_view key);

// XFORWARD's attributes, in the order the command names them.
enum class XforwardField { Name, Addr, Port, Proto, Helo, Ident, Source, Count };
constexpr const char* kXforwardNames[] = {"NAME", "ADDR", "PORT", "PROTO", "HELO", "IDENT", "SOURCE"};
constexpr size_t kMaxXforwardValue = 255;

struct XforwardAttributes {
  std::array<std::optional<std::string>, static_cast<size_t>(XforwardField::Count)> values;
  const std::optional<std::string>& operator[](XforwardField f) const { return values[static_cast<size_t>(f)]; }
  std::optional<std::string>& operator[](XforwardField f) { return values[static_cast<size_t>(f)]; }
  bool any() const;
};

// Adds the attributes of one XFORWARD argument; false (nothing changed)
// for an unknown attribute, a pair without "=", an empty argument, a bad
// xtext escape or a value longer than kMaxXforwardValue.
bool ParseXforward(std::string_view argument, XforwardAttributes& into);

// A value written as xtext ('+', '=', controls, blanks and bytes above 126
// as "+HH").
std::string EncodeXtext(std::string_view value);

class SmtpReader {
 public:
  enum class Result { NeedMore, Line, LineTooLong, DataDone };

  SmtpReader(size_t maxLineBytes, size_t maxMessageBytes, mailmsg::ContentStore store = {});

  void Feed(const char* data, size_t size);
  // Command mode: the next line; data mode: DataDone once the message ended.
  Result Next(std::string& line);
  void BeginData();
  bool inData() const { return m_inData; }
  // The message of the DATA phase that ended (null when too big or lost).
  std::shared_ptr<mailmsg::ContentBytes> TakeContent();
  bool tooBig() const { return m_tooBig; }
  bool lost() const { return m_lost; }
  // Bytes waiting to be read.
  size_t buffered() const { return m_buffer.size() - m_pos; }

 private:
  Result NextLine(std::string& line);
  Result NextData();
  void Append(std::string_view text);
  void Compact();

  size_t m_maxLine;
  size_t m_maxMessage;
  std::string m_buffer;
  size_t m_pos = 0;
  bool m_skipping = false;  // dropping an over-long command line
  bool m_inData = false;
  bool m_lineStart = true;  // DATA: the next byte starts a line
  bool m_tooBig = false;
  bool m_lost = false;
  const mailmsg::ContentStore m_store;
  std::unique_ptr<mailmsg::ContentWriter> m_content;
};

}  // namespace velmoran::exchange::smtp
