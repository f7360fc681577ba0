# Sourced by the scripts that run a program against a simulated host:
#   start_sample_host <build folder> <work folder>
# starts host-sim with the sample host on free loopback ports (its ready line
# in <work>/ready, its log in <work>/host-sim.log) and waits for its ready
# line; sets sim_pid and ports (the ready line's "ports" object). Ends the
# script with the log when host-sim does not start.
start_sample_host() {
  local build=$1 work=$2
  "$build/host-sim/host-sim" --config "$root/host-sim/sample/host.json" --listen 127.0.0.1 \
    >"$work/ready" 2>"$work/host-sim.log" &
  sim_pid=$!
  for _ in $(seq 200); do
    grep -q '"event":"ready"' "$work/ready" 2>/dev/null && break
    kill -0 "$sim_pid" 2>/dev/null || { echo "host-sim did not start:" >&2; cat "$work/host-sim.log" >&2; exit 1; }
    sleep 0.1
  done
  ports=$(grep -o '"ports":{[^}]*}' <<<"$(head -n 1 "$work/ready")" || true)
}
