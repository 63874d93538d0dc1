# The daemon framework at work through exampled, a small daemon built on it: the same
# executable is the daemon and its own client. Runs inside the sandbox (scripts/demo).
set -u
EX=$BUILD/tests/exampled/exampled
PATH=$(dirname "$EX"):$PATH

show() { printf '\n$ %s\n' "$*"; "$@"; echo "(exit status $?)"; }
pause() { sleep 0.3; }

"$BUILD/tests/kit/logcat" &
LOGCAT=$!
pause

echo "== no command word: usage"
show exampled

echo "== start without its ini file"
show exampled start

printf 'state = ready\nstate = 2 links up\n' > /tmp/exampled.ini
echo "== start (in the background) with /tmp/exampled.ini:"
cat /tmp/exampled.ini
exampled start &
DAEMON=$!
while [ ! -S /opt/kelm/etc/exampled.sock ]; do sleep 0.05; done

echo "== a monitor (in the background) prints state lines, then events"
exampled monitor &
MONITOR=$!
pause

show exampled execute echo hello world
show exampled execute notify link 3 up
pause
show exampled execute fail
show exampled reload
printf 'state = reloaded\n' > /tmp/exampled.ini
show exampled reload
show exampled execute state

echo "== stop: the daemon and the monitor end with status 0"
show exampled stop
wait "$DAEMON"; echo "(daemon exit status $?)"
wait "$MONITOR"; echo "(monitor exit status $?)"
show exampled stop

echo "== a fatal signal is logged with a backtrace, and the process dies of it"
exampled start >/dev/null &
DAEMON=$!
while ! exampled execute echo >/dev/null 2>&1; do sleep 0.05; done
show exampled execute segv
wait "$DAEMON"; echo "(daemon exit status $?: killed by signal $(( $? - 128 )))"
pause
kill "$LOGCAT"
