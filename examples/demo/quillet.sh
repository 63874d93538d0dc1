#!/bin/sh
# Quillet, the multilink-PPP daemon, at work with its peers inside a sandbox: the
# sub-module's peer daemon (TCP 8888, TFTP on UDP 69), fake pppds that report events
# through the plugin socket, a monitor client, and the fast-path calls recorded in a
# trace. Run by scripts/demo (BUILD is the build directory).
set -eu
B=${BUILD:?BUILD must name the build directory}
Q=$B/quillet/quillet

step() {
    printf '\n==== %s\n' "$*"
}
# Prints what FILE got since the last call, each line after PREFIX.
show() {
    file=$1
    prefix=$2
    mark=/tmp/demo.$(basename "$file").shown
    old=$(cat "$mark" 2>/dev/null || echo 0)
    new=$(wc -l < "$file")
    if [ "$new" -gt "$old" ]; then
        tail -n +"$((old + 1))" "$file" | head -n "$((new - old))" | sed "s|^|$prefix|"
    fi
    echo "$new" > "$mark"
}
peer() {
    echo "$*" > /tmp/peer.fifo
}
# The daemon's client; the part fails when it does.
client() {
    reply=$("$Q" "$@")
    printf '%s\n' "$reply" | sed 's/^/  /'
}
settle() {
    sleep "${1:-0.5}"
    show /tmp/peer.out "  "
    show /tmp/monitor.out "  monitor "
}

step "Setting up: fake pppd at /opt/kelm/bin/pppd, busybox as tftp, the fast-path trace"
mkdir -p /opt/kelm/bin /opt/kelm/etc/ppp /run/lock /tmp/bin
ln -sf "$B/tests/fakepppd/fake_pppd" /opt/kelm/bin/pppd
ln -sf "$(command -v busybox)" /tmp/bin/tftp
export PATH=/tmp/bin:$PATH LORNI_TRACE=/tmp/lorni.trace FAKEPPPD_DIR=/tmp/fakepppd FAKEPPPD_ON_START=LCP_UP
printf '[links]\ncount = 2\n' > /tmp/quillet.ini
"$B/tests/kit/logcat" > /tmp/syslog.out &
"$B/tests/varnelpeer/varnel_peer" /tmp/peer.fifo > /tmp/peer.out 2>&1 &
sleep 0.3
echo "  sub-module peer listening on TCP 8888 and UDP 69; syslog collected in /tmp/syslog.out"

step "Starting the daemon: it connects to the peer and greets it"
"$Q" start > /tmp/quillet.out 2>&1 &
DAEMON=$!
while [ ! -S /tmp/quillet.sock ]; do sleep 0.05; done
"$Q" monitor > /tmp/monitor.out &
settle
echo "  status file: $(ls -l /tmp/OrlaDaemonStatus.txt | cut -d' ' -f1,9)"

step "The peer adds bundle 0 and starts links 0 and 1 on it (multilink, MRU 1500)"
peer "send 1 0 1 0 0 0 0 0 0 0 0 0 0.0.0.0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1"
peer "send 0 0 1 1 1 1 0 1 1500 1600 2 1 10.0.0.1 10 1 3 10 1 1 0 0 0 0 0 0 1500 0"
peer "send 0 1 1 1 1 1 0 1 1500 1600 2 1 10.0.0.1 10 1 3 10 1 1 0 0 0 0 0 0 1500 0"
settle 1
# The fake pppd keeps its argument vector, one per line, in a folder named by its pid.
argv=$(cat /tmp/fakepppd/link0/*/argv)
echo "  pppd of link 0 was started as:"
echo "    $(echo "$argv" | tr '\n' ' ')"
echo "  with /opt/kelm/etc/ppp/options0:"
sed 's/^/    /' /opt/kelm/etc/ppp/options0

step "pppd of link 0 reports IPCP up: monitors get the text, the peer a KOV8 event"
echo "event IPCP_UP negoLinkType=1 status_flags=0x30 localMrru=1600 peerMrru=1600 negoLocalIpAddr=10.0.0.1 negRemoteIpAddr=10.0.0.2" \
    > /tmp/fakepppd/link0/ctl
settle

step "The peer sets the MTU of bundle 0's interface ppp0 (a tun device here)"
[ -e /dev/net/tun ] || { mkdir -p /dev/net && mknod /dev/net/tun c 10 200; }
ip tuntap add dev ppp0 mode tun
peer "send 11 0 0 0 0 0 0 0 0 0 0 0 0.0.0.0 0 0 0 0 0 0 0 0 0 0 0 0 1400 0"
settle
ip -o link show dev ppp0 | sed 's/^/  /' | cut -c1-80

step "The peer stops link 1: pppd is hung up, reports LCP down and ends; the daemon asks for a restart"
peer "send 2 1"
settle 1
echo "  the peer starts link 1 again"
peer "send 0 1 1 1 1 1 0 1 1500 1600 2 1 10.0.0.1 10 1 3 10 1 1 0 0 0 0 0 0 1500 0"
settle 1
grep -E '^(start|exit)' /tmp/fakepppd/events.log | sed 's/^/  pppd: /'

step "A counter request from the command line is relayed to the peer, and its answer printed"
client execute MLPPP_CONTROLLER_CMDTYPE_GET_COUNTERS 0
settle 0.2

step "Reload: the ini file goes to the sub-module by tftp, then the reload notice"
client reload
settle

step "A state text from the peer reaches the monitors; a new monitor gets all state lines"
peer "send 17 bundle-0-in-service"
settle
timeout 1 "$Q" monitor | tail -n 3 | cut -c1-140 | sed 's/^/  /' || true

step "The fast path as the daemon programmed it (trace of the recording layer)"
sed 's/ bytes=.* ->/ ->/; s/^/  /' /tmp/lorni.trace

step "Stopping the daemon: pppds keep running"
client stop
wait "$DAEMON"
sleep 0.3 # for syslog to catch up
echo "  pppds still running: $(pgrep -c -f /opt/kelm/bin/pppd)"
echo "  the daemon's last words in syslog:"
grep ' quillet: ' /tmp/syslog.out | grep -v setCapabilities | tail -n 3 | cut -c1-100 | sed 's/^/    /'
