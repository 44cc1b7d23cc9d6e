#!/usr/bin/env bash
# Runs the system's deliverables under a fresh machine root on their embedded
# defaults:
#   scripts/demo.sh <build dir> [--full]
# By default the main job (mail through Postfix, the SMTP sink, the scan
# server and the quarantine manager) and a short tour: the scan server
# scanning through the scan client, a release from the quarantine, the
# quarantine manager driven by vltctl and the agent's alerts. --full adds the
# rest: the scan server's statistics, the console plug-in, the update
# handler, the directory, the store and the protection service, the hook
# layer, the on-demand scanners and reports, the real-time store scanner and
# the set-up plug-ins (about ten minutes more).
set -euo pipefail
usage() { echo "usage: scripts/demo.sh <build dir> [--full]" >&2; exit 2; }
[ $# -ge 1 ] && [ $# -le 2 ] || usage
full=
case "${2:-}" in
  "") ;;
  --full) full=1 ;;
  *) usage ;;
esac
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)  # scripts/: the sections in demo.d/ are sourced from here
root=$(mktemp -d /tmp/velmoran-root-XXXXXX)
export VELMORAN_ROOT=$root
find_bin() { find "$build" -type f -executable -name "$1" -print -quit; }
nvma=$(find_bin nvma)
nvmactl=$(find_bin nvmactl)
nvavsd=$(find_bin nvavsd)
exchenv=$(find_bin exchenv)
exchstore=$(find_bin exchstore)
nvcipscan=$(find_bin nvcipscan)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$root"
  [ -n "${spamd_dir:-}" ] && rm -rf "$spamd_dir"
  if [ -n "${pf:-}" ]; then
    /usr/sbin/postfix -c "$pf/conf" stop >/dev/null 2>&1 || true
    rm -rf "$pf"
  fi
  return 0
}
trap cleanup EXIT

echo "== machine root: $root"
echo "== management agent"
"$nvma" &
pids+=($!)
for _ in $(seq 50); do "$nvmactl" ping >/dev/null 2>&1 && break; sleep 0.1; done
"$nvmactl" ping
"$nvmactl" policy set 1.3.6.1.4.1.6047.20.1.1 1
"$nvmactl" policy set 1.3.6.1.4.1.6047.20.1.2 "demo" --string
"$nvmactl" policy list 1.3.6.1.4.1.6047.20

# Spam checking, for the mail path and the scan server below: the
# classification service (asapd) and a spamd behind the heuristic spam
# engine, installed where the scan server looks for it.
asapd=$(find_bin asapd)
nvasinstall=$(find_bin nvas-install)
nvas=$(find "$build" -type f -name libnvas.so -print -quit)
samples=/usr/share/doc/spamassassin/examples
spam_demo=
if [ -n "$nvavsd" ] && [ -n "$asapd" ] && [ -n "$nvasinstall" ] && [ -n "$nvas" ] && [ -x /usr/sbin/spamd ] &&
  [ -f "$samples/sample-spam.txt" ]; then
  echo "== classification service (asapd) and spamd"
  free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
  # On its Unix socket below the machine root, the scan server's "(local)".
  "$asapd" >"$root/asapd.log" 2>&1 &
  asapd_pid=$!
  pids+=($asapd_pid)
  # spamd reads its folder as nobody when started by root.
  spamd_dir=$(mktemp -d /tmp/velmoran-spamd-XXXXXX)
  mkdir -p "$spamd_dir/site" "$spamd_dir/home"
  cp /etc/spamassassin/*.pre "$spamd_dir/site/" 2>/dev/null || true
  printf 'use_bayes 0\nbayes_auto_learn 0\nskip_rbl_checks 1\ndns_available no\n' >"$spamd_dir/site/local.cf"
  chmod -R a+rX "$spamd_dir"
  sport=$(free_port)
  user=()
  [ "$(id -u)" = 0 ] && user=(--username=nobody)
  /usr/sbin/spamd --listen="127.0.0.1:$sport" --local --nouser-config --siteconfigpath="$spamd_dir/site" \
    --pidfile="$spamd_dir/spamd.pid" --helper-home-dir="$spamd_dir/home" --min-children=2 --max-children=2 \
    --syslog=stderr "${user[@]}" >"$root/spamd.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 600); do (exec 3<>"/dev/tcp/127.0.0.1/$sport") 2>/dev/null && break; sleep 0.1; done
  "$nvmactl" policy set 1.3.6.1.4.1.6047.18.1.37.110 "(local)" --string >/dev/null
  "$nvasinstall" "$nvas" "$root/spamscanner" "127.0.0.1:$sport"
  spam_demo=1
fi

# The main job: mail through a throwaway Postfix whose after-queue content
# filter is the SMTP service host (inetinfo, on its default ports 10025 and
# 10026), with the SMTP sink (libnvsmtphk.so) bound to it; the sink has the
# mail scanned by the scan server (nvavsd) and quarantines whole mails in the
# quarantine manager (vlt), all on their embedded defaults (spam filtering of
# inbound mail included, when asapd and spamd run).
. "$here/demo.d/mail_chain.sh"
inetinfo=$(find_bin inetinfo)
regsvr32=$(find_bin regsvr32)
reg=$(find_bin reg)
vlt=$(find_bin vlt)
vltctl=$(find_bin vltctl)
pickupd=$(find_bin pickupd)
nvsmtphk=$(find "$build" -type f -name libnvsmtphk.so -print -quit)
clam_mail=/usr/share/clamav-testfiles/clam.mail
if [ -n "$inetinfo" ] && [ -n "$regsvr32" ] && [ -n "$reg" ] && [ -n "$nvsmtphk" ] && [ -n "$nvavsd" ] &&
  [ -n "$vlt" ] && [ -n "$vltctl" ] && [ -n "$pickupd" ] && [ -f "$clam_mail" ] && [ -x /usr/sbin/postfix ] &&
  command -v swaks >/dev/null; then
  echo "== mail through Postfix, the SMTP service host (inetinfo) and the SMTP sink (libnvsmtphk.so)," \
    "scanned by nvavsd, quarantined by vlt"
  mail_chain_postfix_start
  # The sink reads the agent's confirming value (set-up writes it) and the
  # mail domain as an internal one.
  "$nvmactl" policy set 1.3.6.1.4.1.6047.20.2.4 1 >/dev/null
  "$nvmactl" policy set 1.3.6.1.4.1.6047.20.1.100.20.10 "example.test" --string >/dev/null
  # The scan server on a free port, which the sink's scan client is given.
  sport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  "$nvmactl" policy set 1.3.6.1.4.1.6047.18.1.11.20 "$sport" >/dev/null
  "$nvmactl" policy set 1.3.6.1.4.1.6047.20.1.100.70.10 "127.0.0.1:$sport" --string >/dev/null
  "$nvavsd" -a >"$root/smtp-nvavsd.log" 2>&1 &
  smtp_nvavsd=$!
  pids+=($smtp_nvavsd)
  # The quarantine manager, and the work folder where the sink writes the
  # mails it hands to it.
  "$nvmactl" policy set 1.3.6.1.4.1.6047.20.1.100.50.20 "$root/vlt/quarantine" --string >/dev/null
  "$nvmactl" policy set 1.3.6.1.4.1.6047.20.1.100.50.300 "$root/vlt/log" --string >/dev/null
  mkdir -p -m 700 "$root/smtp-work"
  "$nvmactl" policy set 1.3.6.1.4.1.6047.20.1.100.70.70 "$root/smtp-work" --string >/dev/null
  # Outbound mail gets the default disclaimer; inbound mail whose subject
  # holds a word of the list "Forbidden Subjects" is stopped and quarantined.
  # When a virus is removed from inbound mail, its recipients get the mail
  # wrapped in a warning and its sender a notification mail from postmaster.
  cat >"$root/smtp-policy.txt" <<'POLICY'
1.3.6.1.4.1.6047.20.1.100.10.10 = "postmaster@example.test"
1.3.6.1.4.1.6047.20.1.100.40.20 = table
| 1, "Virus Warning to Recipient", "Virus removed: $SUBJECT", "$NAMES-OF-VIRUSES was removed from $NAMES-OF-INFECTED-FILES in this mail from $NAME-OF-SENDER. The mail is attached without it."
| 1, "Virus Warning to Sender", "Your mail carried a virus: $SUBJECT", "Your mail to $NAME-OF-RECIPIENT carried $NAMES-OF-VIRUSES in $NAMES-OF-INFECTED-FILES; it was removed."
1.3.6.1.4.1.6047.20.1.200.10.20.210 = "Virus Warning to Recipient"
1.3.6.1.4.1.6047.20.1.200.10.20.260 = "Virus Warning to Sender"
1.3.6.1.4.1.6047.20.1.200.20.95.10 = 1
1.3.6.1.4.1.6047.20.1.100.40.10 = table
| 1, "Forbidden Subjects", 0, "confidential project\nsecret plan\n"
1.3.6.1.4.1.6047.20.1.200.10.60.10 = 1
1.3.6.1.4.1.6047.20.1.200.10.60.20 = "Forbidden Subjects"
1.3.6.1.4.1.6047.20.1.200.10.60.50 = 2
1.3.6.1.4.1.6047.20.1.200.10.60.300 = 2
POLICY
  "$nvmactl" policy import "$root/smtp-policy.txt" >/dev/null
  "$vlt" -a 2>"$root/smtp-vlt.log" &
  smtp_vlt=$!
  pids+=($smtp_vlt)
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$sport") 2>/dev/null && break; sleep 0.1; done
  for _ in $(seq 100); do [ -S "$root/run/com/44a40492-41d7-4e66-af17-fe4347eafdbf.sock" ] && break; sleep 0.1; done
  "$inetinfo" --install
  mkdir -m 700 "$root/smtp-sink"
  # The sink and its file-type database (for attachments' real types).
  cp "$nvsmtphk" "$(dirname "$0")/../standins/typerec/typemagic.def" "$root/smtp-sink/"
  "$regsvr32" /s "$root/smtp-sink/libnvsmtphk.so"
  # The sink's trace on: the value DebugOutput = 1 of its Debug key.
  "$reg" add 'HKLM\SOFTWARE\Quillet\Norvane\Velmoran\Debug\NVSMTPHK' /v DebugOutput /t REG_DWORD /d 1
  "$inetinfo" &
  inetinfo_pid=$!
  pids+=($inetinfo_pid)
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/10025) 2>/dev/null && break; sleep 0.1; done
  # The sink's own mails (notifications) go through the pickup folder,
  # whose consumer hands them to this Postfix.
  "$pickupd" --interval 200 --sendmail /usr/sbin/sendmail --sendmail-arg -C --sendmail-arg "$pf/conf" \
    2>"$root/smtp-pickupd.log" &
  smtp_pickupd=$!
  pids+=($smtp_pickupd)
  echo "-- a clean mail, and clamav-testfiles' clam.mail (a text and clam.exe attached) from bob@outside.test:"
  swaks --server "127.0.0.1:$in" --from sender@outside.test --to ann@example.test \
    --header "Subject: through the SMTP sink" --body "Hello from outside." | grep -E '^ *(<-|->) *(MAIL|RCPT|250 2)' || true
  swaks --server "127.0.0.1:$in" --from bob@outside.test --to ann@example.test --data "@$clam_mail" |
    grep -E '^ *(<-|->) *(MAIL|RCPT|250 2)' || true
  for _ in $(seq 300); do [ "$(ls "$pf/vmail/ann/new" 2>/dev/null | wc -l)" -ge 2 ] && break; sleep 0.1; done
  mkdir -p "$pf/vmail/ann/seen"
  for f in "$pf"/vmail/ann/new/*; do
    [ -f "$f" ] || continue
    echo "-- delivered into the Maildir $pf/vmail/ann/new:"
    python3 "$(dirname "$0")/demo_mail.py" show "$f"
    mv "$f" "$pf/vmail/ann/seen/"
  done
  [ -n "$(ls "$pf/vmail/ann/seen" 2>/dev/null)" ] || echo "(nothing delivered)"
  if [ -n "$spam_demo" ]; then
    echo "-- SpamAssassin's sample spam and non-spam from outside, spam filtering on its defaults:"
    for f in sample-spam.txt sample-nonspam.txt; do
      swaks --server "127.0.0.1:$in" --from sender@example.net --to ann@example.test --data "@$samples/$f" \
        >/dev/null || true
    done
    for _ in $(seq 300); do [ "$(ls "$pf/vmail/ann/new" 2>/dev/null | wc -l)" -ge 2 ] && break; sleep 0.1; done
    for f in "$pf"/vmail/ann/new/*; do
      [ -f "$f" ] || continue
      python3 "$(dirname "$0")/demo_mail.py" fields "$f" Subject X-Spam-Flag X-Spam-Status
      mv "$f" "$pf/vmail/ann/seen/"
    done
  fi
  echo "-- the sender's notification mail, in the Maildir $pf/vmail/bob/new:"
  for _ in $(seq 300); do [ -n "$(ls "$pf/vmail/bob/new" 2>/dev/null)" ] && break; sleep 0.1; done
  for f in "$pf"/vmail/bob/new/*; do
    [ -f "$f" ] || continue
    python3 "$(dirname "$0")/demo_mail.py" show "$f"
    mkdir -p "$pf/vmail/bob/seen"
    mv "$f" "$pf/vmail/bob/seen/"
  done
  echo "-- the sink's trace lines for them (the notification went through the sink's scan too):"
  grep -h -E 'messageType|Threat:|quarantineMessage result|bWarnSender|sendWarningMessage|raw_Send|passthru' \
    "$root"/smtp-sink/nvsmtphk_*.log | cut -f5- || true
  echo "-- outbound mail (ann@example.test to bob@outside.test) with a plain, an HTML and a TNEF body;"
  echo "   each arrives with the default disclaimer:"
  swaks --server "127.0.0.1:$in" --from ann@example.test --to bob@outside.test \
    --header "Subject: plain body" --body "Hello from inside." >/dev/null
  swaks --server "127.0.0.1:$in" --from ann@example.test --to bob@outside.test \
    --header "Subject: HTML body" --add-header "MIME-Version: 1.0" \
    --add-header "Content-Type: text/html; charset=us-ascii" --add-header "Content-Transfer-Encoding: 7bit" \
    --body "<html><body><p>Hello from inside.</p></body></html>" >/dev/null
  python3 "$(dirname "$0")/demo_mail.py" tnef ann@example.test bob@outside.test "TNEF body" "Hello from inside." \
    >"$root/tnef.eml"
  swaks --server "127.0.0.1:$in" --from ann@example.test --to bob@outside.test --data "@$root/tnef.eml" >/dev/null
  for _ in $(seq 300); do [ "$(ls "$pf/vmail/bob/new" 2>/dev/null | wc -l)" -ge 3 ] && break; sleep 0.1; done
  for f in "$pf"/vmail/bob/new/*; do
    [ -f "$f" ] || continue
    echo "-- $(grep -m1 '^Subject:' "$f"):"
    if grep -q 'winmail.dat' "$f"; then
      python3 -c 'import email, sys
m = email.message_from_binary_file(open(sys.argv[1], "rb"))
for p in m.walk():
    if p.get_filename() == "winmail.dat": open(sys.argv[2], "wb").write(p.get_payload(decode=True))' "$f" "$root/winmail.dat"
      python3 "$(dirname "$0")/demo_mail.py" tnef-text "$root/winmail.dat" | sed 's/^/   RTF: /'
    else
      awk 'body { print "   " $0 } /^\r?$/ { body = 1 }' "$f" | tr -d '\r'
    fi
  done
  echo "-- an inbound mail whose subject holds a forbidden word is stopped and quarantined (alert 500):"
  swaks --server "127.0.0.1:$in" --from sender@outside.test --to ann@example.test \
    --header "Subject: about the Secret  Plan" --body "Nothing to see." | grep -E '^ *(<-|->) *(MAIL|250 2)' || true
  for _ in $(seq 100); do "$nvmactl" alerts | awk -F'\t' '$5 == 500' | grep -q . && break; sleep 0.1; done
  "$nvmactl" alerts | awk -F'\t' '$5 == 500 { print "   alert " $5 ": " $7 " to " $8 ", \"" $9 "\": " $10 "; " $12 }' |
    grep . || echo "(no alert 500)"
  if [ -n "$spam_demo" ]; then
    echo "-- the inbound mail's counters after the sink's next flush (every 15 s):"
    sleep 16
    "$nvmactl" policy list 1.3.6.1.4.1.6047.20.2.21.20
  fi
  echo "-- the quarantine (vltctl list), and the mail stored whole:"
  "$vltctl" list
  id=$("$vltctl" list | awk -F'\t' 'NR > 1 && $3 == 200 { print $1; exit }')
  if [ -n "$id" ]; then
    stored=$("$vltctl" show "$id" | awk -F'\t' '$1 == "StoragePath" { print $2 }')
    "$vltctl" show "$id" | grep -E '^(ObjectId|Reason|ReasonDetails|MessageSize|StoragePath)\b'
    echo "-- in $stored, the whole mail with its attachment:"
    grep -E '^Subject:|filename=' "$stored"
  fi
  kill "$inetinfo_pid" "$smtp_vlt" "$smtp_nvavsd" "$smtp_pickupd" 2>/dev/null || true
  wait "$inetinfo_pid" "$smtp_vlt" "$smtp_nvavsd" "$smtp_pickupd" 2>/dev/null || true
  mail_chain_postfix_stop
fi

if [ -n "$nvavsd" ]; then
  echo "== scan server settings (nvavsd -s)"
  "$nvavsd" -s || true
  echo "== scan server in console mode with both engines (nvavsd -a)"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  "$nvmactl" policy set 1.3.6.1.4.1.6047.18.1.11.20 "$port" >/dev/null
  "$nvavsd" -a &
  pid=$!
  pids+=($pid)
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
  printf 'Hello, this is a clean message body.\r\n' >"$root/clean.txt"
  head -c 3000000 /dev/zero | tr '\0' 'x' >"$root/large.txt"
  args=("clean.txt=$root/clean.txt" "test-file.com=@testfile" "large.txt=$root/large.txt")
  mails=()
  if [ -f /usr/share/clamav-testfiles/clam.exe ]; then
    args+=("clam.exe=/usr/share/clamav-testfiles/clam.exe" "report.doc=/usr/share/clamav-testfiles/clam.exe")
    # Archives are walked: the member is found; nine nested tgz are deeper
    # than the default nesting limit.
    for f in clam.zip clam.7z clam.tar.gz clam_cache_emax.tgz; do
      args+=("$f=/usr/share/clamav-testfiles/$f")
    done
    # Whole mails are walked when the request asks for mail nesting, as the
    # scanners ask: the scanners' client type starts at mail nesting 0, where
    # a mail is given whole to the engines, which open it themselves.
    mails=(--options=-max-nested-mime=1)
    for f in clam.mail clam.exe.mbox.base64; do
      mails+=("$f=/usr/share/clamav-testfiles/$f")
    done
  fi
  if [ -n "$nvcipscan" ]; then
    # The scan client reads its servers and modes from the mail-server
    # product's policy, as the scanners do.
    "$nvmactl" policy set 1.3.6.1.4.1.6047.20.1.100.70.10 "127.0.0.1:$port" --string >/dev/null
    echo "== scans through the scan client (nvcipscan), network mode"
    "$nvmactl" policy set 1.3.6.1.4.1.6047.20.1.100.70.30 0 >/dev/null
    "$nvcipscan" "${args[@]}" "${mails[@]}"
    echo "== the same in local mode (shared memory up to 1024 KB, spool files above)"
    "$nvmactl" policy set 1.3.6.1.4.1.6047.20.1.100.70.30 1 >/dev/null
    "$nvcipscan" "${args[@]}" "${mails[@]}"
  else
    here=$(cd "$(dirname "$0")" && pwd)
    python3 "$here/scip_scan.py" "$port" "${args[@]}" "${mails[@]}"
  fi
  if [ -n "$spam_demo" ]; then
    echo "== SpamAssassin's sample spam and non-spam with spam checking asked (classification and heuristics)"
    here=$(cd "$(dirname "$0")" && pwd)
    python3 "$here/scip_scan.py" "$port" \
      "--options=-spam-check=1 -spam-heuristics=1 -report-spam-tests=1 -vod=1 -ct-refid=1" \
      "sample-spam.txt=$samples/sample-spam.txt" "sample-nonspam.txt=$samples/sample-nonspam.txt"
  fi
  echo "== the running server follows policy: a new scan port moves its listener"
  port2=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  "$nvmactl" policy set 1.3.6.1.4.1.6047.18.1.11.20 "$port2" >/dev/null
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port2") 2>/dev/null && break; sleep 0.1; done
  (exec 3<>"/dev/tcp/127.0.0.1/$port2") 2>/dev/null && echo "listening on $port2 now"
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || echo "port $port closed"
  if [ -n "$full" ]; then
    echo "== server statistics (published every 15 s; nvavsd -t prints the last)"
    sleep 16
    "$nvavsd" -t || true
  fi
  here=$(cd "$(dirname "$0")" && pwd)
  console=
  [ -n "$full" ] && [ -n "$(find_bin nvconsole)" ] && [ -n "$(find "$build" -type f -name libnvavsui.so -print -quit)" ] && console=1
  if [ -n "$console" ]; then
    echo "== console plug-in (libnvavsui.so) in the console host: the scan server's status and version"
    "$here/console_demo.sh" "$build" running
    if [ -n "$spam_demo" ]; then
      echo "== the same with the classification service stopped: notice 102 (after the first check, ~50 s)"
      kill "$asapd_pid" 2>/dev/null || true
      wait "$asapd_pid" 2>/dev/null || true
      "$here/console_demo.sh" "$build" notice
    fi
  fi
  kill -INT "$pid" 2>/dev/null || true
  wait "$pid" || true
  if [ -n "$console" ]; then
    echo "== console plug-in once the scan server has stopped"
    "$here/console_demo.sh" "$build" stopped
  fi
fi

if [ -n "$full" ] && [ -n "$(find_bin nvpxs4dpg)" ] && [ -n "$(find_bin setuprun)" ]; then
  "$(cd "$(dirname "$0")/.." && pwd)/update-handler/demo.sh" "$build"
fi

if [ -n "$full" ] && [ -n "$exchenv" ] && [ -n "$exchstore" ] && [ -x /usr/sbin/slapd ]; then
  echo "== directory (slapd with the organisation fixture) and the simulated mail store"
  top=$(cd "$(dirname "$0")/.." && pwd)
  fixture=$top/standins/exchange/directory
  d=$root/slapd
  mkdir -p "$d/db"
  cat >"$d/slapd.conf" <<CONF
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
include $fixture/velmoran-directory.schema
modulepath /usr/lib/ldap
moduleload back_mdb
pidfile $d/slapd.pid
sizelimit unlimited
database mdb
suffix "DC=corp"
directory $d/db
index objectClass eq
index homeMDB eq
CONF
  slapadd -q -f "$d/slapd.conf" -l "$fixture/fixture/organisation.ldif"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  /usr/sbin/slapd -f "$d/slapd.conf" -h "ldap://127.0.0.1:$port/" -d 0 2>"$d/slapd.log" &
  pids+=($!)
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
  "$exchenv" setup --directory "ldap://127.0.0.1:$port/" --computer EXCH --domain a.corp --store-server EXCH \
    --local-store "{00112233-4455-6677-8899-AABBCCDDEEFF}"
  "$exchenv" env
  "$exchenv" domains
  "$exchenv" hubs
  echo "-- mail users of this server's stores, with their addresses"
  "$exchenv" users store --proxies
  echo "-- mail users of every domain"
  "$exchenv" users partitions --foreign
  "$exchstore" create "Public Store" public
  pf="file://./backofficestorage/localhost/public folders"
  "$exchstore" folder "$pf" Announcements
  "$exchstore" folder "$pf/Announcements" "2024"
  "$exchstore" folder "$pf" Projects
  "$exchstore" set "$pf/Projects" urn:schemas:exchange:publicfolderemailaddress projects@corp.test
  "$exchstore" folder "$pf" Remote
  "$exchstore" server "$pf/Remote" EXCH2
  printf 'Subject: hello\r\n\r\nA note.\r\n' >"$root/note.eml"
  "$exchstore" item "$pf/Projects" note.eml "$root/note.eml"
  "$exchstore" list "$pf"
  echo "-- public folders of this server (folders held by another server left out)"
  "$exchenv" folders
  "$exchenv" inbound "SMTP:alice@a.corp;Bob <bob@exch.a.corp>"
  "$exchenv" inbound "alice@a.corp, carol@elsewhere.test"
  nvavmsed=$(find_bin nvavmsed)
  nvstoragectl=$(find_bin nvstoragectl)
  svcctl=$(find_bin svcctl)
  nvstrods=$(find_bin nvstrods)
  reg=$(find_bin reg)
  taskschdctl=$(find_bin taskschdctl)
  if [ -n "$nvavmsed" ] && [ -n "$nvstoragectl" ] && [ -n "$svcctl" ] && [ -n "$nvstrods" ] && [ -n "$reg" ] &&
    [ -n "$taskschdctl" ]; then
    echo "== protection service (nvavmsed) installed and started through the service manager;"
    echo "   its mailboxes, public folders and recipients read from another process (nvstoragectl)"
    # The Information Store is not built yet: a stand-in service runs in its
    # place, so that the service reads the directory and the simulated store,
    # with the VirusScan key its installation leaves.
    "$svcctl" stand-in MSExchangeIS &
    store_pid=$!
    pids+=($store_pid)
    for _ in $(seq 50); do "$svcctl" query MSExchangeIS 2>/dev/null | grep -q RUNNING && break; sleep 0.1; done
    virusscan='HKLM\SYSTEM\CurrentControlSet\Services\MSExchangeIS\VirusScan'
    "$reg" add "$virusscan" /v Enabled /t REG_DWORD /d 0
    # The service starts the on-demand scanner beside itself.
    mkdir -p "$root/programs"
    cp "$nvavmsed" "$nvstrods" "$root/programs/"
    "$root/programs/nvavmsed" -i
    "$svcctl" start NVAVMSED
    # The lists are served once their first cycle is done and the service
    # is up (10 to 15 s).
    # (Until then a list reads as empty.)
    for _ in $(seq 300); do [ -n "$("$nvstoragectl" mailboxes 2>/dev/null)" ] && break; sleep 0.2; done
    "$nvstoragectl" mailboxes
    "$nvstoragectl" folders
    "$nvstoragectl" find "Alice <ALICE@corp.test>"
    echo "-- the store scanner registered in the Information Store's VirusScan key by the control thread"
    for _ in $(seq 100); do "$reg" query "$virusscan" /v Enabled | grep -q 0x1 && break; sleep 0.1; done
    "$reg" query "$virusscan" /v Enabled
    echo "-- a manual scan asked for by the console (OdsStartSignal): the on-demand scanner nvstrods started by the"
    echo "   service, its alerts 130 and 140, and the command's stamp copied into its completion variable"
    # Its trace into var/log/nvstrods.log: the value DebugOutput = 1 of its Debug key.
    mkdir -p "$root/var/log"
    "$reg" add 'HKLM\SOFTWARE\Quillet\Norvane\Velmoran\Debug\NVSTRODS' /v DebugOutput /t REG_DWORD /d 1 >/dev/null
    "$reg" add 'HKLM\SOFTWARE\Quillet\Norvane\Velmoran\Debug\NVSTRODS' /v DebugLogFile /t REG_SZ \
      /d "$root/var/log/nvstrods.log,a" >/dev/null
    # Mailboxes and public folders not walked (the store walk is not built yet).
    "$nvmactl" policy set 1.3.6.1.4.1.6047.20.1.300.30.1.10 0 >/dev/null
    "$nvmactl" policy set 1.3.6.1.4.1.6047.20.1.300.30.1.40 0 >/dev/null
    "$nvmactl" policy set 1.3.6.1.4.1.6047.20.3.10.1.1 "manual-1" --string
    for _ in $(seq 300); do "$nvmactl" policy get 1.3.6.1.4.1.6047.20.3.10.1.2 2>/dev/null | grep -q manual-1 && break; sleep 0.1; done
    "$nvmactl" policy get 1.3.6.1.4.1.6047.20.3.10.1.2 || echo "(the scan has not completed)"
    "$nvmactl" alerts | awk -F'\t' '$3 == "1.3.6.1.4.1.6047.20.9876"'
    grep -E "Run \(S\)ODS|Started by|ODS finished|Set flag ODS" "$root/var/log/nvstrods.log" 2>/dev/null | cut -f5- || true
    echo "-- a real-time scanning setting changed: read at once, alert 30 names it, alert 31 the VirusScan values rewritten"
    seen=$("$nvmactl" alerts | wc -l)
    "$nvmactl" policy set 1.3.6.1.4.1.6047.20.1.300.10.1.40 30
    settings_alerts() { "$nvmactl" alerts | tail -n +$((seen + 1)) | awk -F'\t' '$3 == "1.3.6.1.4.1.6047.20" && ($5 == 30 || $5 == 31)'; }
    for _ in $(seq 100); do [ "$(settings_alerts | wc -l)" -ge 2 ] && break; sleep 0.1; done
    settings_alerts
    echo "-- a scheduled scan (a row of Scheduled Operations) made a work item of the task scheduler"
    cat >"$root/scheduled.txt" <<POLICY
1.3.6.1.4.1.6047.20.1.300.40.10 = table
| "5B3C0F", 1, "Nightly: all mailboxes", 1, $(date -d 'tomorrow 02:00' +%s)
POLICY
    "$nvmactl" policy import "$root/scheduled.txt"
    for _ in $(seq 100); do [ -n "$("$taskschdctl" list 2>/dev/null)" ] && break; sleep 0.1; done
    "$taskschdctl" list
    nvmcsctl=$(find_bin nvmcsctl)
    if [ -n "$nvmcsctl" ]; then
      echo "-- the transport agent's interface (FManagedCodeSupport) through nvmcsctl: ping, the transport settings,"
      echo "   the health report, and an alert that reaches the agent"
      "$nvmcsctl" ping && echo "ping: S_OK"
      "$nvmcsctl" settings transport | head -n 6
      echo "   ..."
      "$nvmcsctl" health
      echo
      "$nvmcsctl" alert 2 4711 "Transport agent: hello"
      for _ in $(seq 100); do "$nvmactl" alerts | awk -F'\t' '$5 == 4711' | grep -q . && break; sleep 0.1; done
      "$nvmactl" alerts | awk -F'\t' '$5 == 4711'
    fi
    "$svcctl" stop NVAVMSED
    kill "$store_pid" 2>/dev/null || true
    wait "$store_pid" 2>/dev/null || true
  fi
  . "$here/demo.d/hook.sh"
fi
if [ -n "$full" ]; then
  . "$here/demo.d/nvstrods.sh"
fi

qplugind=$(find_bin qplugind)
qpluginctl=$(find_bin qpluginctl)
if [ -n "$qplugind" ] && [ -n "$qpluginctl" ] && [ -n "$pickupd" ]; then
  echo "== release of a quarantined attachment into the pickup folder (qplugind, qpluginctl, pickupd)"
  cat >"$root/release-policy.txt" <<'POLICY'
1.3.6.1.4.1.6047.20.2.4 = 1
1.3.6.1.4.1.6047.20.1.100.10.10 = "quarantine@example.test"
1.3.6.1.4.1.6047.20.1.100.40.20 = table
| 1, "Default Released Quarantine Message", "Released: $AFFECTED-FILENAME", "The attachment $AFFECTED-FILENAME ($AFFECTED-FILESIZE bytes, $THREAT) was released from quarantine item $QUARANTINE-ID.\r\n"
POLICY
  "$nvmactl" policy import "$root/release-policy.txt"
  # Completion reports wait in the working directory while no quarantine
  # manager runs.
  mkdir -m 700 "$root/work"
  "$nvmactl" policy set 1.3.6.1.4.1.6047.20.1.100.70.70 "$root/work" --string
  # The pickup consumer makes the pickup folder and records it for writers.
  "$pickupd" --once --sendmail /bin/true 2>&1
  "$qplugind" 2>"$root/qplugind.log" &
  pids+=($!)
  for _ in $(seq 100); do [ -S "$root/run/com/95db5475-31ff-4203-9b72-3dfc804e4088.sock" ] && break; sleep 0.1; done
  # The plug-in reads stored files of the quarantine folder only.
  mkdir -p "$root/quarantine"
  "$nvmactl" policy set 1.3.6.1.4.1.6047.20.1.100.50.20 "$root/quarantine" --string >/dev/null
  printf 'Quarterly figures, detected by mistake.\r\n' >"$root/quarantine/0000000000001267.bin"
  "$qpluginctl" release 4711 "$root/quarantine/0000000000001267.bin" report.txt \
    "<ann@example.test>, <x500:CN=Joe>, <bob@outside.test>"
  echo "-- the completion report, spooled: $(ls "$root/work/VLT_In")"
  eml=$(find "$root/exchange/pickup" -maxdepth 1 -name '*.eml' -print -quit)
  echo "-- $(basename "$eml"):"
  sed -n '1,/^\r$/p' "$eml"
  if [ -x /usr/sbin/postfix ] && [ -n "$reg" ]; then
    # Not the machine's own mail system: a throwaway Postfix of this run.
    echo "-- handed by pickupd to this run's own Postfix (its sendmail), delivered into its Maildirs:"
    mail_chain_postfix_start unfiltered >/dev/null
    "$pickupd" --once --sendmail /usr/sbin/sendmail --sendmail-arg -C --sendmail-arg "$pf/conf" 2>&1
    for _ in $(seq 300); do
      [ -n "$(ls "$pf/vmail/ann/new" 2>/dev/null)" ] && [ -n "$(ls "$pf/vmail/bob/new" 2>/dev/null)" ] && break
      sleep 0.1
    done
    delivered=0
    for f in "$pf"/vmail/*/new/*; do
      [ -f "$f" ] || continue
      echo "   $(basename "$(dirname "$(dirname "$f")")"): $(grep -m1 '^Subject:' "$f" | tr -d '\r')"
      delivered=$((delivered + 1))
    done
    [ "$delivered" -gt 0 ] || { echo "   (nothing delivered; Postfix's log:)"; cat "$pf/maillog"; }
    mail_chain_postfix_stop >/dev/null
  else
    echo "-- no Postfix here: the message stays in the pickup folder for a mail system's sendmail"
  fi
fi

if [ -n "$full" ]; then
  . "$here/demo.d/item.sh"
fi

vltcommit=$(find_bin vltcommit)
if [ -n "$vlt" ] && [ -n "$vltctl" ] && [ -n "$vltcommit" ]; then
  echo "== quarantine manager in console mode (vlt -a) on its embedded database, driven with vltctl"
  "$nvmactl" policy set 1.3.6.1.4.1.6047.20.1.100.50.20 "$root/vlt/quarantine" --string
  "$nvmactl" policy set 1.3.6.1.4.1.6047.20.1.100.50.300 "$root/vlt/log" --string
  "$vlt" -a 2>"$root/vlt.log" &
  vltpid=$!
  pids+=($vltpid)
  for _ in $(seq 100); do [ -S "$root/run/com/44a40492-41d7-4e66-af17-fe4347eafdbf.sock" ] && break; sleep 0.1; done
  mkdir -p -m 700 "$root/vlt/work"
  printf 'Invoice.pdf.exe, stopped by the attachment filter.\r\n' >"$root/vlt/invoice.pdf.exe"
  "$vltcommit" "$root/vlt/invoice.pdf.exe" "$root/vlt/work" "Banned file name"
  "$vltctl" list
  "$vltctl" stats
  kill -TERM "$vltpid"
  wait "$vltpid" 2>/dev/null || true
fi

if [ -n "$full" ]; then
  . "$here/demo.d/store.sh"
  . "$here/demo.d/report.sh"
  . "$here/demo.d/setup.sh"
  . "$here/demo.d/vltsetup.sh"
  . "$here/demo.d/agentsetup.sh"
fi

echo "== alerts the agent received"
"$nvmactl" alerts
if [ -z "$full" ]; then
  echo "== the full tour (scan statistics, console plug-in, update handler, directory and store, protection"
  echo "   service, hook layer, on-demand and real-time store scanning, set-up plug-ins): scripts/run.sh --full"
fi
