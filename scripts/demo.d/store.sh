# Real-time store scanner: libnvavsapi.so registered with exchreg and loaded
# by the Information Store host exchis; mail delivered into a mailbox is
# scanned by a scan server of its own (nvavsd on a free port) before
# exchstore read gets it. An infected attachment comes back as the
# "text/plain" warning named by the replacement template, and the object
# itself is in the quarantine manager (vltctl list).
exchis=$(find_bin exchis)
exchreg=$(find_bin exchreg)
nvavsapi=$(find "$build" -type f -name libnvavsapi.so -print -quit)
reg=$(find_bin reg)
if [ -n "$exchis" ] && [ -n "$exchreg" ] && [ -n "$nvavsapi" ] && [ -n "$reg" ] && [ -n "$exchstore" ] &&
  [ -n "$nvavsd" ] && [ -n "$vlt" ] && [ -n "$vltctl" ]; then
  echo "== real-time store scanner (libnvavsapi.so) in the Information Store host (exchis)"
  sport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  "$nvmactl" policy set 1.3.6.1.4.1.6047.18.1.11.20 "$sport" >/dev/null
  "$nvavsd" -a >"$root/store-nvavsd.log" 2>&1 &
  store_nvavsd=$!
  pids+=($store_nvavsd)
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$sport") 2>/dev/null && break; sleep 0.1; done
  cat >"$root/store-policy.txt" <<'POLICY'
1.3.6.1.4.1.6047.20.1.100.40.10 = table
| 1, "Unsafe Files", 1, "*.com\n*.exe\n*.zip"
1.3.6.1.4.1.6047.20.1.100.40.20 = table
| 1, "Default Replacement Text", "VirusWarning.txt", "$NAMES-OF-VIRUSES was found in $NAMES-OF-INFECTED-FILES and removed. Quarantine id: $QUARANTINE-ID"
POLICY
  "$nvmactl" policy import "$root/store-policy.txt"
  # The MIB version the library's agent connection is confirmed by.
  "$nvmactl" policy set 1.3.6.1.4.1.6047.20.2.4 1
  "$nvmactl" policy set 1.3.6.1.4.1.6047.20.1.100.70.10 "127.0.0.1:$sport" --string
  "$nvmactl" policy set 1.3.6.1.4.1.6047.20.1.100.70.30 0
  # The quarantine manager takes the infected objects; the library's work
  # files go to a folder of its own.
  mkdir -p -m 700 "$root/store-work"
  "$nvmactl" policy set 1.3.6.1.4.1.6047.20.1.100.70.70 "$root/store-work" --string >/dev/null
  "$nvmactl" policy set 1.3.6.1.4.1.6047.20.1.100.50.20 "$root/vlt/quarantine" --string >/dev/null
  "$nvmactl" policy set 1.3.6.1.4.1.6047.20.1.100.50.300 "$root/vlt/log" --string >/dev/null
  "$vlt" -a 2>"$root/store-vlt.log" &
  store_vlt=$!
  pids+=($store_vlt)
  for _ in $(seq 100); do [ -S "$root/run/com/44a40492-41d7-4e66-af17-fe4347eafdbf.sock" ] && break; sleep 0.1; done
  "$exchis" --install
  "$exchstore" create STORE1 mailbox
  "$exchstore" mailbox STORE1 corp.test demo
  "$exchreg" "$nvavsapi"
  virusscan='HKLM\SYSTEM\CurrentControlSet\Services\MSExchangeIS\VirusScan'
  for v in Library Enabled ReloadNow ScanTimeout ProactiveScanning; do "$reg" query "$virusscan" /v "$v"; done
  "$exchis" &
  exchis_pid=$!
  pids+=($exchis_pid)
  for _ in $(seq 100); do [ -S "$root/run/exchis.sock" ] && break; sleep 0.1; done
  inbox=file://./backofficestorage/corp.test/MBX/demo/Inbox
  store_mail() {  # name, attachment name, attachment file
    {
      printf 'From: Bob Baker <bob@corp.test>\r\nTo: Demo User <demo@corp.test>\r\nSubject: %s\r\n' "$1"
      printf 'MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary="b1"\r\n\r\n'
      printf -- '--b1\r\nContent-Type: text/plain\r\n\r\nPlease see the attachment.\r\n'
      if [ -n "$2" ]; then
        printf -- '--b1\r\nContent-Type: application/octet-stream; name="%s"\r\n' "$2"
        printf 'Content-Disposition: attachment; filename="%s"\r\nContent-Transfer-Encoding: base64\r\n\r\n' "$2"
        base64 "$3" | tr -d '\n' | fold -w 76 | sed 's/$/\r/'
        printf '\r\n'
      fi
      printf -- '--b1--\r\n'
    } >"$root/$1.eml"
    "$exchstore" item "$inbox" "$1" "$root/$1.eml"
  }
  store_read() {
    echo "-- exchstore read $1:"
    if "$exchstore" read "$inbox/$1" "$root/$1.read"; then
      cmp -s "$root/$1.eml" "$root/$1.read" && echo "   served byte for byte" ||
        { echo "   served with a cleaned part:"; sed -n '/^--b1\r$/,$p' "$root/$1.read" | tail -n 8; }
    fi
  }
  printf 'X5O!P%%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' >"$root/eicar.com"
  store_mail clean "" ""
  store_mail eicar eicar.com "$root/eicar.com"
  store_read clean
  store_read eicar
  if [ -f /usr/share/clamav-testfiles/clam.exe ]; then
    python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1], "w").write(sys.argv[2], "clam.exe")' \
      "$root/clam.zip" /usr/share/clamav-testfiles/clam.exe
    echo "-- clam.exe inside a zip, archive scanning off (the real-time default):"
    store_mail zipped clam.zip "$root/clam.zip"
    store_read zipped
    echo "-- archive scanning on (RealtimeVirusScanInsideArchive = 1), the same mail delivered again:"
    "$nvmactl" policy set 1.3.6.1.4.1.6047.20.1.300.10.30.10 1
    sleep 2
    store_mail zipped2 clam.zip "$root/clam.zip"
    store_read zipped2
  fi
  echo "-- the warning attachment that replaced eicar.com, decoded:"
  python3 - "$root/eicar.read" <<'PY'
import email, sys
from email import policy
for part in email.message_from_binary_file(open(sys.argv[1], "rb"), policy=policy.default).walk():
    if part.get_filename() == "VirusWarning.txt":
        print("  ", part.get_content_type(), part.get_filename() + ":", part.get_content().strip())
PY
  echo "-- the quarantined objects (vltctl list), and the store's one (vltctl show)"
  for _ in $(seq 50); do "$vltctl" list | awk -F'\t' '$9 == "eicar"' | grep -q . && break; sleep 0.1; done
  "$vltctl" list
  store_qid=$("$vltctl" list | awk -F'\t' '$9 == "eicar" { print $1; exit }')
  [ -n "$store_qid" ] &&
    "$vltctl" show "$store_qid" | grep -E '^(ObjectId|Sender|Recipients|Subject|MailBoxName|ParentFolder|Reason)\b'
  echo "-- alert 100 (an infected object cleaned in the store):"
  for _ in $(seq 50); do "$nvmactl" alerts | awk -F'\t' '$5 == 100' | grep -q . && break; sleep 0.1; done
  "$nvmactl" alerts | awk -F'\t' '$5 == 100'
  kill -TERM "$exchis_pid" "$store_nvavsd" "$store_vlt"
  wait "$exchis_pid" "$store_nvavsd" "$store_vlt" 2>/dev/null || true
fi
