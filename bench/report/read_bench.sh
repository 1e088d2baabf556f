#!/usr/bin/env bash
# Times what an administrator reads of one long device on a filled database
# (e.g. one kept by `KEEP=1 run.sh BUILD sqlite fill`): its device page,
# signed in, and its whole chain download.
#
#   bench/report/read_bench.sh BUILD_DIR DB_URL DEVICE_ID
set -euo pipefail
build="${1:?build directory}"
db="${2:?database URL}"
device="${3:?device id}"
bin="$build/cmd/norvale-report/norvale-report"
work="$(mktemp -d /tmp/norvale-read-bench.XXXXXX)"
pid=""
cleanup() {
  if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "bench-password-1" | "$bin" admin add bench --db "$db" >/dev/null 2>&1 || true
token="$("$bin" token create read-bench --db "$db" 2>/dev/null | grep '^nvr_')"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
"$bin" serve --listen "127.0.0.1:$port" --db "$db" >"$work/server.log" 2>&1 &
pid=$!
url="http://127.0.0.1:$port"
for _ in $(seq 200); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.1
done

jar="$work/cookies"
csrf="$(curl -s -c "$jar" "$url/signin" | grep -o 'name="csrf" value="[^"]*"' | head -1 | sed 's/.*value="//; s/"$//')"
curl -s -b "$jar" -c "$jar" -o /dev/null --data "csrf=$csrf&name=bench&password=bench-password-1&next=/" "$url/signin"
times=()
for _ in $(seq 11); do
  times+=("$(curl -s -b "$jar" -o "$work/page.html" -w '%{http_code} %{time_total}' "$url/devices/$device")")
done
printf '%s\n' "${times[@]}" | awk '{ if ($1 != 200) bad++; print $2 }' | sort -n |
  awk '{ t[NR] = $1 } END { printf "device_page.seconds: median %.4f max %.4f (%d requests)\n", t[int((NR+1)/2)], t[NR], NR }'

# The server's own CPU time, which a loaded machine does not inflate.
cpu() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$pid/stat"; }
cpu0="$(cpu)"
start="$(date +%s.%N)"
curl -s -H "Authorization: Bearer $token" "$url/api/admin/devices/$device/export" -o "$work/chain.jsonl"
end="$(date +%s.%N)"
cpu1="$(cpu)"
lines="$(wc -l <"$work/chain.jsonl")"
awk -v n="$lines" -v s="$start" -v e="$end" -v b="$(stat -c %s "$work/chain.jsonl")" -v c0="$cpu0" -v c1="$cpu1" 'BEGIN {
  printf "download.events: %d\ndownload.bytes: %d\ndownload.seconds: %.2f\ndownload.events_per_s: %.0f\n", n, b, e - s, n / (e - s)
  printf "download.server_cpu_seconds: %.2f\ndownload.events_per_server_cpu_s: %.0f\n", c1 - c0, n / (c1 - c0 > 0 ? c1 - c0 : 1) }'
if [[ -n "${VERIFY:-}" ]]; then
  curl -s -H "Authorization: Bearer $token" "$url/api/admin/devices/$device/export" -D "$work/head" -o /dev/null -r 0-0 || true
  curl -s -H "Authorization: Bearer $token" "$url/api/admin/devices/$device/device.pub" -o /dev/null || true
  key="$(grep -i '^x-norvale-public-key:' "$work/head" | cut -d' ' -f2 | tr -d '\r')"
  echo "$key" >"$work/device.pub"
  "$build/cmd/norvale-ledger/norvale-ledger" verify --pub "$work/device.pub" "$work/chain.jsonl" | tail -1
fi
