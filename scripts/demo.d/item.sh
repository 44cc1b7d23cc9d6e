# On-demand item scan: a mailbox of the simulated store filled with four
# mails (clean, clam.zip attached, clam.exe inside an attached message, an
# attachment named for the stripping list), each item scanned with the item
# scanner (odsscan) against the scan server with its libclamav engine and
# with the quarantine manager running; then the quarantined objects and the
# virus-information attachment now stored in place of clam.zip.
odsscan=$(find_bin odsscan)
testfiles=/usr/share/clamav-testfiles
if [ -n "$odsscan" ] && [ -n "$nvavsd" ] && [ -n "$exchstore" ] && [ -n "$vlt" ] && [ -n "$vltctl" ] &&
  [ -f "$testfiles/clam.zip" ] && [ -f "$testfiles/clam.exe" ]; then
  echo "== on-demand item scan (odsscan): a mailbox scanned item by item, with nvavsd and the quarantine manager"
  iport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  "$nvmactl" policy set 1.3.6.1.4.1.6047.18.1.11.20 "$iport" >/dev/null
  "$nvmactl" policy set 1.3.6.1.4.1.6047.20.1.100.50.20 "$root/vlt/quarantine" --string >/dev/null
  "$nvmactl" policy set 1.3.6.1.4.1.6047.20.1.100.50.300 "$root/vlt/log" --string >/dev/null
  mkdir -p -m 700 "$root/ods-work"
  "$nvmactl" policy set 1.3.6.1.4.1.6047.20.1.100.70.70 "$root/ods-work" --string >/dev/null
  "$nvavsd" -a >"$root/ods-nvavsd.log" 2>&1 &
  ods_nvavsd=$!
  pids+=($ods_nvavsd)
  "$vlt" -a 2>"$root/ods-vlt.log" &
  ods_vlt=$!
  pids+=($ods_vlt)
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$iport") 2>/dev/null && break; sleep 0.1; done
  for _ in $(seq 100); do [ -S "$root/run/com/44a40492-41d7-4e66-af17-fe4347eafdbf.sock" ] && break; sleep 0.1; done
  mkdir -p "$root/ods"
  python3 - "$root/ods" "$testfiles" <<'PY'
import sys
from email.message import EmailMessage
out, files = sys.argv[1], sys.argv[2]
def mail(subject):
    m = EmailMessage()
    m["From"] = "carol@example.test"
    m["To"] = "john@example.test"
    m["Subject"] = subject
    m.set_content("Hello John,\nsee the attachment.\n")
    return m
clean = mail("clean")
clean.add_attachment(b"quarterly numbers, nothing else\n", maintype="application", subtype="octet-stream", filename="numbers.txt")
zipped = mail("clam.zip attached")
zipped.add_attachment(open(files + "/clam.zip", "rb").read(), maintype="application", subtype="zip", filename="clam.zip")
inner = mail("the inner message")
inner.add_attachment(open(files + "/clam.exe", "rb").read(), maintype="application", subtype="octet-stream", filename="clam.exe")
nested = mail("a forwarded message")
nested.add_attachment(inner)
strip = mail("a screen saver")
strip.add_attachment(b"not really a screen saver\n", maintype="application", subtype="octet-stream", filename="invoice.scr")
for name, m in (("clean", clean), ("zip", zipped), ("nested", nested), ("strip", strip)):
    open(f"{out}/{name}.eml", "wb").write(m.as_bytes(policy=m.policy.clone(linesep="\r\n")))
PY
  # The store walk's section may have made this store already.
  "$exchstore" create "Mailbox Store" mailbox 2>/dev/null || true
  "$exchstore" mailbox "Mailbox Store" localhost john
  inbox="file://./backofficestorage/localhost/MBX/john/Inbox"
  items=()
  for m in clean zip nested strip; do
    "$exchstore" item "$inbox" "$m.eml" "$root/ods/$m.eml"
    items+=("$inbox/$m.eml")
  done
  "$odsscan" --server="127.0.0.1:$iport" --strip='*.scr' "${items[@]}" || true
  echo "-- the quarantined objects (vltctl list)"
  "$vltctl" list
  echo "-- the stored item that carried clam.zip now holds:"
  zipitem=$(grep -l "clam.zip attached" -r "$root/exchange/stores" --include='*.eml' | head -1)
  grep -A2 -i 'VirusInfo.txt' "$zipitem" | head -6
  kill -TERM "$ods_vlt" "$ods_nvavsd" 2>/dev/null || true
  wait "$ods_vlt" "$ods_nvavsd" 2>/dev/null || true
fi
