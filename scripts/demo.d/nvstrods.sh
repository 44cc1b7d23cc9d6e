# The on-demand scanner nvstrods on its own: a manual scan in console mode,
# then a scheduled task handed over to the resident scanner by a second
# process.
nvstrods=$(find_bin nvstrods)
if [ -n "$nvstrods" ] && [ -n "$nvmactl" ]; then
  echo "== on-demand scanner (nvstrods): a manual scan in console mode (nvstrods -a -id:)"
  # Run from the machine root: the task reports are written beside the program.
  mkdir -p "$root/programs"
  cp "$nvstrods" "$root/programs/nvstrods"
  nvstrods=$root/programs/nvstrods
  ods_module=1.3.6.1.4.1.6047.20.9876
  ods_alerts() { "$nvmactl" alerts | awk -F'\t' -v m="$ods_module" '$3 == m' | tail -n +$((ods_seen + 1)); }
  ods_seen=$("$nvmactl" alerts | awk -F'\t' -v m="$ods_module" '$3 == m' | wc -l)
  "$nvmactl" policy set 1.3.6.1.4.1.6047.20.2.4 1 >/dev/null  # the MIB version set-up writes
  # Mailboxes and public folders not walked (the store walk is not built yet).
  "$nvmactl" policy set 1.3.6.1.4.1.6047.20.1.300.30.1.10 0 >/dev/null
  "$nvmactl" policy set 1.3.6.1.4.1.6047.20.1.300.30.1.40 0 >/dev/null
  "$nvstrods" -a -id:
  echo "exit code $?; its alerts (10 started, 130 scan started, 140 scan finished, 20 stopped):"
  ods_alerts
  echo "-- a scheduled task handed to the resident scanner: the second process exits with 1, alert 172"
  cat >"$root/ods-schedule.txt" <<'POLICY'
1.3.6.1.4.1.6047.20.1.300.40.10 = table
| "DEMO1", 1, "Demo: nothing to walk", 0, 0, 0, "", "", 0
POLICY
  "$nvmactl" policy import "$root/ods-schedule.txt" >/dev/null
  ods_seen=$("$nvmactl" alerts | awk -F'\t' -v m="$ods_module" '$3 == m' | wc -l)
  "$nvstrods" -a -id: >/dev/null &
  ods_resident=$!
  pids+=($ods_resident)
  # Handed over once the resident runs its manual scan.
  for _ in $(seq 100); do ods_alerts | awk -F'\t' '$5 == 130' | grep -q . && break; sleep 0.1; done
  set +e
  "$nvstrods" -id:DEMO1 >/dev/null
  echo "nvstrods -id:DEMO1: exit code $?"
  set -e
  wait "$ods_resident"
  echo "the resident's alerts (172 queued, 142 the scheduled scan finished):"
  ods_alerts
fi

# The store walked as an administrator runs it: mailboxes of the
# directory's users and public folders filled by exchstore generate (mails
# and documents, infected ones among them: the test file and clamav-testfiles'
# clam.exe, clam.zip and clam.exe in an attached message), the protection
# service nvavmsed started (it lists the mailboxes from slapd and the public
# folders through nvstrods), a manual scan asked for with nvmactl, which the
# service runs as nvstrods against a scan server of its own; its progress
# variables, alert 140 and the infected items found; then one new mail and
# an incremental scan that takes only what changed since.
nvavmsed=$(find_bin nvavmsed)
svcctl=$(find_bin svcctl)
nvstoragectl=$(find_bin nvstoragectl)
if [ -n "$nvstrods" ] && [ -n "$nvmactl" ] && [ -n "$exchstore" ] && [ -n "$nvavsd" ] && [ -n "$reg" ] &&
  [ -n "$nvavmsed" ] && [ -n "$svcctl" ] && [ -n "$nvstoragectl" ] && [ -f "$root/slapd/slapd.pid" ]; then
  echo "== on-demand scan of the store through the protection service: a manual scan asked for with nvmactl"
  # The directory's mail users on this server's store get mailboxes.
  testfiles=()
  [ -f /usr/share/clamav-testfiles/clam.zip ] && testfiles=(--testfiles /usr/share/clamav-testfiles)
  "$exchstore" generate --aliases alice,bob,erin --items 6 --subfolders 0 --public 2 --documents 4 \
    --sizes 2000-20000 --infected 300 --hidden 0 --seed 3 "${testfiles[@]}" | sed 's/^/  /'
  oport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  "$nvmactl" policy set 1.3.6.1.4.1.6047.18.1.11.20 "$oport" >/dev/null
  "$nvmactl" policy set 1.3.6.1.4.1.6047.20.1.100.70.10 "127.0.0.1:$oport" --string >/dev/null
  "$nvavsd" -a >"$root/ods-store-nvavsd.log" 2>&1 &
  ods_store_nvavsd=$!
  pids+=($ods_store_nvavsd)
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$oport") 2>/dev/null && break; sleep 0.1; done
  # Every item scanned, mailboxes and public folders; the manual-scan
  # account set, without which the service lists no public folders.
  cat >"$root/ods-store.txt" <<'POLICY'
1.3.6.1.4.1.6047.20.1.100.40.10 = table
| 1, "Unsafe Files", 1, "*"
1.3.6.1.4.1.6047.20.1.300.30.1.10 = 1
1.3.6.1.4.1.6047.20.1.300.30.1.40 = 1
1.3.6.1.4.1.6047.20.1.300.30.1.100 = 1
1.3.6.1.4.1.6047.20.1.300.30.100.50 = "ods-admin"
POLICY
  "$nvmactl" policy import "$root/ods-store.txt" >/dev/null
  mkdir -p "$root/var/log"
  "$reg" add 'HKLM\SOFTWARE\Quillet\Norvane\Velmoran\Debug\NVSTRODS' /v DebugOutput /t REG_DWORD /d 1 >/dev/null
  "$reg" add 'HKLM\SOFTWARE\Quillet\Norvane\Velmoran\Debug\NVSTRODS' /v DebugLogFile /t REG_SZ \
    /d "$root/var/log/nvstrods-store.log,a" >/dev/null
  # The Information Store's stand-in service, then the protection service
  # with the scanner beside it.
  "$svcctl" stand-in MSExchangeIS &
  ods_store_is=$!
  pids+=($ods_store_is)
  for _ in $(seq 50); do "$svcctl" query MSExchangeIS 2>/dev/null | grep -q RUNNING && break; sleep 0.1; done
  "$reg" add 'HKLM\SYSTEM\CurrentControlSet\Services\MSExchangeIS\VirusScan' /v Enabled /t REG_DWORD /d 0 >/dev/null
  mkdir -p "$root/programs"
  [ "$nvstrods" -ef "$root/programs/nvstrods" ] || cp -f "$nvstrods" "$root/programs/nvstrods"
  # The service's record names this program: an earlier section may have
  # installed another one under the service's name (the hook layer service
  # installs itself as NVAVMSED), which serves no store lists.
  [ -x "$root/programs/nvavmsed" ] || cp "$nvavmsed" "$root/programs/nvavmsed"
  "$root/programs/nvavmsed" -r >/dev/null 2>&1 || true
  "$root/programs/nvavmsed" -i >/dev/null
  "$svcctl" start NVAVMSED >/dev/null
  # Its lists are served once its first cycle is done (10 to 15 s).
  for _ in $(seq 300); do "$nvstoragectl" folders 2>/dev/null | grep -q "Public 0" && break; sleep 0.2; done
  echo "-- the service's lists: mailboxes (from the directory) and public folders (listed by nvstrods)"
  "$nvstoragectl" mailboxes | sed 's/^/  /'
  "$nvstoragectl" folders | sed 's/^/  /'
  # The control thread takes commands once it has registered the store scanner.
  for _ in $(seq 300); do "$reg" query 'HKLM\SYSTEM\CurrentControlSet\Services\MSExchangeIS\VirusScan' /v Enabled |
    grep -q 0x1 && break; sleep 0.1; done
  ods_progress() {
    for name in 10:mailboxes-total 20:mailboxes-done 30:folders-total 40:folders-done 60:elapsed-1/100s \
      100:scanned 110:infected 140:not-scanned 150:last-infection; do
      printf '  %-16s %s\n' "${name#*:}" "$("$nvmactl" policy get "1.3.6.1.4.1.6047.20.2.31.40.${name%%:*}" 2>/dev/null)"
    done
  }
  # A manual scan as the console asks for it: the start command's stamp,
  # copied into the completion variable when the scan has finished, with
  # its alert 140.
  ods_scan() {
    ods_seen=$("$nvmactl" alerts | awk -F'\t' -v m="$ods_module" '$3 == m' | wc -l)
    "$nvmactl" policy set 1.3.6.1.4.1.6047.20.3.10.1.1 "$1" --string >/dev/null
    for _ in $(seq 600); do "$nvmactl" policy get 1.3.6.1.4.1.6047.20.3.10.1.2 2>/dev/null | grep -q "$1" && break
      sleep 0.2; done
    for _ in $(seq 100); do ods_alerts | awk -F'\t' '$5 == 140' | grep -q . && break; sleep 0.2; done
  }
  echo "-- nvmactl policy set <OdsStartSignal> ods-store-1: the service starts nvstrods; its alerts (130 started, 140 finished):"
  ods_scan ods-store-1
  ods_alerts
  echo "-- the progress and result variables:"
  ods_progress
  echo "-- the infected items found (from its trace) and what was found in them:"
  grep -E "m_szUrl:|m_szVirus:" "$root/var/log/nvstrods-store.log" | cut -f5 | paste - - | sed 's/^/  /'
  echo "-- an incremental scan: the items cleaned before were written back after the marks and come again"
  ods_scan ods-store-2
  ods_progress | grep -E ' scanned| infected'
  echo "-- one new mail for alice, then an incremental scan: only the new mail is scanned"
  printf 'Subject: new\r\n\r\nA new mail.\r\n' >"$root/ods-new.eml"
  "$exchstore" item 'file://./backofficestorage/corp.test/MBX/alice/Inbox' new-mail "$root/ods-new.eml"
  ods_scan ods-store-3
  ods_progress | grep -E ' scanned| infected'
  "$svcctl" stop NVAVMSED >/dev/null || true
  kill "$ods_store_is" 2>/dev/null || true
  kill -INT "$ods_store_nvavsd" 2>/dev/null || true
  wait "$ods_store_is" "$ods_store_nvavsd" 2>/dev/null || true
fi
