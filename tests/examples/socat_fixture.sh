# Sourced by the curl tests: serves a plugin on a free loopback port through
# socat, which bridges each TCP connection to a fresh plugin process's
# standard streams (its fork starts one plugin per connection), and offers
# the checks. Needs $plugin and $config; sets $work (removed at exit), $base
# (the URL) and $failures, and defines check and finish.
for tool in socat curl python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

work=$(mktemp -d)
socat_pid=
cleanup() {
  [ -n "$socat_pid" ] && kill "$socat_pid" 2>/dev/null && wait "$socat_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# The plugin ends with status 2 after a request it could not frame; socat would take
# that as its own failure and could drop the answer, so a shell reports 0.
socat TCP-LISTEN:"$port",bind=127.0.0.1,reuseaddr,fork \
  SYSTEM:"'$plugin' '$config'; exit 0" 2>"$work/socat.log" &
socat_pid=$!
for _ in $(seq 50); do  # up to 5 s for the listener
  (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break
  sleep 0.1
done

base=http://127.0.0.1:$port
failures=0
check() {  # check <name> <expected> <actual>
  if [ "$2" == "$3" ]; then echo "ok   $1"; else
    echo "FAIL $1: expected [$2], got [$3]"; failures=$((failures + 1)); fi
}
finish() {  # the exit status of the test, with socat's log after a failure
  [ "$failures" -eq 0 ] || { echo "socat log:"; cat "$work/socat.log"; }
  exit $((failures > 0))
}
