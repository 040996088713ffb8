#!/bin/sh
# Shows pemodbsetup setting up a real cluster on a throw-away installation:
# the product's PostgreSQL tree (<root>/monitoring/postgres/16/{bin,lib,odbc})
# is made of links to Debian's PostgreSQL 15 and its ODBC driver, the tool
# creates, configures and fills the cluster on a free port, and the cluster,
# started again, accepts the login roles with the password that pemodb.conf
# holds (and refuses a wrong one).
#
# Usage (as root, after the build): scripts/demo-dbsetup.sh [path/to/pemodbsetup]
# The default program is build/default/dbsetup/pemodbsetup of this checkout.
#
# The servers' sockets go to a tmpfs over /run/postgresql (or /run) inside a
# private mount namespace; Debian's own cluster and its port are left alone.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
prog=${1:-$here/build/default/dbsetup/pemodbsetup}
pgbin=/usr/lib/postgresql/15/bin
driver=/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so

if [ "$(id -u)" -ne 0 ]; then
  echo "demo-dbsetup: must run as root (it uses a private mount namespace)" >&2
  exit 1
fi
if [ ! -x "$prog" ]; then
  echo "demo-dbsetup: no program at $prog (build first, or pass its path)" >&2
  exit 1
fi
for f in "$pgbin/initdb" "$pgbin/pg_ctl" "$pgbin/psql" "$driver"; do
  [ -e "$f" ] || { echo "demo-dbsetup: $f is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
id postgres >/dev/null 2>&1 || { echo "demo-dbsetup: no postgres account" >&2; exit 1; }

work=$(mktemp -d /tmp/demo-dbsetup.XXXXXX)
chmod 755 "$work"
cleanup() {
  if [ -f "$work/db/pgdata/postmaster.pid" ]; then
    su postgres -s /bin/sh -c "$pgbin/pg_ctl -D '$work/db/pgdata' -m immediate stop" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The installation: the program in <root>/bin, PostgreSQL beside it.
root=$work/inst
tree=$root/monitoring/postgres/16
mkdir -p "$root/bin" "$tree/odbc"
cp "$prog" "$root/bin/pemodbsetup"
ln -s "$pgbin" "$tree/bin"
ln -s /usr/lib/postgresql/15/lib "$tree/lib"
ln -s "$driver" "$tree/odbc/psqlodbcw.so"
chmod -R go+rX "$root"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

cat >"$work/inner.sh" <<'INNER'
set -eu
if [ -d /run/postgresql ]; then sockdir=/run/postgresql; else sockdir=/run; fi
mount -t tmpfs -o mode=0755 tmpfs "$sockdir"
mkdir -p /run/postgresql
chown postgres:postgres /run/postgresql
chmod 2775 /run/postgresql

as_pg() { (cd / && su postgres -s /bin/sh -c "$*"); }  # from /: the account may not enter the caller's directory
psql_as() {  # user password sslmode host database sql
  PGPASSWORD=$2 "$pgbin/psql" -X -A -t -w \
    "host=$4 port=$port user=$1 dbname=$5 sslmode=$3" -c "$6"
}

echo "== pemodbsetup -D 1 -n $port $work/db (as root; the cluster belongs to postgres)"
"$root/bin/pemodbsetup" -D 1 -n "$port" "$work/db"
echo "== exit status 0"
echo
echo "== what it left:"
ls -l "$work/db/pgdata" | grep -E 'pg_hba.conf|postgresql.conf|server\.|pemodb.conf'
password=$(base64 -d "$work/db/pgdata/pemodb.conf" | tr -d '\0')
echo "pemodb.conf decodes to a password of ${#password} characters"
echo
echo "== pg_hba.conf from its '# TYPE' line:"
sed -n '/^# TYPE/,$p' "$work/db/pgdata/pg_hba.conf"
echo
echo "== the certificate:"
openssl x509 -in "$work/db/pgdata/server.crt" -noout -subject -enddate

echo
echo "== starting the cluster again"
mkdir -p "$work/log" && chown postgres "$work/log"
as_pg "$pgbin/pg_ctl -D '$work/db/pgdata' -l '$work/log/server.log' -w -o '-p $port' start" >/dev/null
echo "pemouser over 127.0.0.1:      $(psql_as pemouser "$password" disable 127.0.0.1 pemo 'select current_user')"
echo "pemoreaduser over SSL:        $(psql_as pemoreaduser "$password" require 127.0.0.1 pemo "select current_user || ', ssl ' || version from pg_stat_ssl where pid = pg_backend_pid()")"
if psql_as pemoreaduser "$password" disable 127.0.0.1 pemo 'select 1' >/dev/null 2>&1; then
  echo "pemoreaduser got in over 127.0.0.1 without SSL" >&2
  exit 1
fi
echo "pemoreaduser without SSL:     refused over 127.0.0.1"
if python3 -c 'import socket; socket.socket(socket.AF_INET6).bind(("::1", 0))' 2>/dev/null; then
  echo "pemoreaduser over ::1:        $(psql_as pemoreaduser "$password" disable ::1 pemo 'select current_user')"
fi
echo "owner of database pemo:       $(psql_as pemouser "$password" disable 127.0.0.1 pemo "select pg_get_userbyid(datdba) from pg_database where datname = 'pemo'")"
if psql_as pemouser wrong-password disable 127.0.0.1 pemo 'select 1' >/dev/null 2>&1; then
  echo "a wrong password was accepted" >&2
  exit 1
fi
echo "a wrong password:             refused"
as_pg "$pgbin/pg_ctl -D '$work/db/pgdata' -w stop" >/dev/null
echo "== cluster stopped"
INNER

export work root port pgbin
unshare --mount --propagation private /bin/sh "$work/inner.sh"
