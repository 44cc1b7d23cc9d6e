// The properties the host reads from a mail's envelope and header block:
// which field counts, unfolding, the end of the header block, the cut at
// kMaxFieldValue, and no line end in any value (XFORWARD's xtext included).
#include "standins/exchange/smtp/message_fields.h"

#include <gtest/gtest.h>

#include <string>

#include "standins/exchange/mailmsg/mailmsg.h"

namespace velmoran::exchange::smtp {
namespace {

TEST(MessageFields, PropertiesOfEnvelopeAndHeaders) {
  const std::string longValue(kMaxFieldValue + 10, 'v');
  struct Case {
    const char* name;
    const char* addr;  // XFORWARD ADDR and HELO, decoded; nullptr: absent
    const char* helo;
    std::string content;
    MessageProperties expected;
  };
  const Case cases[] = {
      {"fields, folded, first of their name, without regard to case",
       "192.0.2.7",
       "client.test",
       "Received: x\r\nmessage-id : <1@x>\r\nSubject: one\r\n  two\r\n\tthree \r\nSubject: second\r\nfrom:\tf@x\r\n"
       "To: a@y,\r\n b@y\r\n\r\nCc: in the body\r\n",
       {{IMMPID_MP_CONNECTION_IP_ADDRESS, "192.0.2.7"},
        {IMMPID_MP_HELO_DOMAIN, "client.test"},
        {IMMPID_MP_RFC822_MSG_ID, "<1@x>"},
        {IMMPID_MP_RFC822_MSG_SUBJECT, "one  two\tthree"},
        {IMMPID_MP_RFC822_FROM_ADDRESS, "f@x"},
        {IMMPID_MP_RFC822_TO_ADDRESS, "a@y, b@y"}}},
      {"LF line ends, no end of the header block, empty values",
       nullptr,
       nullptr,
       "Subject:   \nTo:\nCc: c@y\n",
       {{IMMPID_MP_RFC822_CC_ADDRESS, "c@y"}}},
      {"a long value is cut",
       nullptr,
       nullptr,
       "Subject: " + longValue + "\r\n\r\n",
       {{IMMPID_MP_RFC822_MSG_SUBJECT, longValue.substr(0, kMaxFieldValue)}}},
      {"line ends in XFORWARD values become blanks",
       " 192.0.2.8\r\n",
       "a\r\nSubject: b",
       "",
       {{IMMPID_MP_CONNECTION_IP_ADDRESS, "192.0.2.8"}, {IMMPID_MP_HELO_DOMAIN, "a  Subject: b"}}},
      {"an XFORWARD value of line ends only gives none", "\r\n", "\n", "", {}},
  };
  for (const Case& c : cases) {
    Envelope envelope;
    if (c.addr) envelope.xforward[XforwardField::Addr] = c.addr;
    if (c.helo) envelope.xforward[XforwardField::Helo] = c.helo;
    EXPECT_EQ(PropertiesOf(envelope, c.content), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace velmoran::exchange::smtp
