# The same rebuild as release_rebuild with Python's email package: read the
# stored file, build a multipart/mixed message with a quoted-printable UTF-8
# explanation and the base64 attachment, write it under a temporary name and
# link it into place; then remove it.
#   python3 py_rebuild.py STORED_FILE OUT_DIR COUNT
import email.charset
import email.policy
import os
import resource
import sys
import time
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

stored_file, out_dir, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
qp = email.charset.Charset('utf-8')
qp.body_encoding = email.charset.QP
stored = 0
t0 = time.monotonic()
for i in range(count):
    with open(stored_file, 'rb') as f:
        data = f.read()
    msg = MIMEMultipart('mixed')
    msg['From'] = 'postmaster@example.test'
    msg['To'] = 'alice@example.test, bob@example.test'
    msg['Subject'] = 'Released: report.bin'
    msg['Date'] = email.utils.formatdate(1700000000, localtime=True)
    msg['Message-Id'] = '<FROMVLT4711Z1@example.test.0>'
    msg['x-nvavag4mse-vltid'] = '0,1,4711,none'
    text = MIMEText('', 'plain')
    text.set_payload('The attachment report.bin (%d bytes) was released from the quarantine (id 4711).\n'
                     % len(data), qp)
    msg.attach(text)
    att = MIMEApplication(data, 'octet-stream')
    att.add_header('Content-Disposition', 'attachment', filename='report.bin')
    msg.attach(att)
    blob = msg.as_bytes(policy=email.policy.SMTP)
    temp = os.path.join(out_dir, '.NVAVMSE%d.eml.tmp' % i)
    path = os.path.join(out_dir, 'NVAVMSE%d.eml' % i)
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, blob)
    os.close(fd)
    os.link(temp, path)
    os.unlink(temp)
    os.unlink(path)
    stored += len(data)
seconds = time.monotonic() - t0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print('rebuilds_per_s=%.2f mb_per_s=%.1f peak_kb=%d' % (count / seconds, stored / seconds / 1e6, peak))
