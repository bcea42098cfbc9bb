#!/usr/bin/env bash
# Installs what a make target needs, skipping what is already there: Debian
# packages (through apt-get, so as root or with sudo) and a virtual environment
# .venv with the PyPI packages of requirements-build.txt, or of
# requirements-dev.txt for the test profiles (re-run only when the file
# changes). Build tools (cmake, ninja) come from .venv, never from the
# system, so a stock Debian cmake of any age does not matter.
#
#   tools/setup.sh [PROFILE...]
#
# Profiles: build (always: compiler, Python headers, venv with the build
# tools), test (GoogleTest, the Unicode data files, valgrind, libmilter for
# pymilter, the test and training packages), fuzz (clang and
# the sanitizer/fuzzer runtime of the clang that is installed), regen (the
# Unicode data files), mail (Postfix for the mail-server tests, preselected to
# "No configuration": the package writes no /etc/postfix/main.cf and starts no
# system instance; the tests run a private one on loopback ports).
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
apt_updated=""

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

need_debs() {
  local missing=() pkg
  for pkg in "$@"; do installed "$pkg" || missing+=("$pkg"); done
  ((${#missing[@]})) || return 0
  echo "setup: installing Debian packages: ${missing[*]}"
  if [ -z "$apt_updated" ]; then apt_update; apt_updated=1; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 \
    install -y -qq "${missing[@]}" >/dev/null
}

# Another apt (unattended-upgrades on a machine just booted, a second setup
# beside this one) may hold apt's locks for a while: wait for them, not fail.
# install waits by itself (DPkg::Lock::Timeout); update does not, so it is
# tried again while the lock is what stops it, for up to ten minutes.
apt_update() {
  local tries=0 errors
  while ! errors=$($SUDO apt-get update -qq 2>&1 >/dev/null); do
    if [[ "$errors" != *"Could not get lock"* ]] || ((++tries >= 120)); then
      printf '%s\n' "$errors" >&2
      return 1
    fi
    sleep 5
  done
  [ -z "$errors" ] || printf '%s\n' "$errors" >&2
}

PYTHON=${PYTHON:-python3}
python_debs() {
  # Debian splits venv and the headers out of its python3; another interpreter
  # (pyenv, a source build) brings both itself.
  if [ "$(command -v "$PYTHON")" = /usr/bin/python3 ] || [ "$(command -v "$PYTHON")" = /bin/python3 ]; then
    echo "python3-venv python3-dev"
  fi
}

profiles=(build "$@")
debs=()
requirements=requirements-build.txt
for profile in "${profiles[@]}"; do
  case "$profile" in
    build) debs+=(g++ $(python_debs)) ;;
    test) debs+=(libgtest-dev unicode-data valgrind libmilter-dev)
          requirements=requirements-dev.txt ;;
    regen) debs+=(unicode-data) ;;
    fuzz) debs+=(clang) ;;
    mail)
      installed postfix || echo "postfix postfix/main_mailer_type select No configuration" \
        | $SUDO debconf-set-selections
      debs+=(postfix) ;;
    *) echo "setup: unknown profile $profile" >&2; exit 2 ;;
  esac
done
need_debs "${debs[@]}"

if [[ " ${profiles[*]} " == *" fuzz "* ]]; then
  # libFuzzer and the sanitizer runtime ship apart from clang, in the package
  # of clang's own major version.
  major=$(clang -dumpversion | cut -d. -f1)
  need_debs "libclang-rt-${major}-dev"
fi

if [ ! -x .venv/bin/python ]; then
  echo "setup: creating .venv"
  "$PYTHON" -m venv .venv
fi
# requirements-dev.txt includes requirements-build.txt: both stamps must match.
wanted=(requirements-build.txt)
[ "$requirements" = requirements-dev.txt ] && wanted+=(requirements-dev.txt)
for file in "${wanted[@]}"; do
  stamp=.venv/.stamp-$file
  if [ ! -f "$stamp" ] || ! cmp -s "$file" "$stamp"; then
    echo "setup: installing the PyPI packages of $file into .venv"
    .venv/bin/python -m pip install -q --upgrade pip
    .venv/bin/python -m pip install -q -r "$file"
    cp "$file" "$stamp"
  fi
done
