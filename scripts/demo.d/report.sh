# On-demand scan report (odsreport): a manual scan's report written beside
# the scanner in stand-alone mode, then a scheduled task's report that the
# agent's report-transfer broker carries in network mode, with the task's
# completion alert 192.
odsreport=$(find_bin odsreport)
if [ -n "$odsreport" ]; then
  echo "== on-demand scan report (odsreport): a manual scan's report, then a scheduled task's through the agent"
  mkdir -p "$root/programs/ondemand"
  cp "$odsreport" "$root/programs/ondemand/nvstrods-report"
  ods_task() {  # type, task name
    printf 'type\t%s\ntask\t%s\ntaskid\t5B3C0F\nstart\t%s\nend\t%s\n' "$1" "$2" "$(($(date +%s) - 3723))" "$(date +%s)"
    printf 'mailboxes\t3 3 120 2 1 0 2\nfolders\t4 4 35 0 0 1 1\n'
    printf 'incremental\t1\nvirus\t1\nheuristic\t1\nquarantine\t1\narchives\t1\nstrip\t1\n'
    printf 'mailbox-mode\t2\nmailbox\talice\nmailbox\tbob\nfolder-mode\t1\n'
    printf 'item\tfile://./backofficestorage/a.corp/MBX/alice/Inbox/Invoice.EML\tclam.exe\tClamAV-Test-File\tDeleted\tQ-0001\t544\t33\n'
    printf 'item\tfile://./backofficestorage/a.corp/MBX/bob/Inbox/Macro.EML\treport.doc\tW97M/Marker.A\tDisinfected\t\t20480\t1\n'
    printf 'item\tfile://./backofficestorage/a.corp/MBX/bob/Inbox/Tools.EML\tpacker.exe\tSuspicious.Packed\tReported only\t\t9000\t2\n'
  }
  ods_task 0 "" >"$root/ods-manual.txt"
  ods_task 6 "Nightly: all mailboxes" >"$root/ods-scheduled.txt"
  "$nvmactl" policy set 1.3.6.1.4.1.6047.11.1.14.1 1
  (cd "$root" && "$root/programs/ondemand/nvstrods-report" -x "$root/programs/ondemand/nvstrods" "$root/ods-manual.txt")
  echo "-- the agent in network mode: a scheduled task's report, carried by the broker (nvmactl reports)"
  "$nvmactl" policy set 1.3.6.1.4.1.6047.11.1.14.1 2
  (cd "$root" && "$root/programs/ondemand/nvstrods-report" -x "$root/programs/ondemand/nvstrods" "$root/ods-scheduled.txt")
  "$nvmactl" reports
  echo "-- the completion alert: 192 (scheduled task), severity 5 (infections found), the report's file name"
  "$nvmactl" alerts | awk -F'\t' '$5 >= 190 && $5 <= 192'
fi
