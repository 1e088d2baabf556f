#!/usr/bin/env bash
# Runs norvale-report on a fresh database and drives it with the load
# generator; prints the generator's figures.
#
#   bench/report/run.sh BUILD_DIR sqlite|postgresql throughput|steady|fill|fleet [LOAD ARGS...]
#
#   throughput  1,000 devices, 3 uploads of 100 events each, back to back,
#               against the machine's limits measured on the same uploads
#   steady      10,000 devices, one heartbeat each every 30 s for 600 s
#               (DURATION=SECONDS to change the length)
#   fill        10,000 devices and one device with 1,000,000 heartbeats
#   fleet       MACS Macs (1,000) over HTTPS, two uploaders each, a pass every
#               30 s for DURATION seconds (90), a connection per request;
#               PROCS generator processes (4); SERVERS servers on the one
#               database (1; more wants postgresql); a throwaway ECDSA P-256
#               certificate (CERT_KEY=rsa for RSA 2048); SERVE_ARGS go to
#               every server (--max-connections, --idle-timeout)
#
# PostgreSQL is a throwaway cluster: initdb into a temporary directory (as
# "nobody" when run as root), a Unix socket only, durable settings (fsync and
# synchronous commit on), removed at the end. KEEP=1 keeps the temporary
# directory (database and server log).
set -euo pipefail

build="${1:?build directory}"
backend="${2:?sqlite or postgresql}"
mode="${3:?throughput, steady, fill or fleet}"
shift 3

server_bin="$build/cmd/norvale-report/norvale-report"
load_bin="$build/bench/report/norvale-report-load"
for b in "$server_bin" "$load_bin"; do
  [[ -x "$b" ]] || { echo "run.sh: $b is not built" >&2; exit 2; }
done

work="$(mktemp -d /tmp/norvale-report-bench.XXXXXX)"
chmod 755 "$work"
server_pid=""
server_pids=()
pg_bin=""
as_owner() {
  if [[ "$(id -u)" == 0 ]]; then setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"; else "$@"; fi
}
cleanup() {
  for p in "${server_pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  if [[ -n "$pg_bin" ]]; then as_owner "$pg_bin/pg_ctl" -D "$work/pg/data" -m fast -w stop >/dev/null 2>&1 || true; fi
  if [[ "${KEEP:-0}" == 1 ]]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

case "$backend" in
  sqlite)
    db="sqlite:$work/report.db"
    storage_db="sqlite:$work/storage.db"
    ;;
  postgresql)
    pg_bin="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
    [[ -n "$pg_bin" ]] || { echo "run.sh: PostgreSQL server binaries not found" >&2; exit 2; }
    mkdir -p "$work/pg"
    if [[ "$(id -u)" == 0 ]]; then chown nobody:nogroup "$work/pg"; fi
    user="$(as_owner id -un)"
    as_owner "$pg_bin/initdb" -D "$work/pg/data" -U "$user" -A trust -E UTF8 --no-locale >"$work/pg/initdb.log"
    as_owner "$pg_bin/pg_ctl" -D "$work/pg/data" -l "$work/pg/server.log" -w -t 60 \
      -o "-k $work/pg -c listen_addresses='' -c max_connections=200 -c shared_buffers=256MB" start >/dev/null
    db="postgresql:///postgres?host=$work/pg&user=$user"
    as_owner "$pg_bin/createdb" -h "$work/pg" -U "$user" storage
    storage_db="postgresql:///storage?host=$work/pg&user=$user"
    ;;
  *) echo "run.sh: backend is sqlite or postgresql" >&2; exit 2 ;;
esac

tls_args=()
scheme=http
if [[ "$mode" == fleet ]]; then
  if [[ "${CERT_KEY:-ec}" == rsa ]]; then key_opt=(-newkey rsa:2048); else key_opt=(-newkey ec -pkeyopt ec_paramgen_curve:P-256); fi
  openssl req -x509 "${key_opt[@]}" -nodes -days 2 -subj /CN=127.0.0.1 \
    -keyout "$work/server.key" -out "$work/server.crt" 2>/dev/null
  tls_args=(--tls-cert "$work/server.crt" --tls-key "$work/server.key")
  scheme=https
fi
# The generator's devices register without enrollment secrets.
# WRITE_LANES=N sizes the server's writer lanes (and the storage run's).
lanes=()
if [[ -n "${WRITE_LANES:-}" ]]; then lanes=(--write-lanes "$WRITE_LANES"); fi
# SERVE_ARGS is split into words on purpose: flags for every server.
# shellcheck disable=SC2206
serve_args=(${SERVE_ARGS:-})
apis=""
for i in $(seq "${SERVERS:-1}"); do
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  "$server_bin" serve --listen "127.0.0.1:$port" --db "$db" --no-require-enrollment "${lanes[@]}" \
    "${tls_args[@]}" "${serve_args[@]}" \
    >"$work/server$i.log" 2>&1 &
  server_pid=$!
  server_pids+=("$server_pid")
  for _ in $(seq 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
    kill -0 "$server_pid" 2>/dev/null || { cat "$work/server$i.log" >&2; exit 1; }
    sleep 0.1
  done
  echo "server: pid $server_pid on $scheme://127.0.0.1:$port"
  apis="${apis:+$apis,}$scheme://127.0.0.1:$port"
done
pids="$(IFS=,; echo "${server_pids[*]}")"

echo "backend: $backend ($db)"
case "$mode" in
  throughput)
    # The limits (signature checks on all cores, storage alone on a database
    # of its own in the same place) are measured on the same uploads first.
    set -- run --devices 1000 --batch 100 --batches 3 --storage-db "$storage_db" "${lanes[@]}" "$@" ;;
  steady)
    set -- run --devices 10000 --batch 1 --interval 30 --duration "${DURATION:-600}" "$@" ;;
  fill)
    set -- fill --devices 10000 --long-events 1000000 "$@" ;;
  fleet)
    set -- fleet --macs "${MACS:-1000}" --duration "${DURATION:-90}" --procs "${PROCS:-4}" "$@" ;;
  *) echo "run.sh: mode is throughput, steady, fill or fleet" >&2; exit 2 ;;
esac
echo "load: $(uptime)"
echo "command: norvale-report-load $* --api $apis --server-pid $pids"
status=0
"$load_bin" "$@" --api "$apis" --server-pid "$pids" || status=$?
echo "bench.work_dir_bytes: $(du -sb "$work" | cut -f1)"
exit "$status"
