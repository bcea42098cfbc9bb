#!/usr/bin/env bash
# Installs what a make target needs, skipping what is already there: Debian
# packages (through apt-get, so as root or with sudo) and a virtual environment
# .venv with the PyPI packages of requirements-dev.txt (re-run only when that
# file changes). Build tools (cmake, ninja) come from .venv, never from the
# system, so a stock Debian cmake of any age does not matter.
#
#   tools/setup.sh [PROFILE...]
#
# Profiles: build (always: compiler, Python headers, venv), test (GoogleTest,
# the Unicode data files, valgrind), fuzz (clang and the sanitizer/fuzzer
# runtime of the clang that is installed), regen (the Unicode data files).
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
  if [ -z "$apt_updated" ]; then $SUDO apt-get update -qq; apt_updated=1; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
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
for profile in "${profiles[@]}"; do
  case "$profile" in
    build) debs+=(g++ $(python_debs)) ;;
    test) debs+=(libgtest-dev unicode-data valgrind) ;;
    regen) debs+=(unicode-data) ;;
    fuzz) debs+=(clang) ;;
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
stamp=.venv/.requirements-stamp
if [ ! -f "$stamp" ] || ! cmp -s requirements-dev.txt "$stamp"; then
  echo "setup: installing PyPI packages into .venv"
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-dev.txt
  cp requirements-dev.txt "$stamp"
fi
