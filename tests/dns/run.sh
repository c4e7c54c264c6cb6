#!/bin/sh
# Runs the DNS tests against a local authoritative server, inside a network
# namespace of their own in which only the loopback interface exists: no query
# can leave the machine, whatever the resolver falls back to.
#
#   sh run.sh <test executable>
#
# The zones are signed here, at run time, because their signatures carry
# validity dates. The resolver trusts only the real root keys, which sign
# nothing here: a root of the tests' own delegates the top-level domains
# without DS records, so that a zone without an anchor of its own reads as
# unsigned, not bogus. The DS records of the root and the signed zones are the
# anchors; the test program adds the file CORVAN_DNS_TEST_ANCHORS names to
# every resolver context it creates (trust_anchors.cpp), so the resolver reads
# no anchor from the system. Test copies of resolv.conf and hosts are
# bind-mounted over the system's, so system mode, DNS_PUBLIC and the probe run
# exactly as users get them.
set -eu

test_exe=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")

if [ -z "${CORVAN_DNS_NAMESPACE:-}" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "the DNS tests need root for their network and mount namespace: skipped"
    exit 77
  fi
  # A PID namespace as well: should this script be killed, the kernel takes
  # nsd down with it.
  CORVAN_DNS_NAMESPACE=1 exec unshare --net --mount --pid --fork --kill-child --mount-proc sh "$0" "$@"
fi

# Refuse to run anywhere a packet could get out.
if [ "$(awk -F: 'NR > 2 { gsub(/ /, "", $1); print $1 }' /proc/net/dev | grep -vx lo | wc -l)" != 0 ]; then
  echo "not in an isolated network namespace: refusing to run" >&2
  exit 1
fi
ip link set lo up

work=$(mktemp -d /tmp/corvan-dns.XXXXXX)
nsd_pids=
mounted=
cleanup() {
  for pid in $nsd_pids; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  # The namespace drops the mounts when it ends, but the bound files stay busy
  # until then.
  cd /
  for target in $mounted; do
    umount "$target" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# Keys and zones live in memory that goes with the namespace, however this
# script ends.
mount -t tmpfs -o mode=0700 corvan-dns "$work"
mounted=$work
cd "$work"

# Two testnet addresses; the tests know them too.
addr_a=9tMzK3JFsDCE33SXhqvAm7WRya8UXjG2fc7sDX76Dcc7KbkumZap1pcayYGoJKyDQRNKN4d93MYvnFyNFXofQMwkCsBHtwy
addr_b=9xFyZNA51rzEj5bK5NDjL1XMg5UGnVPYpXDqs2XBzU85A9mr75qdZavW58VcGenv1Q4A8YRfbCyyiGC9in8iMxJrC2xE5ic
hash_new=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
hash_old=fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210
hash_dup1=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaabbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
hash_dup2=bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa
hash_63=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde
hash_dash=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcd-f

zone_head() {
  cat <<ZONE
\$ORIGIN $1.
\$TTL 3600
@ IN SOA ns.$1. hostmaster.$1. 1 3600 900 604800 300
@ IN NS ns
ns IN A 127.0.0.1
ZONE
}

agreed_records() {
  cat <<ZONE
a1 IN TXT "alpha"
a1 IN TXT "beta"
ZONE
}

{
  zone_head signed.example
  agreed_records
  cat <<ZONE
donate IN TXT "oa1:cvn recipient_address=$addr_a; recipient_name=Signed;"
twice IN TXT "oa1:cvn recipient_address=$addr_a; n=1;"
twice IN TXT "oa1:cvn recipient_address=$addr_a; n=2;"
split IN TXT "first part " "second part"
abc IN TXT "abc"
host IN A 192.0.2.1
host IN AAAA 2001:db8:0:0:1:0:0:1
_443._tcp.host IN TLSA 3 1 1 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
a2 IN TXT "beta"
a2 IN TXT "alpha"
a3 IN TXT "alpha"
a3 IN TXT "beta"
a3 IN TXT "al" "pha"
a4 IN TXT "beta"
a4 IN TXT "alpha"
b1 IN TXT "gamma"
b2 IN TXT "gamma"
none IN A 192.0.2.2
ZONE
} > signed.example

{
  zone_head tampered.example
  agreed_records
  echo "donate IN TXT \"oa1:cvn recipient_address=$addr_b; recipient_name=Original;\""
} > tampered.example

{
  zone_head wrongds.example
  agreed_records
  echo "donate IN TXT \"oa1:cvn recipient_address=$addr_a; recipient_name=Wrong anchor;\""
} > wrongds.example

{
  zone_head unsigned.example
  agreed_records
  echo "donate IN TXT \"oa1:cvn recipient_address=$addr_a; recipient_name=Unsigned;\""
} > unsigned.example

# The tests' root: every top-level domain the zones below use, delegated
# unsigned to the one server.
{
  cat <<ZONE
\$ORIGIN .
\$TTL 3600
@ IN SOA ns.root.test. hostmaster.root.test. 1 3600 900 604800 300
@ IN NS ns.root.test.
ZONE
  for tld in example org net com io info ch de; do
    printf '%s. IN NS ns.%s.\nns.%s. IN A 127.0.0.1\n' "$tld" "$tld" "$tld"
  done
} > root

updates_agreed() {
  cat <<ZONE
updates IN TXT "tvk:linux-x64:1.10:$hash_new"
updates IN TXT "tvk:linux-x64:1.2:$hash_old"
updates IN TXT "tvk:win-x64:0.9:$hash_old"
updates IN TXT "short:linux-x64:1.0:$hash_63"
updates IN TXT "dash:linux-x64:1.0:$hash_dash"
updates IN TXT "dup:linux-x64:2.0:$hash_dup1"
updates IN TXT "dup:linux-x64:2.0:$hash_dup2"
updates IN TXT "three:fields:only"
updates IN TXT "five:linux-x64:1.0:$hash_new:"
ZONE
}

# Checkpoint records. The test network's hosts under org, net and com agree
# and io differs; the stage network's agree only under org and net; the main
# network's single host can never make a majority of two.
checkpoints_agreed() {
  cat <<ZONE
checkpoints-testnet IN TXT "12x:$hash_new"
checkpoints-testnet IN TXT "-5:$hash_new"
checkpoints-testnet IN TXT "20:$hash_old"
checkpoints-testnet IN TXT "30:$hash_63"
checkpoints-testnet IN TXT "40:$hash_new"
checkpoints-testnet IN TXT "no colon $hash_new"
ZONE
}

checkpoint_records() {
  case $1 in
    org|net|com) checkpoints_agreed ;;
    io) echo "checkpoints-testnet IN TXT \"50:$hash_new\"" ;;
  esac
  case $1 in
    org|net) echo "checkpoints-stagenet IN TXT \"60:$hash_new\"" ;;
    com) echo "checkpoints-stagenet IN TXT \"61:$hash_new\"" ;;
    io) echo "checkpoints-stagenet IN TXT \"62:$hash_new\"" ;;
  esac
  if [ "$1" = org ]; then
    echo "checkpoints IN TXT \"70:$hash_new\""
  fi
}

update_tlds="org net com io info ch de"
for tld in $update_tlds; do
  zone=tessaldovarnick.$tld
  {
    zone_head "$zone"
    echo '@ IN TXT "probe"'
    case $tld in
      # A minority that announces something else: the agreed set must win.
      info|ch) echo "updates IN TXT \"tvk:linux-x64:9.9:$hash_old\"" ;;
      *) updates_agreed ;;
    esac
    checkpoint_records "$tld"
  } > "$zone"
done

signed_zones="signed.example tampered.example wrongds.example"
for tld in $update_tlds; do signed_zones="$signed_zones tessaldovarnick.$tld"; done

root_key=$(ldns-keygen -a ECDSAP256SHA256 -k .)
ldns-signzone -o . root "$root_key"
cat "$root_key.ds" > anchors
cp anchors anchors-without-probe
cp anchors anchors-without-com
for zone in $signed_zones; do
  key=$(ldns-keygen -a ECDSAP256SHA256 -k "$zone")
  ldns-signzone "$zone" "$key"
  # For signing the zone again with other records.
  echo "$key" > "$zone.signing-key"
  anchor=$key.ds
  if [ "$zone" = wrongds.example ]; then
    # The anchor names a key the zone was never signed with.
    anchor=$(ldns-keygen -a ECDSAP256SHA256 -k "$zone").ds
  fi
  cat "$anchor" >> anchors
  [ "$zone" = tessaldovarnick.org ] || cat "$anchor" >> anchors-without-probe
  [ "$zone" = tessaldovarnick.com ] || cat "$anchor" >> anchors-without-com
done

# Changed after signing: the signatures no longer match. The quotes keep the
# edit away from the base64 of the signatures.
sed -i -e 's/recipient_name=Original;/recipient_name=Tampered;/' -e 's/"beta"/"betA"/' tampered.example.signed
sed -i -e "s/$hash_new/$hash_old/" tessaldovarnick.de.signed

# nsd_conf <name> <address> <zone>...: a server of its own files, without
# privileges, database or control channel.
nsd_conf() {
  name=$1
  address=$2
  shift 2
  cat <<CONF
server:
  ip-address: $address
  port: 53
  username: ""
  chroot: ""
  database: ""
  zonelistfile: "$work/$name.zone.list"
  xfrdfile: "$work/$name.xfrd.state"
  xfrdir: "$work"
  pidfile: "$work/$name.pid"
  logfile: "$work/$name.log"
  server-count: 1
  verbosity: 1
remote-control:
  control-enable: no
CONF
  for zone in "$@"; do
    file=$work/$zone.signed
    [ "$zone" = . ] && file=$work/root.signed
    [ -f "$file" ] || file=$work/$zone
    printf 'zone:\n  name: "%s"\n  zonefile: "%s"\n' "$zone" "$file"
  done
}

# start_nsd <name> <address> <zone served, to wait for> <zone>...
start_nsd() {
  nsd_conf "$1" "$2" $4 > "$1.conf"
  nsd -d -c "$1.conf" &
  nsd_pids="$! $nsd_pids"
  eval "nsd_pid_$1=$!"
  for _ in $(seq 1 100); do
    if drill -Q @"$2" SOA "$3" > /dev/null 2>&1; then
      return 0
    fi
    sleep 0.05
  done
  echo "nsd $1 did not come up" >&2
  cat "$1.log" >&2 || true
  exit 1
}

start_nsd zones 127.0.0.1 signed.example ". $signed_zones unsigned.example"
# Knows nothing of the probe's zone: it refuses the probe.
start_nsd refusing 127.0.0.3 unsigned.example "unsigned.example"

printf 'nameserver 127.0.0.1\n' > resolv.conf
printf 'nameserver 127.0.0.3\n' > resolv-refusing.conf
printf '127.0.0.1 localhost\n192.0.2.7 hostsfile.example\n' > hosts
# Newest first, so that cleanup takes them off in reverse.
bind() {
  mount --bind "$1" "$2"
  mounted="$2 $mounted"
}
bind resolv.conf /etc/resolv.conf
bind hosts /etc/hosts
export CORVAN_DNS_TEST_ANCHORS="$work/anchors"

status=0
run() {
  echo "== DNS tests, setup: $1"
  CORVAN_DNS_TEST_SETUP=$1 "$test_exe" || status=1
}

run zones

# One checkpoint host's zone has no anchor: its answers arrive unsigned.
CORVAN_DNS_TEST_ANCHORS="$work/anchors-without-com"
run com-unsigned

# The probe answer is unsigned: its zone has no anchor.
CORVAN_DNS_TEST_ANCHORS="$work/anchors-without-probe"
run probe-unsigned

# The probe's query fails: the system's server refuses it.
CORVAN_DNS_TEST_ANCHORS="$work/anchors"
bind resolv-refusing.conf /etc/resolv.conf
run probe-refused

# The node core's update check. The agreed update set gains a record for the
# core's software and build tag, of the version each setup names, and the
# download host resolves to 127.0.0.1, where the test serves the release over
# TLS. The release's hash is the tests' too. Downloads land beside the
# running program, so these setups run a copy of it in a folder of the
# harness's own.
hash_release=7ee369d8cefffe1fcd78510bf0f05ade3ac428be860111f22960b162f0a19778
program_folder=$work/program
mkdir "$program_folder"
cp "$test_exe" "$program_folder/"
program_copy=$program_folder/$(basename "$test_exe")

# serve_update_version <version>: the update zones signed again with the
# record for it, served by a new "zones" server.
serve_update_version() {
  for tld in $update_tlds; do
    zone=tessaldovarnick.$tld
    {
      cat "$zone"
      case $tld in
        info|ch) ;;
        *) echo "updates IN TXT \"corvan:win-x64:$1:$hash_release\"" ;;
      esac
      if [ "$tld" = org ]; then
        echo "downloads IN A 127.0.0.1"
      fi
    } > "$zone.update"
    ldns-signzone -f "$zone.signed" "$zone.update" "$(cat "$zone.signing-key")"
  done
  sed -i -e "s/$hash_new/$hash_old/" tessaldovarnick.de.signed
  kill "$nsd_pid_zones"
  wait "$nsd_pid_zones" 2>/dev/null || true
  start_nsd zones 127.0.0.1 signed.example ". $signed_zones unsigned.example"
}

run_update() {
  serve_update_version "$2"
  echo "== DNS tests, setup: $1"
  CORVAN_DNS_TEST_SETUP=$1 CORVAN_DNS_PROGRAM_FOLDER=$program_folder "$program_copy" || status=1
}

# The download host's address comes from the zones' server.
bind resolv.conf /etc/resolv.conf
run_update updates-equal 0.18.5.4
run_update updates-newer 0.18.6.1
run_update updates-bad-version 1.2/../x

exit $status
