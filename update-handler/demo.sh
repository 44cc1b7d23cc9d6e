#!/usr/bin/env bash
# Shows the update handler nvpxs4dpg as the update agent runs it, with the
# agent already running on the machine root of VELMORAN_ROOT:
#   update-handler/demo.sh <build dir>
# Its banner and channel, then the install of a package built and signed
# here (a throwaway key this machine is made to trust): "status 1", alerts
# 330 and 331 in the agent's list and the package's marker file in the scan
# server's folder. The install waits out the database-update check (45 s).
set -euo pipefail
build=$(cd "$1" && pwd)
: "${VELMORAN_ROOT:?the machine root}"
find_bin() { find "$build" -type f -executable -name "$1" -print -quit; }
nvpxs4dpg=$(find_bin nvpxs4dpg)
nvmactl=$(find_bin nvmactl)
reg=$(find_bin reg)
pxspack=$(find_bin pxspack)
work=$VELMORAN_ROOT/update-demo
mkdir -p "$work/agent" "$work/nvdpg" "$work/talmire" "$work/package"
cp "$(find_bin setuprun)" "$work/agent/setuprun"
cp "$(find_bin nvdpg-reset)" "$work/nvdpg/nvdpg-reset"

echo "== update handler: banner, channel"
"$nvpxs4dpg"
"$nvpxs4dpg" init
echo "== update handler: install of a signed package"
"$reg" add 'HKLM\Software\Quillet\Norvane\Management Agent' /v InstallationDirectory /t REG_SZ /d "$work/agent"
"$reg" add 'HKLM\SOFTWARE\Quillet\Norvane\Talmire' /v InstallationDirectory /t REG_SZ /d "$work/talmire"
"$reg" add 'HKLM\SOFTWARE\Quillet\Norvane\NVDPG\Handlers\nvpxs4dpg' /v UpdateAgentDirectory /t REG_SZ /d "$work/nvdpg"
"$pxspack" --publisher "Quillet Norvane Update Publisher" --manifest pxs-720-update.mf \
  --channel pxs_720_bin --version 720164 "$work/package" pxs-720-hotfix-1.jar "pxs-hotfix-1.txt=installed by nvpxs4dpg"
"$nvpxs4dpg" install pxs_720_bin 720164 "$work/package"
echo "   marker: $(cat "$work/talmire/pxs-hotfix-1.txt")"
"$nvmactl" alerts | awk -F'\t' '$3 == "1.3.6.1.4.1.6047.18.100.101.102" { print "   alert " $5 ": " $7 }'
