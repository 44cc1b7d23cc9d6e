# Set-up: the set-up engine host drives libnvrahin.so through an install and
# an uninstall (each export and its answer printed), then libavremover.so
# finds a fixture product of another vendor in this run's registry, removes
# it through the product's own uninstaller and finds it gone.
setupengine=$(find_bin setup-engine)
nvrahin=$(find "$build" -name libnvrahin.so -print -quit)
avremover=$(find "$build" -name libavremover.so -print -quit)
if [ -n "$setupengine" ] && [ -n "$nvrahin" ] && [ -n "$avremover" ] && [ -n "$reg" ]; then
  echo "== set-up engine: libnvrahin.so installed and uninstalled"
  "$setupengine" install "$nvrahin"
  "$setupengine" uninstall "$nvrahin" --rollback 'C:\Program Files\Norvane\nvrahin.dll\rollback.log'
  echo "== set-up engine: libavremover.so and another vendor's firewall (a fixture in this run's registry)"
  pfekey='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Quillet Personal Firewall Express'
  # Uninstallers are started only from the program folders, by their full path.
  uninst="$root/c/Program Files/Quillet/PFE/uninst.exe"
  mkdir -p "$(dirname "$uninst")"
  # The fixture's uninstaller shows its arguments and removes its uninstall entry.
  cat >"$uninst" <<EOF
#!/bin/sh
echo "  the product's uninstaller ran with: \$*"
exec "$reg" delete '$pfekey' /f
EOF
  chmod 755 "$uninst"
  "$reg" add "$pfekey" /v UninstallString /t REG_SZ /d '"C:\Program Files\Quillet\PFE\uninst.exe" /U /interact=1'
  echo "-- uninstall entry: \"C:\\Program Files\\Quillet\\PFE\\uninst.exe\" /U /interact=1 (\"/U\" is run as \"/S\"); DetectProduct 0 present, 1 absent"
  "$setupengine" detect "$avremover" Quillet_PFE
  "$setupengine" remove "$avremover" Quillet_PFE
  "$setupengine" detect "$avremover" Quillet_PFE
fi

