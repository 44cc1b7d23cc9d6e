# Prints what Python's email package reads in a message file, in the form
# gmime_check prints it: header names, subject, To addresses, the vltid and
# Message-Id values, then one line per leaf part.
import email
import email.policy
import hashlib
import sys

m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.default)
print('headers:' + ','.join(k.lower() for k in m.keys()))
print('subject:' + str(m['subject'] or ''))
to = m['to']
print('to:' + (','.join(a.addr_spec for a in to.addresses) if to is not None else ''))
print('vltid:' + str(m['x-nvavag4mse-vltid'] or ''))
print('message-id:' + str(m['message-id'] or '').strip())
for p in m.walk():
    if p.is_multipart():
        continue
    data = p.get_payload(decode=True) or b''
    print('part:%s|%s|%d|%s' % (p.get_content_type(), p.get_filename() or '', len(data),
                                hashlib.sha256(data).hexdigest()))
