#!/usr/bin/env bash
# The video wall's hardware roads under each driver profile of the simulated Windows platform
# (OVK_SIM_PROFILE): a short headless run per road and profile, which must exit 0 (no tile without
# frames, nothing left alive, no call the platform refuses), and in which every tile ends lit on its
# road or on the CPU fall-back with a line in the log saying why.
# Usage: scripts/check-profiles.sh [BUILD_DIR]   (default: build)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${1:-build}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
WALL="$BUILD_DIR/apps/videowall/videowall"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

# road label, then the wall's arguments for it
ROADS=(
  "wgl|--hw d3d11"
  "d3d9-wgl|--hw d3d9"
  "pbuffer|--gles --hw d3d11"
  "d3d9-egl|--gles --hw d3d9"
  "stream|--gles --gles-render-mode --hw d3d11"
)
# Roads a profile leaves out, and why (none at present: every road runs under every profile).
skip() {
  case "$1:$2" in
  esac
  return 1
}

failed=0
for profile in desktop interop1-only hybrid-gpu no-nv12-sharing; do
  for entry in "${ROADS[@]}"; do
    road="${entry%%|*}"
    args="${entry#*|}"
    if skip "$profile" "$road"; then
      echo "profile $profile, road $road: left out (see scripts/check-profiles.sh)"
      continue
    fi
    stats="$WORK/$profile-$road.json"
    log="$WORK/$profile-$road.log"
    rc=0
    # shellcheck disable=SC2086  # the road's arguments are words
    (cd "$WORK" && OVK_SIM_PROFILE="$profile" "$ROOT/scripts/with-display.sh" "$WALL" --render-type 4 \
      --mode widgets --participants 2 --seconds 1.5 --stats "$stats" $args) >"$log" 2>&1 || rc=$?
    if ! python3 - "$profile" "$road" "$rc" "$stats" "$log" <<'PY'
import json, re, sys
profile, road, rc, stats, log = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
text = open(log, errors="replace").read()
problems = []
if rc != 0:
    problems.append(f"exit status {rc}")
try:
    s = json.load(open(stats))
except (OSError, ValueError) as e:
    s = None
    problems.append(f"no stats: {e}")
if s:
    if s.get("sim_profile") != profile:
        problems.append(f"stats name profile {s.get('sim_profile')!r}")
    for m in s.get("platform_violations", {}).get("messages", []):
        problems.append(m)
    # A line of the road saying why it could not share: the resource's own reason for ending the
    # stream's hardware interop, or an interop, EGL or WGL error.
    why = re.search(r"(frames go through CPU planes: |Interop error@|EGL error@|WGL error@|failed|not supported|"
                    r"cannot|refus)", text)
    for t in s.get("tiles", []):
        if t["drawn"] <= 0:
            problems.append(f"tile {t['uid']} never drawn")
        elif t["road"] == "cpu fall-back" and not (t["road_why"] or why):
            problems.append(f"tile {t['uid']} fell back to CPU planes without a line saying why")
    summary = ", ".join(f"{t['uid']}: {t['road']}" for t in s.get("tiles", []))
    print(f"profile {profile}, road {road}: {summary}")
for p in problems:
    print(f"  FAIL: {p}")
sys.exit(1 if problems else 0)
PY
    then
      failed=1
      sed 's/^/    | /' "$log" | tail -20
    fi
  done
done
# An unknown profile name is refused on stderr and the default profile runs.
rc=0
(cd "$WORK" && OVK_SIM_PROFILE=no-such-driver "$ROOT/scripts/with-display.sh" "$WALL" --render-type 4 --mode widgets \
  --participants 1 --seconds 0.5 --stats "$WORK/unknown.json") >"$WORK/unknown.log" 2>&1 || rc=$?
if [ "$rc" -ne 0 ] || ! grep -q 'OVK_SIM_PROFILE: unknown driver profile "no-such-driver"' "$WORK/unknown.log" ||
  ! grep -q '"sim_profile": "desktop"' "$WORK/unknown.json"; then
  echo "an unknown OVK_SIM_PROFILE was not refused with the default used (exit status $rc)"
  sed 's/^/    | /' "$WORK/unknown.log" | tail -10
  failed=1
else
  echo "unknown profile name: refused, default used"
fi
exit "$failed"
