# Pellard at work in a private network namespace (run by scripts/demo): its routes and
# rules from examples/pellard.ini, a trigger switched by the trigger daemon, a route
# event from the netlink-event daemon while a monitor prints it, commands through the
# client, a reload of a changed ini, and stop. The two sibling daemons are small fakes
# (tests/peers) driven from this script; syslog lines are printed as they arrive.
set -eu
P=$BUILD/pellard/pellard
PEERS=$BUILD/tests/peers
PATH=$(dirname "$P"):$PATH
INI=$(cd "$(dirname "$0")/.." && pwd)/pellard.ini

# Runs a command that must succeed and shows its exit status.
show() { printf '\n$ %s\n' "$*"; status=0; "$@" || status=$?; echo "(exit status $status)"; [ "$status" -eq 0 ]; }
# Runs a command that must fail and shows its error output and exit status.
showfail() { printf '\n$ %s\n' "$*"; status=0; "$@" 2>&1 || status=$?; echo "(exit status $status)"; [ "$status" -ne 0 ]; }
showsh() { printf '\n$ %s\n' "$*"; sh -c "$*"; }
# Waits for a background process that must end with status 0.
ended() { status=0; wait "$2" || status=$?; echo "($1 exit status $status)"; [ "$status" -eq 0 ]; }
pause() { sleep 0.5; }
# A veth link has its carrier a moment after it is set up.
carrier() { while ! ip link show "$1" | grep -q 'state UP'; do sleep 0.05; done; }
# Tell a fake daemon what to send: a line on its standard input.
hestrel() { printf '\n> to the trigger daemon: %s\n' "$*"; echo "$*" >&3; pause; }
vantle() { printf '\n> to the netlink-event daemon: %s\n' "$*"; echo "$*" >&4; pause; }

echo "== syslog, printed as it arrives (lines start with \"syslog\")"
"$BUILD/tests/kit/logcat" | grep --line-buffered -v -e 'setCapabilities' &
pause

echo "== the network: l2sw0 10.10.0.1/24 and 2001:db8:10::1/64, its far end far0"
ip link add l2sw0 type veth peer name far0
ip addr add 10.10.0.1/24 dev l2sw0
ip -6 addr add 2001:db8:10::1/64 dev l2sw0 nodad
ip link set l2sw0 up
ip link set far0 up
carrier l2sw0
show ip -br addr show l2sw0

echo
echo "== the sibling daemons: the trigger daemon (trigger \"backup\" off) and the netlink-event daemon"
mkfifo /tmp/hestrel.in /tmp/vantle.in
"$PEERS/fake-hestrel" /tmp/hestrel.sock backup=0 < /tmp/hestrel.in &
exec 3>/tmp/hestrel.in
"$PEERS/fake-vantle" /tmp/vantle.sock < /tmp/vantle.in &
exec 4>/tmp/vantle.in
pause

echo
echo "== start pellard (in the background) with examples/pellard.ini as /tmp/pellard.ini"
cp "$INI" /tmp/pellard.ini
showsh "grep -v '^;' /tmp/pellard.ini | grep -v '^\$'"
pellard start &
DAEMON=$!
while ! pellard execute getRoutingTable IPv4 >/dev/null 2>&1; do sleep 0.1; done
pause

echo
echo "== what it installed: the always-on routes (route-remote waits for its gateway), the rules"
show ip route
show ip -6 route show 2001:db8:50::/48
show ip rule

echo
echo "== a monitor (in the background) prints every event, time-stamped"
pellard monitor &
MONITOR=$!
pause

echo
echo "== the trigger \"backup\" goes on: its routes appear in table 100; off: they go"
hestrel backup 1
show ip route show table 100
show ip -6 route show table 100
hestrel backup 0
show ip route show table 100

echo
echo "== a PPP link comes up and the kernel reports its direct route to the peer 10.20.0.1:"
echo "   route-remote's gateway is reachable now, and the route event goes to the monitor"
echo "   (a forwarding-entry event: binary protobuf bytes, shown escaped)"
ip link add ppp0 type veth peer name pppx
ip link set ppp0 up
ip link set pppx up
carrier ppp0
ip route add 10.20.0.1/32 dev ppp0
vantle '{"nl_grp": "RTNLGRP_IPV4_ROUTE", "action": "add", "interface": "ppp0", "gateway": "", "tableId": "254", "destIpAddress": "10.20.0.1", "destPrefixLength": "32"}'
show ip route show 172.16.0.0/16

echo
echo "== commands through the client"
show pellard execute getRoutingTable IPv4
show pellard execute addRoutingTable IPv4 2 100 101
show pellard execute getRoutingTable IPv4
show pellard execute addRouteToRoutingTable 10.10.0.1 24 100
show ip route show table 100
show pellard execute addMarkRule 7 9 10.10.0.9
show ip rule show priority 200
echo "   (the forwarding entries come back as protobuf bytes; cat -v shows them safely)"
showsh "pellard execute getFwdEntries | cat -v"
echo "   (a command short of a token, and a route the kernel refuses: both fail)"
showfail pellard execute addRoutingTable IPv4 3 102
showfail pellard execute delRouteFromRoutingTable 10.10.0.77 24 100

echo
echo "== input that does not parse is dropped with one log line; nothing stops"
vantle '[EVENT] {"nl_grp": "RTNLGRP_IPV4_ROUTE", "destIpAddress": "10.20.0.999"'
hestrel '[EVENT] triggerId: backup'
show pellard execute getRoutingTable IPv4

echo
echo "== reload a changed ini: route-office gets another gateway, route-office-v6 goes,"
echo "   route-lab and rule-lab are new"
sed -i -e '/^\[route-office\]/,/^$/ s/^gateway = 10.10.0.2$/gateway = 10.10.0.3/' /tmp/pellard.ini
sed -i -e '/^\[route-office-v6\]/,/^$/d' /tmp/pellard.ini
printf '\n[route-lab]\ndestination = 192.168.70.0\nprefix = 24\ngateway = 10.10.0.2\n' >> /tmp/pellard.ini
printf '\n[rule-lab]\norder = 300\nsource = 10.30.0.0\nprefix = 16\ntableId = 102\n' >> /tmp/pellard.ini
show pellard reload
show ip route
show ip -6 route show 2001:db8:50::/48
show ip rule show priority 300

echo
echo "== stop: the daemon and the monitor end with status 0; routes and rules stay"
show pellard stop
ended daemon "$DAEMON"
ended monitor "$MONITOR"
show ip route show 192.168.70.0/24
exec 3>&- 4>&-
pause
