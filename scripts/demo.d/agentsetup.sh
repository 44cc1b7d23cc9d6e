# Agent set-up: the set-up engine installs the protection service with
# libnvagmsei.so from set-up media assembled from the build tree
# (scripts/assemble_media.sh), on a 64-bit mail-server profile of its own machine root
# (Exchange 2010, the Information Store as a service, slapd with the
# organisation fixture and an administrator), prints the verification, the
# service record, the VirusScan values and the policy values; a second run
# is an update that carries the scheduled tasks over; then the uninstall and
# what it leaves in the machine root.
setupengine=$(find_bin setup-engine)
nvagmsei=$(find "$build" -name libnvagmsei.so -print -quit)
agentreg=$(find_bin reg)
if [ -n "$setupengine" ] && [ -n "$nvagmsei" ] && [ -n "$agentreg" ] && [ -x /usr/sbin/slapd ]; then
  echo "== agent set-up: libnvagmsei.so installs, updates and removes the protection service"
  (
    top=$(cd "$here/.." && pwd)
    export VELMORAN_ROOT=$root/agentsetup PROCESSOR_ARCHITEW6432=AMD64
    mkdir -p "$VELMORAN_ROOT/install/lang"
    "$nvma" &
    agent=$!
    d=$VELMORAN_ROOT/slapd
    mkdir -p "$d/db"
    cat >"$d/slapd.conf" <<CONF
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
include $top/standins/exchange/directory/velmoran-directory.schema
modulepath /usr/lib/ldap
moduleload back_mdb
pidfile $d/slapd.pid
database mdb
suffix "DC=corp"
directory $d/db
CONF
    cat >"$d/admin.ldif" <<LDIF
dn: CN=Administrator,CN=Users,DC=a,DC=corp
objectClass: user
cn: Administrator
sn: Administrator
objectCategory: person
displayName: Administrator
mail: administrator@corp.test
userAccountControl: 512
LDIF
    slapadd -q -f "$d/slapd.conf" -l "$top/standins/exchange/directory/fixture/organisation.ldif"
    slapadd -q -f "$d/slapd.conf" -l "$d/admin.ldif"
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    /usr/sbin/slapd -f "$d/slapd.conf" -h "ldap://127.0.0.1:$port/" -d 0 2>"$d/slapd.log" &
    ldap=$!
    trap 'kill $agent $ldap 2>/dev/null || true; wait 2>/dev/null || true' EXIT
    for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
    for _ in $(seq 50); do "$nvmactl" ping >/dev/null 2>&1 && break; sleep 0.1; done
    "$agentreg" add 'HKLM\SOFTWARE\Velmoran\Directory' /v Uri /t REG_SZ /d "ldap://127.0.0.1:$port/" >/dev/null
    "$agentreg" add 'HKLM\SOFTWARE\Microsoft\ExchangeServer\v14\Setup' /v MsiProductMajor /t REG_DWORD /d 14 >/dev/null
    "$agentreg" add 'HKLM\SOFTWARE\Microsoft\ExchangeServer\v14\Setup' /v MsiProductMinor /t REG_DWORD /d 3 >/dev/null
    "$agentreg" add 'HKLM\SOFTWARE\Microsoft\ExchangeServer\v14\Setup' /v NewestBuild /t REG_DWORD /d 123 >/dev/null
    "$agentreg" add 'HKLM\SYSTEM\CurrentControlSet\Services\MSExchangeIS' /v ImagePath /t REG_SZ /d /bin/true >/dev/null
    # The set-up media assembled from the build tree; the engine copies the
    # protection service's files into the target folder before the
    # plug-in's steps. The transport agent's script (a placeholder) runs
    # under /bin/true as its interpreter.
    media=$VELMORAN_ROOT/media
    "$top/scripts/assemble_media.sh" "$build" "$media" >/dev/null
    cp "$media"/lang/*.txt "$VELMORAN_ROOT/install/lang/"
    printf 'DisableReconfigQBVServices=1\nDisableStartAgentService=1\n' >>"$media/setup.ini"
    grep placeholder "$media/MEDIA.txt" | sed 's/^/   media: /'
    target="$VELMORAN_ROOT/c/Program Files/Norvane/NVAVAGEI.DLL"
    mkdir -p "$target" "$VELMORAN_ROOT/c/Program Files/Norvane/Common"
    cp -p "$media"/NVAVAGEI.DLL/* "$target/"
    "$agentreg" add 'HKLM\SOFTWARE\Microsoft\PowerShell\1\ShellIds\Microsoft.PowerShell' /v Path /t REG_SZ /d /bin/true >/dev/null
    "$agentreg" add 'HKLM\SOFTWARE\Microsoft\PowerShell\1\ShellIds\Microsoft.PowerShell' /v ExecutionPolicy /t REG_SZ /d Restricted >/dev/null
    "$agentreg" add 'HKLM\SOFTWARE\Quillet\Norvane\Velmoran' /v InstallationDirectory /t REG_SZ /d "$target" >/dev/null
    files() { (cd "$VELMORAN_ROOT" && find c -print | sort); }
    before=$(files)
    set_args=(--silent --ini "$media/setup.ini")
    echo "-- install"
    (cd "$media" && "$setupengine" install "$media/libnvagmsei.so" "${set_args[@]}") || true
    grep -ao 'Verification: [^;]*' "$VELMORAN_ROOT/c/Windows/nvagmsei.log" | tail -1 || true
    echo "-- the service record and the VirusScan values (the scanner registered switched off)"
    for v in ImagePath Start ObjectName DisplayName; do
      "$agentreg" query 'HKLM\SYSTEM\CurrentControlSet\Services\NVAVMSED' /v "$v" || true
    done
    for v in Library Vendor Version ScanTimeout Enabled ReloadNow; do
      "$agentreg" query 'HKLM\SYSTEM\CurrentControlSet\Services\MSExchangeIS\VirusScan' /v "$v" || true
    done
    echo "-- policy: notification address (found in the directory), working directory, scan server, version"
    for oid in 1.3.6.1.4.1.6047.20.1.100.10.10 1.3.6.1.4.1.6047.20.1.100.70.70 1.3.6.1.4.1.6047.20.1.100.70.10 \
      1.3.6.1.4.1.6047.20.2.1 1.3.6.1.4.1.6047.20.2.7; do
      printf '%s = %s\n' "$oid" "$("$nvmactl" policy get "$oid" 2>/dev/null || echo '<unset>')"
    done
    echo "-- a second run: an update in stand-alone mode carries the scheduled tasks over"
    "$nvmactl" policy set 1.3.6.1.4.1.6047.11.1.14.1 1 >/dev/null || true
    printf '1.3.6.1.4.1.6047.20.1.300.40.10 = table\n| "T1", 1, "Nightly", 0, 0, 0, "", "", 0\n' >"$VELMORAN_ROOT/tasks.txt"
    "$nvmactl" policy import "$VELMORAN_ROOT/tasks.txt" >/dev/null || true
    (cd "$media" && "$setupengine" install "$media/libnvagmsei.so" "${set_args[@]}") || true
    grep -ao 'Verification: [^;]*' "$VELMORAN_ROOT/c/Windows/nvagmsei.log" | tail -1 || true
    "$nvmactl" policy get 1.3.6.1.4.1.6047.20.1.300.40.10 || true
    echo "-- uninstall, then what it leaves: no service record, no VirusScan values, the files as before"
    echo "   but the set-up's log folder and the language library the uninstall loaded in place and deleted"
    echo "   (the policy values stay with the agent)"
    "$setupengine" uninstall "$media/libnvagmsei.so" --rollback 'C:\Program Files\Norvane\NVAVAGEI.DLL\rollback.log' || true
    "$agentreg" query 'HKLM\SYSTEM\CurrentControlSet\Services\NVAVMSED' /v ImagePath 2>&1 || true
    "$agentreg" query 'HKLM\SYSTEM\CurrentControlSet\Services\MSExchangeIS\VirusScan' /v Library 2>&1 || true
    diff <(echo "$before") <(files) || true
  )
fi
