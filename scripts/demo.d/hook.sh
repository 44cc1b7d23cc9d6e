# The hook layer service (nvhkmngr -a) on the directory and store of the
# section before: the store scanner and the SMTP sink registered, the
# protected mailboxes and public folders counted, and one release through
# vltctl of the whole mail the SMTP sink quarantined in the mail section: the
# request file in VLT_Out, then one stamped internal request mail in the
# pickup folder after 6 s of quiet, which goes through Postfix to the SMTP
# sink; the sink carries the request out and the released mail reaches its
# recipient.
nvhkmngr=$(find_bin nvhkmngr)
hook_module=$(find "$build" -type f -name libhook_registration_module.so -print -quit)
if [ -n "$nvhkmngr" ] && [ -n "$hook_module" ] && [ -n "$svcctl" ] && [ -n "$reg" ] && [ -n "$pickupd" ] &&
  [ -n "$vlt" ] && [ -n "$vltctl" ]; then
  echo "== hook layer service (nvhkmngr -a): store scanner and SMTP sink registered, mailboxes and public folders"
  echo "   counted, a release of a quarantined mail turned into a request file and one stamped internal mail,"
  echo "   which the SMTP sink carries out"
  hook=$root/hook
  mkdir -p "$hook"
  cp "$nvhkmngr" "$hook/"
  # The test module stands in for the store scanner's registration exports
  # (its marks show the calls; the Information Store's VirusScan key stays as
  # the store-scanner section expects it); the SMTP sink is the real one.
  cp "$hook_module" "$hook/libnvavsapi.so"
  if [ -n "$nvsmtphk" ]; then cp "$nvsmtphk" "$hook/"; else cp "$hook_module" "$hook/libnvsmtphk.so"; fi
  export VELMORAN_HOOK_MODULE_LOG=$hook/registrations.log
  # The service's record names its directory (its working directory is
  # temp beside it); the hosts' services run as stand-ins.
  "$hook/nvhkmngr" -r >/dev/null 2>&1 || true
  "$hook/nvhkmngr" -i
  # Its trace on (the file nvavmsed_*.log beside it).
  "$reg" add 'HKLM\SOFTWARE\Wow6432Node\Quillet\Norvane\Velmoran\Debug\NVAVMSED' /v DebugOutput /t REG_DWORD /d 1 >/dev/null
  # The first whole mail the SMTP sink quarantined in the mail section.
  whole_id=$("$vltctl" list 2>/dev/null | awk -F'\t' 'NR > 1 && $2 == 1 { print $1; exit }')
  # With one, the mail road runs again (a fresh Postfix and the SMTP service
  # host with the sink the mail section registered), so that the request
  # mail reaches the sink; the host stands for IISADMIN and SMTPSVC.
  chain=
  if [ -n "$whole_id" ] && [ -n "$inetinfo" ] && [ -n "$nvsmtphk" ] && [ -x /usr/sbin/postfix ]; then chain=1; fi
  hosted=(MSExchangeIS)
  [ -n "$chain" ] || hosted+=(IISADMIN SMTPSVC)
  hook_pids=()
  for service in "${hosted[@]}"; do
    "$svcctl" stand-in "$service" >/dev/null &
    hook_pids+=($!)
    pids+=($!)
  done
  if [ -n "$chain" ]; then
    mail_chain_postfix_start
    "$inetinfo" &
    hook_pids+=($!)
    pids+=($!)
    for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/10025) 2>/dev/null && break; sleep 0.1; done
  fi
  for service in MSExchangeIS IISADMIN SMTPSVC; do
    for _ in $(seq 50); do "$svcctl" query "$service" 2>/dev/null | grep -q RUNNING && break; sleep 0.1; done
  done
  # The service takes its settings only once it has checked in with the
  # agent, which asks for the MIB version set-up writes; the administrator's
  # address is where the internal request mail goes.
  "$nvmactl" policy set 1.3.6.1.4.1.6047.20.2.4 1 >/dev/null
  printf '1.3.6.1.4.1.6047.20.1.100.10.10 = "admin@corp.test"\n' >"$hook/policy.txt"
  "$nvmactl" policy import "$hook/policy.txt" >/dev/null
  # The pickup consumer makes the pickup folder and records it for writers.
  "$pickupd" --once --sendmail /bin/true >/dev/null 2>&1
  (cd "$hook" && exec "$hook/nvhkmngr" -a </dev/null >"$hook/console.txt" 2>&1) &
  hook_pid=$!
  pids+=($hook_pid)
  log() { cat "$hook"/nvavmsed_*.log 2>/dev/null; }
  for _ in $(seq 600); do log | grep -q "Protected public folders" && log | grep -q "SMTP Hook Library" && break; sleep 0.1; done
  echo "-- the registrations (the libraries' marks, then the service's trace lines)"
  cat "$hook/registrations.log" 2>/dev/null || true
  log | grep -E "library (registered|unregistered)|Can't (un)?register|SMTP Hook Library|RegisterAVAPIDll\(\) Failed" | cut -f5- || true
  echo "-- the protected mailboxes and public folders"
  log | grep -E "Protected (mailboxes|public folders)" | cut -f5- || true
  # The quarantine manager carries out the release asked through vltctl by
  # calling the service's quarantine plug-in.
  request=
  if [ -n "$whole_id" ]; then
    "$vlt" -a 2>"$hook/vlt.log" &
    hook_vlt=$!
    pids+=($hook_vlt)
    echo "-- the release of quarantined mail $whole_id through the quarantine manager (vltctl release $whole_id)"
    "$vltctl" show "$whole_id" | grep -E '^(ObjectId|Reason|Subject|StoragePath)\b'
    "$vltctl" release "$whole_id"
    for _ in $(seq 600); do
      request=$(find "$root" -path '*/VLT_Out/NVAVMSE*.VLT' -print -quit 2>/dev/null)
      [ -n "$request" ] && break
      sleep 0.1
    done
    if [ -n "$request" ]; then
      echo "-- $request:"
      od -A x -t x1z -v "$request" | head -n 8
      echo "   ..."
    else
      echo "(no request file)"
    fi
  else
    echo "(no quarantined whole mail to release: the mail section did not run)"
  fi
  if [ -n "$request" ]; then
    echo "-- after 6 s without another request, one internal request mail in the pickup folder:"
    for _ in $(seq 900); do
      [ -n "$(find "$root/exchange/pickup" -maxdepth 1 -name 'NVAVMSE*.eml' -print -quit)" ] && break
      sleep 0.1
    done
    eml=$(find "$root/exchange/pickup" -maxdepth 1 -name 'NVAVMSE*.eml' -print -quit)
    if [ -n "$eml" ]; then sed -n '1,/^\r$/p' "$eml"; else echo "(no request mail)"; fi
    if [ -n "$eml" ] && [ -n "$chain" ]; then
      echo "-- the pickup consumer hands it to Postfix, which passes it to the SMTP sink: the sink checks its stamps,"
      echo "   stops its delivery and carries out the request; the released mail reaches ann@example.test unscanned:"
      "$pickupd" --interval 200 --sendmail /usr/sbin/sendmail --sendmail-arg -C --sendmail-arg "$pf/conf" \
        2>"$hook/pickupd.log" &
      hook_pids+=($!)
      pids+=($!)
      for _ in $(seq 600); do [ -n "$(ls "$pf/vmail/ann/new" 2>/dev/null)" ] && break; sleep 0.1; done
      for f in "$pf"/vmail/ann/new/*; do
        [ -f "$f" ] || { echo "(nothing delivered)"; continue; }
        python3 "$here/demo_mail.py" fields "$f" Subject From To Message-ID
      done
      grep -h -E 'ReprocessRequest has been detected|AccomplishReprocessRequests|Internal request refused|Revert' \
        "$root"/smtp-sink/nvsmtphk_*.log "$hook"/nvsmtphk_*.log 2>/dev/null | cut -f5- || true
      echo "-- the request file is gone from VLT_Out: $(find "$root" -path '*/VLT_Out/NVAVMSE*.VLT' | wc -l) left"
    fi
  fi
  if [ -n "${hook_vlt:-}" ]; then
    kill "$hook_vlt" 2>/dev/null || true
    wait "$hook_vlt" 2>/dev/null || true
  fi
  kill "$hook_pid" 2>/dev/null || true
  wait "$hook_pid" 2>/dev/null || true
  echo "-- at the stop: the store scanner and the SMTP sink unregistered"
  tail -n 1 "$hook/registrations.log" 2>/dev/null || true
  log | grep -E "unregistered|Can't unregister" | cut -f5- || true
  kill "${hook_pids[@]}" 2>/dev/null || true
  wait "${hook_pids[@]}" 2>/dev/null || true
  [ -z "$chain" ] || mail_chain_postfix_stop
  unset VELMORAN_HOOK_MODULE_LOG
fi
