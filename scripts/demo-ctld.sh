#!/bin/sh
# Shows the control daemon at work on a throw-away installation: pemoctld in
# the foreground (-D 1) starts three small stand-in services, their output
# arrives as log lines, one service is killed and restarted, and SIGTERM stops
# everything in order.
#
# Usage (as root, after the build): scripts/demo-ctld.sh [path/to/pemoctld]
# The default program is build/default/ctld/pemoctld of this checkout.
#
# Everything happens in a private mount namespace: /qdx and the passwd and
# group files (which gain the service user qdxpemo) are bind mounts there.
# Outside it only an empty /qdx mount point is created when missing.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
prog=${1:-$here/build/default/ctld/pemoctld}

if [ "$(id -u)" -ne 0 ]; then
  echo "demo-ctld: must run as root (it uses a private mount namespace)" >&2
  exit 1
fi
if [ ! -x "$prog" ]; then
  echo "demo-ctld: no program at $prog (build first, or pass its path)" >&2
  exit 1
fi
for tool in unshare mount awk; do
  command -v "$tool" >/dev/null || { echo "demo-ctld: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d /tmp/demo-ctld.XXXXXX)
chmod 755 "$work"
cleanup() {
  # Whatever the namespace left running carries this run's marker.
  for p in $(grep -l "DEMO_CTLD_RUN=$work" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3); do
    [ "$p" != $$ ] && kill -KILL "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

[ -d /qdx ] || mkdir /qdx

# The installation: the program in <root>/bin, its logs and cores beside it.
mkdir -p "$work/inst/bin" "$work/etc" "$work/qdx/pemo/bin" \
  "$work/qdx/pemo/monitoring/app/bin" "$work/qdx/pemo/monitoring/pemodb/bin" "$work/state"
chmod 777 "$work/state"
cp "$prog" "$work/inst/bin/pemoctld"

# qdxpemo with a uid and gid that are free on this machine.
id=4242
while cut -d: -f3 /etc/passwd /etc/group | grep -qx "$id"; do id=$((id + 1)); done
cp /etc/passwd "$work/etc/passwd"
cp /etc/group "$work/etc/group"
echo "qdxpemo:x:$id:$id:pemo services:/nonexistent:/bin/sh" >>"$work/etc/passwd"
echo "qdxpemo:x:$id:" >>"$work/etc/group"

# A stand-in service: says hello, ticks every 3 seconds, says goodbye on
# SIGTERM; "stop" (the stop command) asks the running one to end.
stand_in() {
  cat >"$work/qdx/$1" <<EOF
#!/bin/sh
name=$2
state=$work/state
if [ "\${1:-}" = stop ]; then
  echo "stop command: asking \$name to stop"
  kill -TERM \$(cat "\$state/\$name.pid")
  exit 0
fi
echo \$\$ >"\$state/\$name.pid"
echo "hello from \$name, pid \$\$, user \$(id -un)"
trap 'echo "SIGTERM received, exiting"; kill \$child 2>/dev/null; exit 0' TERM
n=0
while :; do
  sleep 3 & child=\$!
  wait \$child
  n=\$((n + 1))
  echo "tick \$n"
done
EOF
  chmod 755 "$work/qdx/$1"
}
stand_in pemo/bin/pemoservice pemoservice
stand_in pemo/monitoring/pemodb/bin/pemodb pemodb
stand_in pemo/monitoring/app/bin/pemo_monitoring pemo_monitoring

# Raw lines rendered for reading: "<message id>  <text>".
cat >"$work/render.awk" <<'EOF'
{
  line = $0
  # Fields 1 to 12, then the format's length.
  pos = 1
  for (i = 1; i <= 13; i++) {
    sp = index(substr(line, pos), " ")
    if (sp == 0) next
    f[i] = substr(line, pos, sp - 1)
    pos += sp
  }
  if (f[1] !~ /^[0-9]+$/ || f[13] !~ /^[0-9]+$/) next
  fmt = substr(line, pos, f[13] + 0)
  rest = substr(line, pos + f[13] + 1)
  sp = index(rest, " "); argc = (sp ? substr(rest, 1, sp - 1) : rest) + 0; rest = substr(rest, sp + 1)
  for (a = 1; a <= argc; a++) {
    sp = index(rest, " "); rest = substr(rest, sp + 1)           # descriptor
    sp = index(rest, " "); len = substr(rest, 1, sp - 1) + 0; rest = substr(rest, sp + 1)
    arg[a] = substr(rest, 1, len); rest = substr(rest, len + 2)
  }
  text = ""; a = 1
  while ((p = index(fmt, "%")) > 0) {
    text = text substr(fmt, 1, p - 1); fmt = substr(fmt, p + 1)
    if (substr(fmt, 1, 1) == "%") { text = text "%"; fmt = substr(fmt, 2); continue }
    match(fmt, /^[-+ #0-9.lhz]*[a-zA-Z]/)
    text = text (a <= argc ? arg[a] : ""); a++
    fmt = substr(fmt, RLENGTH + 1)
  }
  text = text fmt
  sub(/\\n$/, "", text)
  printf "  %6s  %s\n", f[1], substr(text, 1, 110)
}
EOF

# The part that needs the mounts runs inside the namespace.
cat >"$work/inner.sh" <<'EOF'
set -eu
mount --bind "$work/qdx" /qdx
mount --bind "$work/etc/passwd" /etc/passwd
mount --bind "$work/etc/group" /etc/group

shown=0
# Prints the console lines that arrived since the last call.
show() {
  total=$(wc -l <"$work/console.log")
  if [ "$total" -gt "$shown" ]; then
    tail -n +"$((shown + 1))" "$work/console.log" | head -n "$((total - shown))" | awk -f "$work/render.awk"
    shown=$total
  fi
}
# Raw lines with message id $1 in the console log so far; a log that does not
# exist yet holds none.
count() {
  if [ -f "$work/console.log" ]; then
    grep -c "^$1 " "$work/console.log" || true
  else
    echo 0
  fi
}
# Waits (up to $2 seconds of polling) until a raw line with message id $1 has
# come $3 times.
await() {
  t=0
  while [ "$(count "$1")" -lt "${3:-1}" ]; do
    [ $t -ge $(($2 * 5)) ] && { echo "demo-ctld: message $1 did not come" >&2; return 1; }
    sleep 0.2; t=$((t + 1))
  done
}
# Waits (up to $2 seconds of polling) until the file $1 holds something.
await_file() {
  t=0
  while [ ! -s "$1" ]; do
    [ $t -ge $(($2 * 5)) ] && { echo "demo-ctld: $1 did not appear" >&2; return 1; }
    sleep 0.2; t=$((t + 1))
  done
}

echo "== starting pemoctld -D 1 (start-up takes about 15 seconds: it watches each service for a while)"
# The log exists before the daemon starts, so that every wait below reads it.
: >"$work/console.log"
"$work/inst/bin/pemoctld" -D 1 >"$work/console.log" 2>&1 </dev/null &
daemon=$!
await 127107 180
# Every service announced itself as running, and pemoservice left its pid.
await 144355 60 3
await_file "$work/state/pemoservice.pid" 60
sleep 4
show

victim=$(cat "$work/state/pemoservice.pid")
echo
echo "== killing pemoservice (pid $victim) with SIGKILL; the daemon restarts it after 5 seconds"
kill -KILL "$victim"
# Its death, the restart 5 seconds later and the fourth "is running".
await 144354 60 1
await 144355 120 4
sleep 1
show

echo
echo "== SIGTERM to the daemon: pemodb stops first, then pemo_monitoring, then pemoservice"
kill -TERM "$daemon"
status=0
wait "$daemon" || status=$?
show
echo
echo "== pemoctld ended with exit status $status"
EOF

export work
DEMO_CTLD_RUN=$work unshare --mount --propagation private /bin/sh "$work/inner.sh"
