#!/usr/bin/env bash
# Assembles the set-up media from a build tree:
#   scripts/assemble_media.sh <build dir> <media dir>
# The media folder then holds:
#   lib*.so              the set-up plug-ins that the tree has built
#   lang/                the plug-ins' language texts (the engine's install/lang)
#   setup.ini            the set-up INI: common section, the agent plug-in's
#                        product section name, and last its settings section
#                        "NVAVAGEI.DLL" (a run may append keys to it)
#   product.ini          the product information file of the protection
#                        service (version and build from the tree's project)
#   NVAVAGEI.DLL/        the protection service's files, which the engine
#                        copies into the target folder before the plug-in runs
#   setup/               the uninstaller's customisation files
#   nvavmse-readme.html  the readme the plug-in copies next to the product
#   MEDIA.txt            every file of NVAVAGEI.DLL/ and setup/, and whether it
#                        is built or a placeholder
# Files that this system does not build are placeholders; the placeholder of
# the transport agent's script does nothing. An existing media folder is
# replaced. Fails when the tree lacks the protection service or the agent's
# plug-in.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 <build dir> <media dir>" >&2; exit 1; }
build=$(cd "$1" && pwd)
media=$2
top=$(cd "$(dirname "$0")/.." && pwd)
built() { find "$build" -type f -name "$1" -print -quit; }

nvavmsed=$(built nvavmsed)
nvagmsei=$(built libnvagmsei.so)
[ -n "$nvavmsed" ] || { echo "$0: $build has no nvavmsed" >&2; exit 1; }
[ -n "$nvagmsei" ] || { echo "$0: $build has no libnvagmsei.so" >&2; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
IFS=. read -r major minor patch <<<"${version:-1.0.0}"

rm -rf "$media"
mkdir -p "$media/lang" "$media/NVAVAGEI.DLL" "$media/setup"
media=$(cd "$media" && pwd)
manifest=$media/MEDIA.txt
: >"$manifest"
# put <source> <media path>: a built file; placeholder <media path> <text>.
put() {
  install -m 0755 "$1" "$media/$2"
  echo "$2 built" >>"$manifest"
}
placeholder() {
  printf '%s' "$2" >"$media/$1"
  chmod 0644 "$media/$1"
  echo "$1 placeholder" >>"$manifest"
}

for plugin in libnvagmsei.so libvltsetup.so libnvrahin.so libavremover.so; do
  f=$(built "$plugin")
  [ -n "$f" ] && install -m 0755 "$f" "$media/$plugin"
done
for f in "$top"/setup/*/lang/*.txt; do install -m 0644 "$f" "$media/lang/"; done

agent=NVAVAGEI.DLL
put "$nvavmsed" "$agent/nvavmsed.exe"
install -m 0644 "$top/setup/nvagmsei/lang/nvagmsei.eng.txt" "$media/$agent/NVAGMSEI.eng"
echo "$agent/NVAGMSEI.eng built" >>"$manifest"
cluster=$(built libnvavag4mse.so)
if [ -n "$cluster" ]; then put "$cluster" "$agent/nvavag4mse.dll"; else placeholder "$agent/nvavag4mse.dll" ""; fi
placeholder "$agent/EXAGNRES.ENG" ""
placeholder "$agent/NVAV4MSE.INI" $'; settings of the protection service\n'
placeholder "$agent/MSEXAGNT.DPF" $'# default policy of the protection service: the set-up writes its values\n'
placeholder "$agent/nvavexui.dll" ""
placeholder "$agent/NVAVMSE.xml" $'<?xml version="1.0"?>\n<extension/>\n'
placeholder "$agent/nvsecplg.dll" ""
placeholder "$agent/nvtragnt.ps1" $'# the transport agent\'s script: does nothing here\n'
for f in nvuninst.custom uninst256.bmp uninst256large.bmp; do placeholder "setup/$f" ""; done
cat >"$media/nvavmse-readme.html" <<'HTML'
<!DOCTYPE html>
<html><head><title>Norvane Velmoran</title></head>
<body><p>Norvane Velmoran protects the mail server: see the product's documentation.</p></body></html>
HTML

cat >"$media/product.ini" <<INI
[General]
SuiteName=Norvane

[NVAGMSE]
PlugInDLL=NVAVAGEI.DLL
UnInstDll=libnvagmsei.so
ProductRegKey=Quillet\\Norvane\\Velmoran
ProductVersion=$major.$minor
ProductBuild=$patch
RollbackFileName=rollback.log
TargetDirectory=NVAVAGEI.DLL
INI
cat >"$media/setup.ini" <<INI
[Norvane common]
ProductInformationIni=$media/product.ini
SetupMediaPath=$media
SetupLanguage=eng
SetupMode=1
DestinationPath=C:\\Program Files\\Norvane

[libnvagmsei.so]
ProductSectionName=NVAGMSE

[NVAVAGEI.DLL]
InstallMode=1
INI
echo "set-up media in $media"
