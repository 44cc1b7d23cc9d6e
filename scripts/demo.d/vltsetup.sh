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
  # These runs end after the wizard: the database is their subject.
  wizard_only=(--stop-after PlugInShowWizard)
  VELMORAN_DIALOG_ANSWERS='next,next+1056,next+1049=(local),next' "$setupengine" install "$vltsetup" --set "$pause" "${wizard_only[@]}" |
    grep -E '^(dialog|PlugIn|message)'
  echo "-- Messages columns of NVMSE_Quarantine on the embedded database:"
  python3 -c 'import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); print(" ".join(r[1] for r in c.execute("PRAGMA table_info(Messages)")))' \
    "$root/sqldb/nvmse_quarantine.db"

  echo "== quarantine set-up: a new database server instance (PostgreSQL under this run's root), its database and login"
  VELMORAN_DIALOG_ANSWERS='next,next+1055,next+1062=C:\SQL&+1063=C:\SQL Data,next' "$setupengine" install "$vltsetup" \
    --set "$pause" "${wizard_only[@]}" | grep -E '^(dialog|PlugIn|message|instance)'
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
  "$setupengine" install "$vltsetup" --silent --set "$pause" "${wizard_only[@]}" |
    grep -E '^PlugIn(VerifyConflicts|ShowWizard)'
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

# Quarantine set-up, install and removal, on a machine root of its own: the
# engine runs the wizard by script (the embedded database) in central
# management mode; the run prints the service record, its Parameters (the
# passwords only as "(set)"), the service account with its rights, the
# folders' access lists and the share; it starts the service, commits a
# file and lists it; then the uninstall and what it leaves in the root.
svcctl=${svcctl:-$(find_bin svcctl)}
vltcommit=${vltcommit:-$(find_bin vltcommit)}
if [ -n "$setupengine" ] && [ -n "$vltsetup" ] && [ -n "$reg" ] && [ -n "$vlt" ] && [ -n "$svcctl" ] &&
  [ -n "$vltctl" ] && [ -n "$vltcommit" ]; then
  echo "== quarantine set-up: libvltsetup.so installs the quarantine manager service (central management) and removes it"
  (
    export VELMORAN_ROOT=$root/vltsetup
    mkdir -p "$VELMORAN_ROOT/install/lang"
    cp "$here/../setup/vltsetup/lang/vltsetup.eng.txt" "$VELMORAN_ROOT/install/lang/"
    # The agent runs as its service, which the service account may query,
    # start and stop; central management shares the quarantine folder, so
    # the Server service runs.
    "$nvma" --install >/dev/null || true
    "$svcctl" start NVMA >/dev/null || true
    "$svcctl" stand-in lanmanserver >/dev/null &
    server=$!
    trap '"$svcctl" stop NVMA >/dev/null 2>&1; kill $server 2>/dev/null || true; wait 2>/dev/null || true' EXIT
    for _ in $(seq 50); do "$svcctl" query lanmanserver 2>/dev/null | grep -q RUNNING && break; sleep 0.1; done
    # What the engine and the media leave before the plug-in's steps: the
    # program, the product's registration and its uninstall entry.
    target='C:\Program Files\Norvane\Quarantine Manager'
    mkdir -p "$VELMORAN_ROOT/c/Program Files/Norvane/Quarantine Manager"
    cp "$vlt" "$VELMORAN_ROOT/c/Program Files/Norvane/Quarantine Manager/vlt"
    entry='HKLM\Software\Microsoft\Windows\CurrentVersion\UnInstall\Norvane Quarantine Manager'
    "$reg" add 'HKLM\SOFTWARE\Quillet\Norvane' /v InstallationRootDirectory /t REG_SZ /d 'C:\Program Files\Norvane' >/dev/null
    "$reg" add 'HKLM\SOFTWARE\Quillet\Norvane\Quarantine Manager' /v InstallationDirectory /t REG_SZ /d "$target" >/dev/null
    "$reg" add "$entry" /v DisplayName /t REG_SZ /d 'Norvane Quarantine Manager' >/dev/null
    "$reg" add "$entry" /v UninstallString /t REG_SZ /d "uninst.exe -f\"$target\\uninst.ini\"" >/dev/null
    "$reg" add "$entry" /v RollbackFileName /t REG_SZ /d rollback.log >/dev/null
    "$reg" add 'HKLM\SOFTWARE\Quillet\Norvane\Management Agent' /v CurrentVersion /t REG_SZ /d 5.1 >/dev/null
    "$reg" add 'HKLM\SOFTWARE\Microsoft\DataAccess' /v FullInstallVer /t REG_SZ /d 2.81 >/dev/null
    # The root as a listing: files, registry values (binary ones as "(set)"),
    # accounts, rights, access lists and shares.
    listing() {
      python3 - "$VELMORAN_ROOT" "$1" <<'PY'
import os, sqlite3, sys
root, what = sys.argv[1], sys.argv[2]
def store(name):
    path = os.path.join(root, name)
    return sqlite3.connect(path) if os.path.exists(path) else sqlite3.connect(":memory:")
reg = store("registry/registry.db")
reg.execute("CREATE TABLE IF NOT EXISTS keys(id, parent, name)")
reg.execute("CREATE TABLE IF NOT EXISTS vals(key, name, type, data)")
keys = {i: (p, n) for i, p, n in reg.execute("SELECT id, parent, name FROM keys")}
def path(i):
    parts = []
    while i in keys:
        parts.append(keys[i][1]); i = keys[i][0]
    return "\\".join(reversed(parts))
def text(t, d):
    return d.decode("utf-16-le").rstrip("\0") if t in (1, 2) else "(set)" if t == 3 else str(int.from_bytes(d[:4], "little")) if t == 4 else "(%d bytes)" % len(d)
sec = store("security/security.db")
for table in ("accounts(name, rid, flags)", "rights(sid, name)", "aces(kind, object, seq, sid, mask)",
              "shares(name, path, remark)"):
    sec.execute("CREATE TABLE IF NOT EXISTS " + table)
lines = []
if what in ("all", "service"):
    for k, n, t, d in reg.execute("SELECT key, name, type, data FROM vals"):
        p = path(k)
        if what == "all" or "Norvane Quarantine Manager" in p and "Services" in p:
            lines.append("registry %s\\%s = %s" % (p, n, text(t, d)))
if what in ("all", "account"):
    for n, rid, flags in sec.execute("SELECT name, rid, flags FROM accounts"):
        rights = [r for (r,) in sec.execute("SELECT name FROM rights WHERE sid LIKE ?", ("%%-%d" % rid,))]
        lines.append("account %s (flags 0x%X) rights %s" % (n, flags, " ".join(sorted(rights))))
if what in ("all", "access"):
    for o, s, m in sec.execute("SELECT object, sid, mask FROM aces ORDER BY kind, object, seq"):
        lines.append("access %s: %s 0x%08X" % (o.replace(root, "<root>"), s, m))
    for n, p, r in sec.execute("SELECT name, path, remark FROM shares"):
        lines.append("share %s = %s (%s)" % (n, p, r))
if what == "all":
    for d, _, fs in os.walk(os.path.join(root, "c")):
        lines += ["file " + os.path.relpath(os.path.join(d, f), root) for f in fs if not f.endswith(".log")]
print("\n".join(sorted(lines)))
PY
    }
    before=$(listing all)
    echo "-- install (wizard: an existing server (local), the embedded database)"
    VELMORAN_DIALOG_ANSWERS='next,next+1056,next+1049=(local),next' "$setupengine" install "$vltsetup" \
      --set libvltsetup.so/ProgressPauseMs=0 --set libvltsetup.so/ManagementMode=0 \
      --product-set 'Product/TargetDirectory=Quarantine Manager' \
      --product-set 'Product/ProductRegKey=Quillet\Norvane\Quarantine Manager' | grep -E '^(PlugIn|message)' || true
    echo "-- the service record and its Parameters"
    listing service
    echo "-- the service account and its rights"
    listing account
    echo "-- the folders' access lists, the agent's service and the share"
    listing access
    echo "-- the service started; a file committed and listed"
    "$svcctl" start 'Norvane Quarantine Manager' >/dev/null || true
    for _ in $(seq 100); do "$svcctl" query 'Norvane Quarantine Manager' 2>/dev/null | grep -q RUNNING && break; sleep 0.1; done
    "$svcctl" query 'Norvane Quarantine Manager' || true
    for _ in $(seq 100); do [ -S "$VELMORAN_ROOT/run/com/44a40492-41d7-4e66-af17-fe4347eafdbf.sock" ] && break; sleep 0.1; done
    mkdir -p -m 700 "$root/vltsetup-work"
    printf 'Invoice.pdf.exe, stopped by the attachment filter.\r\n' >"$root/vltsetup-work/invoice.pdf.exe"
    "$vltcommit" "$root/vltsetup-work/invoice.pdf.exe" "$root/vltsetup-work" "Banned file name" || true
    "$vltctl" list || true
    echo "-- uninstall, then the difference of the root: the share, the quarantined item in its folder and the"
    echo "   policy's folders stay; the installation folder (the engine's) keeps the groups' list"
    "$setupengine" uninstall "$vltsetup" | grep -E '^(_Uninst|PlugIn)' || true
    sleep 1  # the program takes its own registration back after the removal
    diff <(echo "$before") <(listing all) || true
    for oid in 1.3.6.1.4.1.6047.20.1.100.50.20 1.3.6.1.4.1.6047.20.1.100.50.300; do
      printf '%s = %s\n' "$oid" "$("$nvmactl" policy get "$oid" 2>/dev/null || echo '<unset>')"
    done
  )
fi
