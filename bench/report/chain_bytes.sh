#!/usr/bin/env bash
# Bytes the stored chains take per event, tables and indexes included, and
# how much of that is the blocks' payload (the codec's share) against the
# rows and indexes around it (the store's share).
#
#   bench/report/chain_bytes.sh sqlite:PATH
#   bench/report/chain_bytes.sh 'postgresql:///postgres?host=...&user=...'
set -euo pipefail
url="${1:?database URL}"

# events, payload bytes (block bodies + open-tail lines), tables+indexes bytes
counts_sql="SELECT (SELECT COALESCE(SUM(last_seq - first_seq + 1), 0) FROM chain_blocks)
                 + (SELECT COUNT(*) FROM chain_tail),
                   (SELECT COUNT(*) FROM chain_blocks),
                   (SELECT COALESCE(SUM(LENGTH(body)), 0) FROM chain_blocks)"
case "$url" in
  sqlite:*)
    db="${url#sqlite:}"
    read -r events blocks payload < <(sqlite3 -separator ' ' "$db" "$counts_sql")
    of() { echo "SELECT COALESCE(SUM(pgsize), 0) FROM dbstat WHERE name IN (SELECT name FROM sqlite_master WHERE tbl_name IN ($1))"; }
    total="$(sqlite3 "$db" "$(of "'chain_blocks', 'chain_tail'")")"
    tail_bytes="$(sqlite3 "$db" "$(of "'chain_tail'")")"
    ;;
  postgres*)
    conn="${url#postgresql:}"
    conn="${conn#postgres:}"
    [[ "$conn" == //* ]] && conn="postgresql:$conn"
    q() { psql -X -q -t -A -F ' ' "$conn" -c "$1"; }
    read -r events blocks payload < <(q "$counts_sql")
    total="$(q "SELECT pg_total_relation_size('chain_blocks') + pg_total_relation_size('chain_tail')")"
    tail_bytes="$(q "SELECT pg_total_relation_size('chain_tail')")"
    ;;
  *) echo "chain_bytes.sh: sqlite:PATH or postgresql://..." >&2; exit 2 ;;
esac
((events > 0)) || { echo "chain_bytes.sh: no stored events" >&2; exit 1; }
# %.0f, not %d: some awks stop integers at 2^31, and a fleet's chains pass 2 GB.
awk -v e="$events" -v b="$blocks" -v p="$payload" -v t="$total" -v tl="$tail_bytes" 'BEGIN {
  printf "chain.events: %.0f\nchain.blocks: %.0f\nchain.bytes: %.0f\n", e, b, t
  printf "chain.bytes_per_event: %.1f\n", t / e
  printf "chain.block_payload_bytes_per_event: %.1f\n", p / e
  printf "chain.open_tail_bytes: %.0f\n", tl
  printf "chain.store_overhead_bytes_per_event: %.1f (rows and indexes of the blocks, tail aside)\n", (t - tl - p) / e
}'
