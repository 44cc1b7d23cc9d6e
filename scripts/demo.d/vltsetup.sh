# Quarantine set-up: the set-up engine drives libvltsetup.so (verification
# and wizard by script). A first run uses the existing server "(local)" and
# creates NVMSE_Quarantine on the embedded database; a second run chooses a
# new instance, which the set-up media's installer makes as a PostgreSQL
# server under this run's root, with the database and the login "vltuser".
# The run writes the quarantine manager's Parameters for the PostgreSQL
# database (an older version's plain password, which a silent set-up run
# converts to an enciphered block), then vlt -a commits a file through the
# new login and vltctl lists it.
setupengine=$(find_bin setup-engine)
vltsetup=$(find "$build" -name libvltsetup.so -print -quit)
sqlexpr=$(find_bin sqlexpr-setup)
pgbin=/usr/lib/postgresql/15/bin
if [ -n "$setupengine" ] && [ -n "$vltsetup" ] && [ -n "$sqlexpr" ] && [ -n "$reg" ] && [ -x "$pgbin/initdb" ]; then
  echo "== quarantine set-up (libvltsetup.so): the database on an existing server (local), the embedded database"
  mkdir -p "$root/install/lang" "$root/setup/media/SQLEXPR"
  cp "$here/../setup/vltsetup/lang/vltsetup.eng.txt" "$root/install/lang/"
  ln -sf "$sqlexpr" "$root/setup/media/SQLEXPR/setup"
  chmod 711 "$root"  # the database server's account reaches its instance folder below the root
  # The quarantine manager's Parameters that the earlier sections' vlt wrote
  # go: this set-up starts from its own defaults.
  "$reg" delete 'HKLM\SYSTEM\CurrentControlSet\Services\Norvane Quarantine Manager\Parameters' /f >/dev/null 2>&1 || true
  pause=libvltsetup.so/ProgressPauseMs=0
  VELMORAN_DIALOG_ANSWERS='next,next+1056,next+1049=(local),next' "$setupengine" install "$vltsetup" --set "$pause" |
    grep -E '^(dialog|PlugIn|message)'
  echo "-- Messages columns of NVMSE_Quarantine on the embedded database:"
  python3 -c 'import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); print(" ".join(r[1] for r in c.execute("PRAGMA table_info(Messages)")))' \
    "$root/sqldb/nvmse_quarantine.db"

  echo "== quarantine set-up: a new database server instance (PostgreSQL under this run's root), its database and login"
  VELMORAN_DIALOG_ANSWERS='next,next+1055,next+1062=C:\SQL&+1063=C:\SQL Data,next' "$setupengine" install "$vltsetup" \
    --set "$pause" | grep -E '^(dialog|PlugIn|message|instance)'
  servers='HKLM\SOFTWARE\Microsoft\Microsoft SQL Server\Velmoran Instance Servers'
  uri=$("$reg" query "$servers" /v MSSQLSERVER | sed 's/.*REG_SZ  //')
  echo "-- the instance's server, as the database layer resolves (local): $uri"
  echo "-- Messages columns of NVMSE_Quarantine on the instance, read as the new login vltuser (its owner):"
  export PGPASSWORD='7rtn#KLP4bvc%ERT'  # the set-up's default login password
  dburi="postgresql:///nvmse_quarantine?${uri#postgresql:///?}&user=vltuser"
  "$pgbin/psql" -At -d "$dburi" -c "SELECT string_agg(column_name, ' ' ORDER BY ordinal_position) FROM information_schema.columns WHERE table_name = 'messages'"
  "$pgbin/psql" -At -d "$dburi" -c "SELECT 'owner: ' || pg_get_userbyid(datdba) FROM pg_database WHERE datname = 'nvmse_quarantine'"

  echo "-- the quarantine manager's Parameters (written by this run), the plain password converted by a silent set-up run:"
  params='HKLM\SYSTEM\CurrentControlSet\Services\Norvane Quarantine Manager\Parameters'
  "$reg" add "$params" /v ServerAddress /t REG_SZ /d '(local)' >/dev/null
  "$reg" add "$params" /v DatabaseName /t REG_SZ /d NVMSE_Quarantine >/dev/null
  "$reg" add "$params" /v UserVltName /t REG_SZ /d vltuser >/dev/null
  "$reg" add "$params" /v UserVltPassword /t REG_SZ /d "$PGPASSWORD" >/dev/null
  "$reg" add "$params" /v SqlProvider /t REG_SZ /d SQLNCLI >/dev/null
  "$setupengine" install "$vltsetup" --silent --set "$pause" | grep -E '^PlugIn(VerifyConflicts|ShowWizard)'
  # reg reads strings only: the value no longer is one.
  "$reg" query "$params" /v UserVltPassword >/dev/null 2>&1 || echo "  UserVltPassword now holds an enciphered block"

  if [ -n "$vlt" ] && [ -n "$vltctl" ] && [ -n "$vltcommit" ]; then
    echo "-- vlt -a on the instance's database as vltuser: a file committed and listed"
    "$vlt" -a 2>"$root/vlt-pg.log" &
    vltpgpid=$!
    pids+=($vltpgpid)
    for _ in $(seq 100); do [ -S "$root/run/com/44a40492-41d7-4e66-af17-fe4347eafdbf.sock" ] && break; sleep 0.1; done
    mkdir -p -m 700 "$root/vlt/work"
    printf 'Payroll.xls.scr, stopped by the attachment filter.\r\n' >"$root/vlt/payroll.xls.scr"
    "$vltcommit" "$root/vlt/payroll.xls.scr" "$root/vlt/work" "Banned file name"
    "$vltctl" list
    "$pgbin/psql" -At -d "$dburi" -c "SELECT 'rows in Messages on the instance: ' || COUNT(*) FROM Messages"
    kill -TERM "$vltpgpid"
    wait "$vltpgpid" 2>/dev/null || true
  fi
  unset PGPASSWORD
  "$sqlexpr" /stop INSTANCENAME=MSSQLSERVER
fi
