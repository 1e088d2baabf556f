#!/bin/sh
# Installs (or upgrades) Norvale on this Mac.
#
#   sudo sh install/install.sh --from DIR [--config FILE] [--pf-conf FILE] [--no-start]
#
#   --from DIR      where the built programs are: either DIR/<program> or the
#                   build tree layout DIR/cmd/<program>/<program>
#   --config FILE   the configuration to install (see install/config.sample);
#                   may be left out on an upgrade, the installed one is kept
#   --pf-conf FILE  the main packet-filter configuration that gets the anchor
#                   hook (default /etc/pf.conf)
#   --no-start      put everything in place but leave launchd alone
#
# What it does, in this order:
#   1. checks every input before touching the system;
#   2. writes the sealed copies under /usr/local/norvale/sealed first, so that
#      daemons of an earlier installation, which restore files from the sealed
#      copies, can only ever put back the new files;
#   3. puts the programs, property lists, pf anchor and configuration in place
#      (root:wheel; programs 0755, property lists and anchor 0644,
#      configuration 0600), each through a temporary file and a rename;
#   4. hooks the anchor "com.norvale" into the main pf configuration (once)
#      and loads it;
#   5. bootstraps the three launchd jobs (or restarts them on an upgrade).
#
# The configuration profile com.norvale.firewall is copied to
# /usr/local/norvale/com.norvale.firewall.mobileconfig; macOS only lets an
# administrator install it interactively (System Settings) or through MDM.
#
# Portable sh: runs with macOS's /bin/sh and on Linux (the simulated Mac).
set -eu

PREFIX=/usr/local/norvale
SEALED=$PREFIX/sealed
BINDIR=/usr/local/bin
DAEMONS=/Library/LaunchDaemons
ANCHORS=/etc/pf.anchors
LOGDIR=/Library/Logs/Norvale
LAUNCHCTL=/bin/launchctl
PFCTL=/sbin/pfctl
ANCHOR=com.norvale
PROFILE=com.norvale.firewall.mobileconfig

here=$(cd "$(dirname "$0")" && pwd)

usage() {
  echo "usage: sh install.sh --from DIR [--config FILE] [--pf-conf FILE] [--no-start]" >&2
  sed -n '5,12p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

die() {
  echo "install: $*" >&2
  exit 1
}

say() {
  echo "install: $*"
}

from=""
config=""
pfconf=/etc/pf.conf
start=1
while [ $# -gt 0 ]; do
  case "$1" in
    --from) [ $# -ge 2 ] || usage; from=$2; shift 2 ;;
    --from=*) from=${1#--from=}; shift ;;
    --config) [ $# -ge 2 ] || usage; config=$2; shift 2 ;;
    --config=*) config=${1#--config=}; shift ;;
    --pf-conf) [ $# -ge 2 ] || usage; pfconf=$2; shift 2 ;;
    --pf-conf=*) pfconf=${1#--pf-conf=}; shift ;;
    --no-start) start=0; shift ;;
    -h|--help) usage ;;
    *) echo "install: unknown argument: $1" >&2; usage ;;
  esac
done

[ -n "$from" ] || usage
[ "$(id -u)" -eq 0 ] || die "must be run as root (use sudo)"
[ -d "$from" ] || die "no such directory: $from"

# Value of KEY in a configuration file, read the way the programs read it:
# trimmed lines, "#" lines skipped, cut at the first "=", quotes stripped
# from both ends of the value, the last line for a key wins.
conf_value() {
  awk -v want="$1" '
    function trim(s) {
      gsub(/^[ \t\r\f]+/, "", s)
      gsub(/[ \t\r\f]+$/, "", s)
      return s
    }
    BEGIN { quotes = "^[\"" sprintf("%c", 39) "]+"; quotes_end = "[\"" sprintf("%c", 39) "]+$" }
    {
      line = trim($0)
      if (line == "" || substr(line, 1, 1) == "#") next
      eq = index(line, "=")
      if (eq == 0) next
      if (trim(substr(line, 1, eq - 1)) != want) next
      val = trim(substr(line, eq + 1))
      gsub(quotes, "", val)
      gsub(quotes_end, "", val)
      found = val
    }
    END { printf "%s", found }
  ' "$2"
}

# --- 1. check the inputs ------------------------------------------------------

programs="norvale-dns-bridge norvale-watchdog norvale-repair norvale-ctl"
for p in $programs; do
  if [ -f "$from/$p" ] && [ -x "$from/$p" ]; then
    :
  elif [ -f "$from/cmd/$p/$p" ] && [ -x "$from/cmd/$p/$p" ]; then
    :
  else
    die "program $p not found in $from (looked for $from/$p and $from/cmd/$p/$p)"
  fi
done

program_path() {
  if [ -f "$from/$1" ] && [ -x "$from/$1" ]; then
    echo "$from/$1"
  else
    echo "$from/cmd/$1/$1"
  fi
}

for f in com.norvale.agent.plist com.norvale.watchdog.plist com.norvale.repair.plist \
         com.norvale.pf "$PROFILE"; do
  [ -f "$here/$f" ] || die "missing $here/$f"
done

# plist_ok FILE: whether FILE parses as a property list. macOS's own plutil
# when there is one; elsewhere (the simulated Mac) libplist's plistutil, which
# exits 0 even when it fails, so its binary output must start with the magic.
plist_ok() {
  if command -v plutil >/dev/null 2>&1; then
    plutil -lint -s "$1" >/dev/null 2>&1
  elif command -v plistutil >/dev/null 2>&1; then
    [ "$(plistutil -i "$1" -f bin -o - 2>/dev/null | head -c 6)" = bplist ]
  else
    return 0
  fi
}
if ! command -v plutil >/dev/null 2>&1 && ! command -v plistutil >/dev/null 2>&1; then
  say "note: neither plutil nor plistutil found; property lists not checked"
fi
# launchd skips a job whose property list does not parse, and an invalid
# profile cannot be installed at all: refuse them before anything changes.
for f in com.norvale.agent.plist com.norvale.watchdog.plist com.norvale.repair.plist "$PROFILE"; do
  plist_ok "$here/$f" || die "$here/$f is not a valid property list"
done

if [ -z "$config" ]; then
  if [ -f "$PREFIX/config" ]; then
    config=$PREFIX/config
    say "keeping the installed configuration $config"
  else
    die "no configuration: pass --config FILE (start from $here/config.sample)"
  fi
fi
[ -f "$config" ] && [ -r "$config" ] || die "cannot read configuration $config"

doh_url=$(conf_value NORVALE_DOH_URL "$config")
[ -n "$doh_url" ] || die "$config: NORVALE_DOH_URL is required"
bootstrap_ip=$(conf_value NORVALE_DOH_BOOTSTRAP_IP "$config")
if [ -z "$(conf_value NORVALE_DEVICE_UUID "$config")" ]; then
  say "warning: $config sets no NORVALE_DEVICE_UUID; events are recorded for an empty device identifier"
fi
if [ -z "$(conf_value NORVALE_API "$config")" ]; then
  say "note: $config sets no NORVALE_API; the ledger stays on this machine"
fi

stage=$(mktemp -d "${TMPDIR:-/tmp}/norvale-install.XXXXXX")
trap 'rm -rf "$stage"' EXIT
trap 'exit 130' INT TERM

# The DoH endpoint's own address must never be in the block list: the
# bootstrap address, and the URL's host when it is an address literal.
url_host=$(printf '%s\n' "$doh_url" | sed -e 's#^[A-Za-z][A-Za-z0-9+.-]*://##' -e 's#[/?].*$##' -e 's#^.*@##')
case "$url_host" in
  \[*\]*) url_host=$(printf '%s\n' "$url_host" | sed -e 's#^\[##' -e 's#\].*$##') ;;
  *:*:*) ;;  # a bare IPv6 address (not valid in a URL, kept as written)
  *) url_host=${url_host%%:*} ;;
esac
awk -v a="$bootstrap_ip" -v b="$url_host" '
  /^table <doh_servers>/ { intable = 1; print; next }
  intable && /^[ \t]*}/ { intable = 0 }
  intable && (($1 == a && a != "") || ($1 == b && b != "")) {
    dropped = dropped " " $1
    next
  }
  { print }
  END { if (dropped != "") print "dropped:" dropped > "/dev/stderr" }
' "$here/com.norvale.pf" >"$stage/com.norvale.pf" 2>"$stage/dropped"
if [ -s "$stage/dropped" ]; then
  say "the DoH endpoint's address is kept out of the pf block list ($(sed 's/^dropped: //' "$stage/dropped"))"
fi
grep -q '^block ' "$stage/com.norvale.pf" || die "the pf anchor has no block rule"
cp "$config" "$stage/config"

# --- 2. and 3. put the files in place -----------------------------------------

# put SRC DST MODE: copy through a temporary file beside DST and a rename, so
# that nothing (and no daemon) ever sees a half-written file.
put() {
  tmp="$2.norvale-install.$$"
  rm -f "$tmp"
  if cp "$1" "$tmp" && chown 0:0 "$tmp" && chmod "$3" "$tmp" && mv -f "$tmp" "$2"; then
    return 0
  fi
  rm -f "$tmp"
  die "could not install $2"
}

# mkdir_mode DIR MODE: create DIR (and parents) when missing; set the mode
# only on directories of our own.
mkdir_mode() {
  if [ ! -d "$1" ]; then
    mkdir -p "$1" || die "could not create $1"
    chown 0:0 "$1" || true
    chmod "$2" "$1"
  fi
}

mkdir_mode "$PREFIX" 0755
chown 0:0 "$PREFIX" && chmod 0755 "$PREFIX"
mkdir_mode "$SEALED" 0700
chown 0:0 "$SEALED" && chmod 0700 "$SEALED"
mkdir_mode "$BINDIR" 0755
mkdir_mode "$DAEMONS" 0755
mkdir_mode "$ANCHORS" 0755
mkdir_mode "$LOGDIR" 0755

# Which property lists change: a loaded job keeps its old definition until it
# is booted out and bootstrapped again.
changed_plists=""
for label in agent watchdog repair; do
  if ! cmp -s "$here/com.norvale.$label.plist" "$DAEMONS/com.norvale.$label.plist"; then
    changed_plists="$changed_plists $label"
  fi
done

# Sealed copies first (see the header).
for p in $programs; do
  put "$(program_path "$p")" "$SEALED/$p" 0755
done
for label in agent watchdog repair; do
  put "$here/com.norvale.$label.plist" "$SEALED/com.norvale.$label.plist" 0644
done
put "$stage/com.norvale.pf" "$SEALED/com.norvale.pf" 0644
put "$stage/config" "$SEALED/config" 0600
say "sealed copies written to $SEALED"

# Then the live files.
for p in norvale-dns-bridge norvale-watchdog norvale-repair; do
  put "$(program_path "$p")" "$PREFIX/$p" 0755
done
put "$(program_path norvale-ctl)" "$BINDIR/norvale-ctl" 0755
for label in agent watchdog repair; do
  put "$here/com.norvale.$label.plist" "$DAEMONS/com.norvale.$label.plist" 0644
done
put "$stage/com.norvale.pf" "$ANCHORS/$ANCHOR" 0644
put "$stage/config" "$PREFIX/config" 0600
put "$here/$PROFILE" "$PREFIX/$PROFILE" 0644
say "programs in $PREFIX and $BINDIR/norvale-ctl; property lists in $DAEMONS; anchor $ANCHORS/$ANCHOR; configuration $PREFIX/config"

# --- 4. pf ----------------------------------------------------------------------

hook_begin="# norvale: begin (managed by the Norvale installer)"
hook_end="# norvale: end"
if [ -f "$pfconf" ]; then
  if grep -qF "$hook_begin" "$pfconf"; then
    say "anchor already hooked into $pfconf"
  elif grep -Eq "^[[:space:]]*anchor[[:space:]]+\"$ANCHOR[\"/]" "$pfconf"; then
    # Someone (an earlier installation by hand, an MDM) references it already.
    say "$pfconf already references the anchor $ANCHOR; left as it is"
  else
    tmp="$pfconf.norvale-install.$$"
    cp -p "$pfconf" "$tmp"
    {
      echo "$hook_begin"
      echo "anchor \"$ANCHOR\""
      echo "load anchor \"$ANCHOR\" from \"$ANCHORS/$ANCHOR\""
      echo "$hook_end"
    } >>"$tmp"
    mv -f "$tmp" "$pfconf"
    say "anchor hooked into $pfconf"
    # The running main ruleset must reference the anchor as well.
    "$PFCTL" -f "$pfconf" >/dev/null 2>&1 || say "warning: $PFCTL -f $pfconf failed; the hook takes effect at the next boot"
  fi
else
  say "warning: $pfconf does not exist; the anchor is loaded but not referenced by a main ruleset"
fi
if "$PFCTL" -a "$ANCHOR" -f "$ANCHORS/$ANCHOR" >"$stage/pfctl.out" 2>&1; then
  "$PFCTL" -e >/dev/null 2>&1 || true
  say "pf anchor $ANCHOR loaded"
else
  # Without the notices macOS's pfctl prints on every call, the reason stands out.
  why=$(grep -v -e '^No ALTQ support in kernel$' -e '^ALTQ related functions disabled$' \
    -e '^pfctl: Use of -f option, could result in flushing of rules$' \
    -e '^present in the main ruleset added by the system at startup\.$' \
    -e '^See /etc/pf\.conf for further details\.$' "$stage/pfctl.out" | tr '\n' ' ')
  say "warning: loading the pf anchor failed (the watchdog retries): $why"
fi

# --- 5. launchd -------------------------------------------------------------------

if [ "$start" -eq 0 ]; then
  say "done (--no-start: launchd jobs not touched)"
  exit 0
fi

loaded() {
  "$LAUNCHCTL" print "system/$1" >/dev/null 2>&1
}

failed=0
for label in agent watchdog repair; do
  job=com.norvale.$label
  plist=$DAEMONS/$job.plist
  if loaded "$job"; then
    case " $changed_plists " in
      *" $label "*)
        # A new definition: load it afresh. A peer may bootstrap the job from
        # the new property list in between, which is just as good.
        "$LAUNCHCTL" bootout "system/$job" >/dev/null 2>&1 || true
        # launchd may take a moment to let go of the old definition.
        n=0
        while loaded "$job" && [ "$n" -lt 10 ]; do
          sleep 1
          n=$((n + 1))
        done
        "$LAUNCHCTL" bootstrap system "$plist" >/dev/null 2>&1 || true
        ;;
      *)
        "$LAUNCHCTL" kickstart -k "system/$job" >/dev/null 2>&1 || true
        ;;
    esac
    if loaded "$job"; then
      say "restarted $job"
    else
      say "error: $job is not loaded after the restart"
      failed=1
    fi
  else
    if "$LAUNCHCTL" bootstrap system "$plist" >"$stage/launchctl.out" 2>&1 || loaded "$job"; then
      say "bootstrapped $job"
    else
      say "error: launchctl bootstrap $job: $(tr '\n' ' ' <"$stage/launchctl.out")"
      failed=1
    fi
  fi
done

if [ "$failed" -ne 0 ]; then
  die "some jobs did not start; see the lines above and $LOGDIR/"
fi
say "done. Check with: norvale-ctl status"
say "install the configuration profile from $PREFIX/$PROFILE (System Settings > Privacy & Security > Profiles, or your MDM)"
