# Tessel at work: the OAM component on its model, in the sandbox (scripts/demo). The model
# peer plays the rest of the station: it loads a station fixture, posts requests as
# other components would, and answers layout and timings tasks as the calculator
# components would.
# Each step prints what the peer saw Tessel publish, then Tessel's new log lines (info
# and above; debug lines are left out here).
set -eu
PATH=$BUILD/Tessel:$BUILD/tests/modelpeer:$PATH
POINT=/tmp/Tessel.tolk
STATION=examples/model/station.json
ROOT=MRBTS-1/RAT-1/TESSEL-2
BBTOP=MRBTS-1/RAT-1/MCTRL-2/BBTOP_M-5
CELL=$BBTOP/CELL_M-1
LOG=/tmp/tessel.log
SEEN=0

# Runs a command that must succeed and shows its exit status.
show() { printf '\n$ %s\n' "$*"; status=0; "$@" || status=$?; echo "(exit status $status)"; [ "$status" -eq 0 ]; }
peer() { show modelpeer --connect "$POINT" "$@"; }
newlog() {
    sleep 0.3
    total=$(wc -l < "$LOG")
    echo "-- log:"
    tail -n +"$((SEEN + 1))" "$LOG" | head -n "$((total - SEEN))" | grep -v ' DEBUG ' | sed 's/^syslog /   /'
    SEEN=$total
}

"$BUILD/tests/kit/logcat" > "$LOG" &
LOGCAT=$!
sleep 0.2

echo "== Tessel starts; its communication point is $POINT"
Tessel &
TESSEL=$!
while [ ! -S "$POINT" ]; do sleep 0.05; done
newlog

echo
echo "== the peer loads a station fixture ($STATION, $(grep -c '"dn"' "$STATION") MOs); among them:"
grep -E '"(MRBTS-1/RAT-1|MRBTS-1/RAT-1/TESSEL-1|MRBTS-1/RAT-1/DCS-[0-9]+|MRBTS-1/RAT-1/DCS-2/CALCULATION_GROUP-[0-9]+|'"$BBTOP"'[^"]*)"' "$STATION"
echo "   TESSEL-1 is the root of an earlier start: Tessel makes a new root per start, under the"
echo "   RAT, with the next free number"
peer hello load "$STATION" wait TESSEL
newlog

echo
echo "== an activation before any configuration: refused with status 1"
peer create "{\"dn\":\"$ROOT/ACTIVATION_REQ-1\",\"data\":{\"configurationViewDNs\":[\"MRBTS-1/RAT-1/VIEW-1\"],\"activate\":true}}" \
    wait RESULT
newlog

echo
echo "== a configuration: applied with status 0; the root (empty above) now holds it"
peer create "{\"dn\":\"$ROOT/CONFIGURATION_REQ-1\",\"data\":{\"configurationDN\":\"MRBTS-1/RAT-1/CONF-1\",\"targetDNs\":[\"MRBTS-1/RAT-1/DCS-2\"],\"mode\":1}}" \
    wait RESULT wait TESSEL
newlog

echo
echo "== the activation again: now applied with status 0, its views in the root"
peer create "{\"dn\":\"$ROOT/ACTIVATION_REQ-2\",\"data\":{\"configurationViewDNs\":[\"MRBTS-1/RAT-1/VIEW-1\"],\"activate\":true}}" \
    wait RESULT wait TESSEL
newlog

echo
echo "== a layout request for a cell of BBTOP_M-5, which no calculation group serves yet:"
echo "   Tessel makes one under the local DCS (DCS-2) and a task under it; the peer, as the"
echo "   calculator, answers the task with status 0; Tessel deletes the task and writes"
echo "   RESULT-1 under the request"
peer create "{\"dn\":\"$ROOT/CALCULATE_VM_LAYOUT_REQ-1\",\"data\":{\"cells\":[\"$CELL\"]}}" \
    wait CALCULATION_GROUP wait CALCULATE_VM_LAYOUT_TASK layout 0 wait RESULT
newlog

echo
echo "== a layout request without cells: answered at once with status 4"
peer create "{\"dn\":\"$ROOT/CALCULATE_VM_LAYOUT_REQ-2\",\"data\":{\"cells\":[]}}" wait RESULT
newlog

echo
echo "== a timings request for the channel of BBTOP_M-5, on the same calculation group: the"
echo "   peer plays the four calculators (timing groups, with the timing group it formed;"
echo "   reference point; AxC delay; offsets) as Tessel publishes their tasks under the"
echo "   group; Tessel deletes each task once answered and merges the answers into one"
echo "   CALCULATE_TIMINGS_RESULT under the request (status 0, the channel succeeded)"
peer create "{\"dn\":\"$ROOT/CALCULATE_TIMINGS_REQ-1\",\"data\":{\"channels\":[\"$CELL/CHANNEL_M-1\"],\"flag\":0}}" \
    timings --groups
newlog

echo
echo "== SIGTERM: Tessel tears its components down and exits with status 0"
kill -TERM "$TESSEL"
status=0
wait "$TESSEL" || status=$?
echo "(Tessel exit status $status)"
[ "$status" -eq 0 ]
newlog
kill "$LOGCAT"
