#!/bin/sh
# Removes Norvale from this Mac.
#
#   sudo sh install/uninstall.sh [--purge] [--pf-conf FILE]
#
#   --purge         also remove the compliance ledger, the device key and the
#                   daemons' logs (kept by default: they are the record of
#                   what happened on this machine)
#   --pf-conf FILE  the main packet-filter configuration that holds the
#                   anchor hook (default /etc/pf.conf)
#
# The three daemons defend one another: the watchdog and the repair daemon put
# every protected file back from its sealed copy, and each daemon bootstraps
# and restarts the other two through launchd. Removing anything while they
# run is undone within seconds. So the order matters:
#   1. remove the sealed copies: from then on no daemon restores anything;
#   2. remove the property lists: no daemon can bootstrap or restart a peer
#      (they check for the property list first);
#   3. boot the jobs out of launchd (watchdog first, so it stops pointing DNS
#      at the bridge; bridge last, so DNS works until the end), repeated until
#      none is loaded, and wait for the processes to end;
#   4. point DNS back to the network's own servers (DHCP), only on services
#      that point at the bridge, and flush the DNS cache;
#   5. empty the pf anchor, unhook it from the main configuration and remove
#      the anchor file;
#   6. remove the programs, the configuration and the rest;
#   7. remove the configuration profile com.norvale.firewall if installed.
#
# Portable sh: runs with macOS's /bin/sh and on Linux (the simulated Mac).
set -u

PREFIX=/usr/local/norvale
SEALED=$PREFIX/sealed
BINDIR=/usr/local/bin
DAEMONS=/Library/LaunchDaemons
ANCHORS=/etc/pf.anchors
LOGDIR=/Library/Logs/Norvale
LAUNCHCTL=/bin/launchctl
PFCTL=/sbin/pfctl
NETWORKSETUP=/usr/sbin/networksetup
PROFILES=/usr/bin/profiles
ANCHOR=com.norvale
PROFILE_ID=com.norvale.firewall
LABELS="com.norvale.watchdog com.norvale.repair com.norvale.agent"

usage() {
  echo "usage: sh uninstall.sh [--purge] [--pf-conf FILE]" >&2
  sed -n '5,10p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

say() {
  echo "uninstall: $*"
}

purge=0
pfconf=/etc/pf.conf
while [ $# -gt 0 ]; do
  case "$1" in
    --purge) purge=1; shift ;;
    --pf-conf) [ $# -ge 2 ] || usage; pfconf=$2; shift 2 ;;
    --pf-conf=*) pfconf=${1#--pf-conf=}; shift ;;
    -h|--help) usage ;;
    *) echo "uninstall: unknown argument: $1" >&2; usage ;;
  esac
done

if [ "$(id -u)" -ne 0 ]; then
  echo "uninstall: must be run as root (use sudo)" >&2
  exit 1
fi

problems=0

loaded() {
  "$LAUNCHCTL" print "system/$1" >/dev/null 2>&1
}

# --- 1. and 2. disarm the daemons -----------------------------------------------

rm -rf "$SEALED"
if [ -e "$SEALED" ]; then
  say "error: could not remove $SEALED; stopping here, nothing else was changed"
  exit 1
fi
say "removed the sealed copies ($SEALED)"

remove_plists() {
  for job in $LABELS; do
    rm -f "$DAEMONS/$job.plist" "$DAEMONS/$job.plist.norvale-restore"
  done
}
remove_plists
say "removed the property lists from $DAEMONS"

# --- 3. stop the jobs ---------------------------------------------------------------

# A restoration that was already under way when the sealed copies went can
# still put a property list back, and a peer can then bootstrap a job that
# was just booted out; so repeat until launchd has none of the three.
round=0
while :; do
  remove_plists
  for job in $LABELS; do
    if loaded "$job"; then
      "$LAUNCHCTL" bootout "system/$job" >/dev/null 2>&1 || true
    fi
  done
  still=""
  for job in $LABELS; do
    if loaded "$job"; then
      still="$still $job"
    fi
  done
  [ -z "$still" ] && break
  round=$((round + 1))
  if [ "$round" -ge 5 ]; then
    say "error: still loaded after $round rounds:$still"
    problems=1
    break
  fi
  sleep 1
done
[ -z "$still" ] && say "booted out $LABELS"

# Wait for the processes to be gone; a daemon finishes its current pass
# before it exits.
for pidfile in watchdog.pid repair.pid bridge.pid; do
  pid=$(cat "$PREFIX/$pidfile" 2>/dev/null | tr -dc '0-9')
  [ -n "$pid" ] && [ "$pid" -gt 1 ] || continue
  waited=0
  while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt 20 ]; do
    sleep 1
    waited=$((waited + 1))
  done
  if kill -0 "$pid" 2>/dev/null; then
    # Only if it is still one of ours: its program name says so.
    if ps -p "$pid" -o command= 2>/dev/null | grep -q 'norvale-'; then
      kill -9 "$pid" 2>/dev/null || true
      say "process $pid ($pidfile) did not end; killed it"
    fi
  fi
done
remove_plists

# --- 4. DNS -------------------------------------------------------------------------

if [ -x "$NETWORKSETUP" ]; then
  "$NETWORKSETUP" -listallnetworkservices 2>/dev/null | sed '1d' | while IFS= read -r service; do
    case "$service" in
      ''|'*'*) continue ;;
    esac
    first=$("$NETWORKSETUP" -getdnsservers "$service" 2>/dev/null | head -n 1)
    if [ "$first" = "127.0.0.1" ]; then
      if "$NETWORKSETUP" -setdnsservers "$service" empty >/dev/null 2>&1; then
        say "DNS of \"$service\" back to the network's own servers"
      else
        say "warning: could not reset DNS of \"$service\" (networksetup -setdnsservers \"$service\" empty)"
      fi
    fi
  done
fi
[ -x /usr/bin/dscacheutil ] && /usr/bin/dscacheutil -flushcache >/dev/null 2>&1
[ -x /usr/bin/killall ] && /usr/bin/killall -HUP mDNSResponder >/dev/null 2>&1

# --- 5. pf --------------------------------------------------------------------------

if [ -x "$PFCTL" ]; then
  "$PFCTL" -a "$ANCHOR" -F all >/dev/null 2>&1 && say "emptied the pf anchor $ANCHOR"
fi
hook_begin="# norvale: begin (managed by the Norvale installer)"
hook_end="# norvale: end"
if [ -f "$pfconf" ] && grep -qF "$hook_begin" "$pfconf"; then
  tmp="$pfconf.norvale-uninstall.$$"
  cp -p "$pfconf" "$tmp"
  awk -v b="$hook_begin" -v e="$hook_end" '
    $0 == b { skip = 1; next }
    skip && $0 == e { skip = 0; next }
    !skip { print }
  ' "$pfconf" >"$tmp" && mv -f "$tmp" "$pfconf"
  say "unhooked the anchor from $pfconf"
  "$PFCTL" -f "$pfconf" >/dev/null 2>&1 || say "warning: $PFCTL -f $pfconf failed"
fi
rm -f "$ANCHORS/$ANCHOR" "$ANCHORS/$ANCHOR.norvale-restore"

# --- 6. files -----------------------------------------------------------------------

rm -f "$PREFIX/norvale-dns-bridge" "$PREFIX/norvale-watchdog" "$PREFIX/norvale-repair" \
      "$PREFIX"/*.norvale-restore \
      "$BINDIR/norvale-ctl" "$BINDIR/norvale-ctl.norvale-restore" \
      "$PREFIX/config" "$PREFIX/.standby" \
      "$PREFIX/bridge.pid" "$PREFIX/watchdog.pid" "$PREFIX/repair.pid" \
      "$PREFIX/com.norvale.firewall.mobileconfig"
if [ "$purge" -eq 1 ]; then
  rm -rf "$PREFIX/compliance" "$PREFIX/device.key" "$PREFIX/device.pub" "$LOGDIR"
  rmdir "$PREFIX" 2>/dev/null || true
  say "removed the programs, the configuration, the ledger, the device key and the logs"
else
  say "removed the programs and the configuration; kept the ledger ($PREFIX/compliance), the device key and the logs ($LOGDIR); --purge removes them"
fi

for f in "$PREFIX/norvale-dns-bridge" "$PREFIX/norvale-watchdog" "$PREFIX/norvale-repair" \
         "$BINDIR/norvale-ctl" "$PREFIX/config" "$ANCHORS/$ANCHOR" \
         "$DAEMONS/com.norvale.agent.plist" "$DAEMONS/com.norvale.watchdog.plist" \
         "$DAEMONS/com.norvale.repair.plist"; do
  if [ -e "$f" ]; then
    say "error: $f is still there"
    problems=1
  fi
done

# --- 7. profile ---------------------------------------------------------------------

if [ -x "$PROFILES" ] && "$PROFILES" list 2>/dev/null | grep -qF "$PROFILE_ID"; then
  if "$PROFILES" remove -identifier "$PROFILE_ID" >/dev/null 2>&1; then
    say "removed the configuration profile $PROFILE_ID"
  else
    say "remove the configuration profile $PROFILE_ID in System Settings > Privacy & Security > Profiles (or through your MDM)"
  fi
fi

if [ "$problems" -ne 0 ]; then
  say "finished with problems (see above)"
  exit 1
fi
say "done"
