# Prints what Python's email package reads in a mail file: the header names,
# From, To, Subject and Message-ID, the content type, and the decoded body
# as hexadecimal UTF-8 with LF line ends.
import email
import email.policy
import sys

m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.default)
print('headers:' + ','.join(k.lower() for k in m.keys()))
for name in ('from', 'to', 'subject', 'message-id'):
    print(name + ':' + str(m[name] or ''))
print('type:' + m.get_content_type() + ';' + str(m.get_content_charset()))
print('body:' + m.get_content().replace('\r\n', '\n').encode('utf-8').hex())
