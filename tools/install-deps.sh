#!/usr/bin/env bash
# Installs the Debian packages of tools/packages.txt that are missing. Runs
# apt-get as root, or through sudo.
set -euo pipefail
mapfile -t packages < <(sed 's/#.*//' "$(dirname "$0")/packages.txt" | tr -s ' \t' '\n' | sed '/^$/d')
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || { echo "install-deps.sh: need ${missing[*]}; run as root or install sudo" >&2; exit 1; }
  sudo="sudo"
fi
$sudo apt-get update -q
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
