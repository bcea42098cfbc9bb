#!/usr/bin/env bash
# Installs what the mail-server tests need, skipping what is already there:
# Postfix from Debian, preselected to "No configuration" so that the package
# neither writes /etc/postfix/main.cf nor starts a system instance (the tests
# run a private one of their own), and libmilter-dev, which pymilter builds
# against. Exits 0 without installing when not root or without apt-get; the
# tests then skip with the reason.
set -euo pipefail

debs=(postfix libmilter-dev)
missing=()
for pkg in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
((${#missing[@]})) || exit 0
if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
  echo "setup: cannot install ${missing[*]} (needs root and apt-get); mail-server tests will skip" >&2
  exit 0
fi
echo "setup: installing Debian packages: ${missing[*]}"
echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
