#!/usr/bin/env bash
# Lays out a former Vellmoor launcher's folder for the demo: the eight
# categories the launcher offers to import, and a world, which the import
# leaves where it is (so the former folder is kept and the offer returns).
# Usage: demo-legacy-folder.sh <folder>   (the .Vellmoor folder itself)
# Does nothing when the folder is already there.
set -euo pipefail
root=${1:?usage: demo-legacy-folder.sh <folder>}
[ -e "$root" ] && exit 0
stable="$root/versions/stable"
mkdir -p "$stable/screenshots" "$stable/resourcepacks" "$stable/shaderpacks" "$stable/schematics" \
  "$stable/saves/Mon monde/region"

# A 1x1 PNG.
png='iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=='
for name in 2025-11-03_18.42.10 2026-01-14_21.07.55 2026-02-20_09.13.31; do
  echo "$png" | base64 -d >"$stable/screenshots/$name.png"
done
printf 'version:3465\nfov:0.25\nrenderDistance:12\nlang:fr_fr\nkey_key.jump:key.keyboard.space\n' >"$stable/options.txt"
head -c 180000 /dev/zero | tr '\0' 'r' >"$stable/resourcepacks/Vellmoor-HD.zip"
head -c 64000 /dev/zero | tr '\0' 's' >"$stable/shaderpacks/Lumiere.zip"
printf 'schematic: chateau\n' >"$stable/schematics/chateau.litematic"
printf 'schematic: pont\n' >"$stable/schematics/pont.litematic"
printf '{"macros":[]}\n' >"$stable/creative-inventory-settings.txt"
printf '{"applications":[]}\n' >"$stable/vellpane-applications-cache.json"
printf '{"sidebar":["atlas","notes"]}\n' >"$stable/vellpane-applications-sidebar.json"
printf 'demo world\n' >"$stable/saves/Mon monde/level.dat"
head -c 8192 /dev/zero >"$stable/saves/Mon monde/region/r.0.0.mca"
