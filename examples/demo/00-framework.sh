# The daemon framework at work through exampled, a small daemon built on it: the same
# executable is the daemon and its own client. Runs inside the sandbox (scripts/demo).
set -eu
EX=$BUILD/tests/exampled/exampled
PATH=$(dirname "$EX"):$PATH

# Runs a command that must succeed and shows its exit status.
show() { printf '\n$ %s\n' "$*"; status=0; "$@" || status=$?; echo "(exit status $status)"; [ "$status" -eq 0 ]; }
# Runs a command that must fail and shows its error output and exit status.
showfail() { printf '\n$ %s\n' "$*"; status=0; "$@" 2>&1 || status=$?; echo "(exit status $status)"; [ "$status" -ne 0 ]; }
# Waits for a background process that must end with status $3.
ended() { status=0; wait "$2" || status=$?; echo "($1 exit status $status)"; [ "$status" -eq "$3" ]; }
pause() { sleep 0.3; }

"$BUILD/tests/kit/logcat" &
LOGCAT=$!
pause

echo "== no command word: usage"
showfail exampled

echo "== start without its ini file"
showfail exampled start

printf 'state = ready\nstate = 2 links up\n' > /tmp/exampled.ini
echo "== start (in the background) with /tmp/exampled.ini:"
cat /tmp/exampled.ini
exampled start 2>&1 &  # what it reports on standard error shows here too
DAEMON=$!
while [ ! -S /opt/kelm/etc/exampled.sock ]; do sleep 0.05; done

echo "== a monitor (in the background) prints state lines, then events"
exampled monitor &
MONITOR=$!
pause

show exampled execute echo hello world
show exampled execute notify link 3 up
pause
showfail exampled execute fail
showfail exampled reload
printf 'state = reloaded\n' > /tmp/exampled.ini
show exampled reload
show exampled execute state

echo "== stop: the daemon and the monitor end with status 0"
show exampled stop
ended daemon "$DAEMON" 0
ended monitor "$MONITOR" 0
showfail exampled stop

echo "== a fatal signal is logged with a backtrace, and the process dies of it"
exampled start >/dev/null &
DAEMON=$!
while ! exampled execute echo >/dev/null 2>&1; do sleep 0.05; done
showfail exampled execute segv
status=0
# The shell itself may report the signal when its wait is the one that reaps the daemon.
wait "$DAEMON" 2>/dev/null || status=$?
echo "(daemon exit status $status: killed by signal $((status - 128)))"
[ "$status" -eq $((128 + 11)) ]
pause
kill "$LOGCAT"
