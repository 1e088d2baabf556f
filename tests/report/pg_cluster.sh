#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the storage tests.
#   pg_cluster.sh start STATEFILE   initdb into a new temporary directory, start
#                                   the server on a Unix socket only, and write
#                                   the connection URL to STATEFILE
#   pg_cluster.sh stop STATEFILE    stop that server and remove its directory
#   pg_cluster.sh halt STATEFILE    stop that server, keeping its data
#   pg_cluster.sh resume STATEFILE  start it again on the same data
#   pg_cluster.sh crash STATEFILE   SIGKILL its postmaster, as a crash would
# PostgreSQL refuses to run as root; as root the cluster belongs to nobody.
set -euo pipefail

cmd="${1:?start or stop}"
state="${2:?state file}"
bindir="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
if [[ -z "$bindir" ]]; then
  echo "pg_cluster: PostgreSQL server binaries not found (apt-get install postgresql)" >&2
  exit 1
fi

as_owner() {
  if [[ "$(id -u)" == 0 ]]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"
  else
    "$@"
  fi
}

case "$cmd" in
  start)
    if [[ -f "$state" ]]; then "$0" stop "$state" || true; fi
    dir="$(mktemp -d /tmp/norvale-pg.XXXXXX)"
    chmod 755 "$dir"
    if [[ "$(id -u)" == 0 ]]; then chown nobody:nogroup "$dir"; fi
    user="$(as_owner id -un)"
    as_owner "$bindir/initdb" -D "$dir/data" -U "$user" -A trust -E UTF8 --no-locale >"$dir/initdb.log" 2>&1 || {
      cat "$dir/initdb.log" >&2
      exit 1
    }
    printf 'dir=%s\n' "$dir" >"$state.new"
    "$0" resume "$state.new"
    rm -f "$state.new"
    printf 'dir=%s\nurl=postgresql:host=%s dbname=postgres user=%s\n' "$dir" "$dir" "$user" >"$state"
    echo "pg_cluster: started in $dir"
    ;;
  resume)
    dir="$(sed -n 's/^dir=//p' "$state")"
    as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-k $dir -c listen_addresses='' -c max_connections=200 -c fsync=off" start >/dev/null || {
      cat "$dir/server.log" >&2
      exit 1
    }
    ;;
  halt)
    dir="$(sed -n 's/^dir=//p' "$state")"
    as_owner "$bindir/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null
    ;;
  crash)
    dir="$(sed -n 's/^dir=//p' "$state")"
    kill -KILL "$(head -n 1 "$dir/data/postmaster.pid")"
    ;;
  stop)
    [[ -f "$state" ]] || exit 0
    dir="$(sed -n 's/^dir=//p' "$state")"
    if [[ -n "$dir" && -d "$dir" ]]; then
      as_owner "$bindir/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
      rm -rf "$dir"
    fi
    rm -f "$state"
    ;;
  *)
    echo "usage: pg_cluster.sh start|stop|halt|resume|crash STATEFILE" >&2
    exit 2
    ;;
esac
