#!/usr/bin/env bash
# Installs what is missing, builds, and starts the service tool against the
# bundled controller emulator (krt-sim on port COM1 of run/ports).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/install-deps.sh
scripts/build.sh

work=$root/run
mkdir -p "$work/ports"
cp -r data/. "$work/"
export KRT_PORTS_DIR=$work/ports

sim_out=$(mktemp)
build/sim/krt-sim --ports-dir "$KRT_PORTS_DIR" --com 1 --baud 9600 --points 5 --state "$work/krt-sim.state" >"$sim_out" &
sim_pid=$!
trap 'kill $sim_pid 2>/dev/null; wait $sim_pid 2>/dev/null; rm -f "$sim_out"' EXIT
for _ in $(seq 50); do grep -q '^ready' "$sim_out" && break; sleep 0.1; done
echo "krt-sim: $(cat "$sim_out") (linked as $KRT_PORTS_DIR/COM1)"

if [ ! -x build/app/krt-service-tool ]; then
  echo "The service tool's window is not built yet; krt-sim keeps serving until you press Ctrl+C."
  wait $sim_pid
  exit 0
fi
cd "$work"
"$root/build/app/krt-service-tool"
