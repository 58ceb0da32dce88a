# SPDX-License-Identifier: MIT
# Sourced by the win32-*.sh scripts: a fresh 32-bit Wine prefix for this run,
# headless, with one persistent wineserver for its length; both go when the
# sourcing script exits.
export WINEARCH=win32
export WINEDEBUG=-all
# No Mono or Gecko install prompts: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/zc-wine-XXXXXX")
export WINEPREFIX

zc_wine_cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap zc_wine_cleanup EXIT

zc_wine_start=$SECONDS
# The prefix's system processes (services.exe and the like) start with the
# boot, here, where their standard streams are /dev/null: started by a test
# instead, they would inherit CTest's output pipe and keep it open, so that
# CTest would wait for them until its timeout.
wineserver -p
wineboot -i </dev/null >/dev/null 2>&1
echo "wine prefix ready in $((SECONDS - zc_wine_start)) s ($(wine --version))"
