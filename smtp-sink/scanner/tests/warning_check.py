# Prints what Python's email package reads in a warning message, in the form
# warning_gmime_check prints it: header names, From and Subject decoded, the
# text part's decoded bytes in hex, and the subject of the attached mail.
import email
import email.policy
import sys

m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.default)
# The Content-* fields are left out: GMime keeps them apart from the list.
print('headers:' + ','.join(k.lower() for k in m.keys() if not k.lower().startswith('content-')))
print('from:' + str(m['from'] or ''))
print('subject:' + str(m['subject'] or ''))
for p in m.iter_parts():
    if p.get_content_type() == 'text/plain':
        print('text:' + (p.get_payload(decode=True) or b'').hex())
    elif p.get_content_type() == 'message/rfc822':
        print('inner-subject:' + str(p.get_payload(0)['subject'] or ''))
