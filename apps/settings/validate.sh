#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The desktop entry and the AppStream metainfo as a software centre reads
# them: desktop-file-validate says nothing at all, and appstreamcli finds no
# issue but the pedantic note that the component ID has capitals, which is
# the application ID itself. With a polkit policy (as configured) and the
# helper's installed path: the policy is valid against polkit's DTD, and
# every action in it runs that helper, and only it, with a password asked
# each time.
set -euo pipefail
usage="usage: validate.sh DESKTOP_FILE METAINFO_FILE [POLICY_FILE HELPER_PATH]"
desktop=${1:?$usage}
metainfo=${2:?$usage}
policy=${3:-}
helper=${4:-}

out=$(desktop-file-validate "$desktop" 2>&1) || { echo "$out"; exit 1; }
[ -z "$out" ] || { echo "desktop-file-validate: $out"; exit 1; }
echo "desktop-file-validate $desktop: clean"

out=$(appstreamcli validate --no-net --pedantic --no-color "$metainfo" 2>&1) || { echo "$out"; exit 1; }
echo "$out"
issues=$(grep -E '^[EWIP]: ' <<<"$out" | grep -v ' cid-contains-uppercase-letter ' || true)
[ -z "$issues" ] || { echo "appstreamcli: issues left: $issues"; exit 1; }

[ -n "$policy" ] || exit 0
[ -n "$helper" ] || { echo "$usage"; exit 2; }
dtd=/usr/share/polkit-1/policyconfig-1.dtd
command -v xmllint >/dev/null || { echo "xmllint is missing (Debian: libxml2-utils)"; exit 1; }
[ -f "$dtd" ] || { echo "$dtd is missing (Debian: polkitd)"; exit 1; }
xmllint --noout --dtdvalid "$dtd" "$policy"
xpath() { xmllint --xpath "$1" "$policy" 2>/dev/null || true; }
actions=$(xpath 'count(/policyconfig/action)')
[ "$actions" -ge 1 ] || { echo "$policy declares no action"; exit 1; }
for ((i = 1; i <= actions; i++)); do
  action="/policyconfig/action[$i]"
  id=$(xpath "string($action/@id)")
  path=$(xpath "string($action/annotate[@key='org.freedesktop.policykit.exec.path'])")
  [ "$path" = "$helper" ] || { echo "$policy: action $id runs '$path', not $helper"; exit 1; }
  for when in allow_any allow_inactive allow_active; do
    answer=$(xpath "string($action/defaults/$when)")
    [ "$answer" = auth_admin ] || { echo "$policy: action $id answers '$answer' for $when, not auth_admin"; exit 1; }
  done
done
echo "$policy: valid; $actions action(s), each running $helper alone and asking every time"
