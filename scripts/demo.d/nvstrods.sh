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
