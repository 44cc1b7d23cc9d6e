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

# The store walked: public folders filled by exchstore generate (mails and
# documents, infected ones among them), a manual scan against a scan server
# of its own with its progress variables and alert 140, then one new mail
# and an incremental scan that takes only what changed since.
if [ -n "$nvstrods" ] && [ -n "$nvmactl" ] && [ -n "$exchstore" ] && [ -n "$nvavsd" ] && [ -n "$reg" ]; then
  echo "== on-demand scan of the store: public folders walked newest first, items scanned on a pool (nvstrods -a -id:)"
  # This server's Information Store key: the public-folder tree is walked
  # when the protection service's lists are not there.
  "$reg" add 'HKLM\SYSTEM\CurrentControlSet\Services\MSExchangeIS\EXCH\Private-00112233-4455-6677-8899-aabbccddeeff' \
    /v Name /t REG_SZ /d 'First Storage Group' >/dev/null
  "$exchstore" generate --mailboxes 0 --public 3 --documents 5 --sizes 2000-20000 --infected 400 --hidden 0 \
    --seed 7 | sed 's/^/  /'
  oport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  "$nvmactl" policy set 1.3.6.1.4.1.6047.18.1.11.20 "$oport" >/dev/null
  "$nvmactl" policy set 1.3.6.1.4.1.6047.20.1.100.70.10 "127.0.0.1:$oport" --string >/dev/null
  "$nvavsd" -a >"$root/ods-store-nvavsd.log" 2>&1 &
  ods_store_nvavsd=$!
  pids+=($ods_store_nvavsd)
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$oport") 2>/dev/null && break; sleep 0.1; done
  cat >"$root/ods-store.txt" <<'POLICY'
1.3.6.1.4.1.6047.20.1.100.40.10 = table
| 1, "Unsafe Files", 1, "*"
1.3.6.1.4.1.6047.20.1.300.30.1.10 = 0
1.3.6.1.4.1.6047.20.1.300.30.1.40 = 1
1.3.6.1.4.1.6047.20.1.300.30.1.100 = 1
POLICY
  "$nvmactl" policy import "$root/ods-store.txt" >/dev/null
  ods_progress() {
    for name in 30:folders-total 40:folders-done 60:elapsed-1/100s 50:remaining-1/100s 100:scanned 110:infected \
      140:not-scanned 150:last-infection; do
      printf '  %-16s %s\n' "${name#*:}" "$("$nvmactl" policy get "1.3.6.1.4.1.6047.20.2.31.40.${name%%:*}" 2>/dev/null)"
    done
  }
  echo "-- stored items holding the test file before the scan: $(grep -rl EICAR-STANDARD "$root/exchange/stores" | wc -l)"
  ods_seen=$("$nvmactl" alerts | awk -F'\t' -v m="$ods_module" '$3 == m' | wc -l)
  "$nvstrods" -a -id:
  echo "exit code $?; its alerts (130 started, 140 finished):"
  ods_alerts
  echo "-- the progress and result variables:"
  ods_progress
  echo "-- stored items that still hold the test file: $(grep -rl EICAR-STANDARD "$root/exchange/stores" | wc -l)"
  echo "-- one new mail, then an incremental scan: the new mail and the items cleaned before are scanned again"
  printf 'Subject: new\r\n\r\nA new mail.\r\n' >"$root/ods-new.eml"
  "$exchstore" item 'file://./backofficestorage/localhost/public folders/Public 0' new-mail "$root/ods-new.eml"
  "$nvstrods" -a -id:
  ods_progress | grep -E 'scanned|infected'
  echo "-- and once more with nothing new: nothing is scanned"
  "$nvstrods" -a -id:
  ods_progress | grep -E ' scanned'
  kill -INT "$ods_store_nvavsd" 2>/dev/null || true
  wait "$ods_store_nvavsd" 2>/dev/null || true
fi
