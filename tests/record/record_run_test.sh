#!/bin/bash
# One case of the station record as a production line uses it:
#   record_run_test.sh CASE PATH-TO-orvik-updater-cli
# Each case runs the program in a fresh folder with a lock folder of its own;
# the PostgreSQL cases start a private server there (pg_server.sh) and skip
# (exit 77) where the server programs are not installed.
set -u

case_name=$1
program=$2
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d "/tmp/orvik-record.XXXXXX")
chmod 755 "$work"
server=
cleanup() {
  [ -n "$server" ] && "$here/pg_server.sh" stop "$server" immediate
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_RUNTIME_DIR=$work/run HOME=$work XDG_STATE_HOME=$work/state
mkdir -p "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
cli=$program

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

run() {
  "$cli" "$@" >"$work/out" 2>"$work/err" </dev/null
  status=$?
}

expect_status() {
  [ "$status" -eq "$1" ] || fail "exit status $status, expected $1; standard error:
$(cat "$work/err")"
}

expect_in() {  # FILE TEXT
  grep -qF -- "$2" "$work/$1" || fail "$1 has no '$2':
$(cat "$work/$1")"
}

# A station of its own (lock folder) in the background: station_bg NAME ARGS...
station_bg() {
  local name=$1
  shift
  mkdir -p "$work/$name"
  chmod 700 "$work/$name"
  XDG_RUNTIME_DIR=$work/$name "$cli" "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null &
}

start_server() {
  server=$work/pg
  "$here/pg_server.sh" start "$server" "${1:-}"
  local rc=$?
  if [ $rc -eq 77 ]; then
    server=
    echo "SKIP: no PostgreSQL server programs"
    exit 77
  fi
  [ $rc -eq 0 ] || { server=; echo "FAIL: the test server did not start" >&2; exit 1; }
  uri=$(cat "$server/uri")
}

# rows RECORD: the runs as "serial state status" lines, oldest first, via --history --csv.
rows() {
  "$cli" --history --record "$1" --csv | python3 -c '
import csv, sys
rows = list(csv.DictReader(sys.stdin))
for row in reversed(rows):
    print(row["serial"], row["state"], row["status"], row["run_id"])'
}

# Two units at a time; each left 300 ms after its last report.
units() {  # PREFIX COUNT
  local list= i
  for i in $(seq 1 "$2"); do list="$list${list:+,}good/serial=$1-$i/leave=300"; done
  echo "-Emulate:$list"
}

case $case_name in
  history)
    # The three output forms over each file form and SQLite.
    for record in "$work/h.jsonl" "$work/h.csv" "$work/h.db"; do
      run --station=2 --parallel=1 --no-mcu --record "$record" --station-name "line 3" --operator ana "$(units H 2)"
      expect_status 0
      run --history --record "$record"
      expect_status 0
      [ "$(wc -l <"$work/out")" -eq 3 ] || fail "$record: table:
$(cat "$work/out")"
      sed -n 2p "$work/out" | grep -q " emulated:2 .* H-2 .* ana " || fail "$record: newest first:
$(cat "$work/out")"
      head -n 1 "$work/out" | grep -q "STATION  SLOT  PORT  *PATH  *SERIAL  *STATE  *STATUS  FAILURE  OPERATOR  MESSAGE" ||
        fail "$record: the table's columns: $(head -n 1 "$work/out")"
      run --history --record "$record" --json --serial H-1
      expect_status 0
      python3 - "$work/out" <<'PY' || fail "$record: JSON lines: $(cat "$work/out")"
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
assert len(rows) == 1 and rows[0]["serial"] == "H-1" and rows[0]["state"] == "finished", rows
assert rows[0]["station"] == "line 3" and rows[0]["operator"] == "ana", rows
PY
      run --history --record "$record" --csv
      expect_status 0
      [ "$(head -c 3 "$work/out" | od -An -tx1 | tr -d ' ')" != efbbbf ] || fail "a BOM before the CSV"
      [ "$(rows "$record" | awk '{print $1 $2 $3}' | tr '\n' ' ')" = "H-1finished0 H-2finished0 " ] ||
        fail "$record: CSV: $(cat "$work/out")"
    done
    run --history --record "$work/missing.db"
    expect_status 2
    ;;

  history-readonly)
    # A reader who may only read: --history works and leaves nothing beside
    # the record.
    mkdir -p "$work/ro"
    record=$work/ro/units.db
    run --station=2 --parallel=1 --no-mcu --record "$record" "$(units R 2)"
    expect_status 0
    chmod 444 "$record"
    chmod 555 "$work/ro"
    if [ "$(id -u)" -eq 0 ]; then
      # Root reads and writes anything: the reader is nobody instead.
      chmod 755 "$work"
      runuser -u nobody -- env HOME=/tmp "$cli" --history --record "$record" --json >"$work/out" 2>"$work/err" </dev/null
      status=$?
    else
      run --history --record "$record" --json
    fi
    expect_status 0
    [ "$(wc -l <"$work/out")" -eq 2 ] || fail "history: $(cat "$work/out" "$work/err")"
    [ "$(ls -A "$work/ro")" = units.db ] || fail "files beside the record: $(ls -A "$work/ro")"
    chmod 755 "$work/ro"
    ;;

  shared-serial)
    # Two units attached at once with one serial: neither is passed over,
    # even with --skip-updated and a record that shows the serial updated.
    record=$work/shared.csv
    run --station=1 --no-mcu --record "$record" -Emulate:good/serial=0000/leave=300
    expect_status 0
    run --station=2 --no-mcu --skip-updated --record "$record" \
      -Emulate:good/serial=0000/leave=300,good/serial=0000/leave=300
    expect_status 0
    expect_in out "Station: 2 devices, 2 updated, 0 failed"
    [ "$(grep -c 'several units carry the serial 0000' "$work/err")" -eq 1 ] || fail "said not once:
$(cat "$work/err")"
    # With --json: one notice event, with the serial as the documented field.
    run --station=2 --no-mcu --skip-updated --json --record "$record" \
      -Emulate:good/serial=0000/leave=300,good/serial=0000/leave=300
    expect_status 0
    python3 - "$work/out" <<'PY' || fail "notice events: $(grep notice "$work/out")"
import json, sys
events = [json.loads(line) for line in open(sys.argv[1])]
notices = [e for e in events if e["event"] == "notice"]
assert len(notices) == 1, notices
assert notices[0]["serial"] == "0000" and "several units carry the serial 0000" in notices[0]["text"], notices
assert not [e for e in events if e["event"] == "warning"], events
PY
    # By default every unit is flashed, one after the other too.
    run --station=2 --no-mcu --record "$record" -Emulate:good/serial=0000/leave=300,good/serial=0000/after=300/leave=300
    expect_status 0
    expect_in out "Station: 2 devices, 2 updated, 0 failed"
    ;;

  kill-reflash)
    # A re-flash killed mid-run leaves a started run: never passed over.
    for record in "$work/k.jsonl" "$work/k.db"; do
      run --no-mcu --record "$record" -Emulate:good/serial=K1
      expect_status 0
      "$cli" --json --no-mcu --record "$record" -Emulate:good/serial=K1 >"$work/kill.out" 2>/dev/null </dev/null &
      pid=$!
      # Killed once its first block is on the way.
      for _ in $(seq 1 200); do
        grep -q '"event":"progress"' "$work/kill.out" 2>/dev/null && break
        sleep 0.02
      done
      kill -KILL $pid
      wait $pid 2>/dev/null
      rows "$record" | tail -n 1 | grep -q " started " || fail "$record: no started run: $(rows "$record")"
      run --no-mcu --skip-updated --record "$record" -Emulate:good/serial=K1
      expect_status 0
      grep -q "already updated" "$work/err" && fail "$record: passed over after a killed run"
      [ "$(rows "$record" | tail -n 1 | awk '{print $2 $3}')" = finished0 ] || fail "$record: $(rows "$record")"
      # And now, finished, it is passed over.
      run --no-mcu --skip-updated --record "$record" -Emulate:good/serial=K1
      expect_in err "emulated:1 (serial K1) already updated at "
      expect_in err "; run without --skip-updated to flash it again"
    done
    ;;

  json-status)
    # A record that cannot take the result: "result" says 1, as the exit does.
    record=$work/full.jsonl
    python3 - "$cli" "$record" <<'PY' || fail "JSON status"
import json, resource, subprocess, sys
cli, record = sys.argv[1:]
open(record, "w").close()
def limit():
    # Room for the started line only.
    resource.setrlimit(resource.RLIMIT_FSIZE, (700, 700))
done = subprocess.run([cli, "--json", "--no-mcu", "--record", record, "-Emulate"], capture_output=True,
                      text=True, preexec_fn=limit)
events = [json.loads(l) for l in done.stdout.splitlines()]
results = [e for e in events if e["event"] == "result"]
assert done.returncode == 1, done
assert len(results) == 1 and results[0]["status"] == 1 and results[0]["recorded"] is False, results
PY
    ;;

  fifo)
    for record in "$work/f.jsonl" "$work/f.csv"; do
      mkfifo "$record"
      start=$(date +%s%N)
      timeout 10 "$cli" --no-mcu --record "$record" -Emulate >"$work/out" 2>"$work/err" </dev/null
      status=$?
      expect_status 2
      expect_in err "cannot open the record $record: not a regular file"
      [ $(( ($(date +%s%N) - start) / 1000000 )) -lt 5000 ] || fail "the FIFO held the start up"
    done
    ;;

  sqlite-four)
    # Four stations on one machine, one database file: every row once.
    record=$work/line.db
    for s in 1 2 3 4; do station_bg "s$s" --station=3 --no-mcu --record "$record" --station-name "s$s" "$(units "S$s" 3)"; done
    wait
    for s in 1 2 3 4; do grep -q "3 updated, 0 failed" "$work/s$s.out" || fail "station $s: $(cat "$work/s$s.out" "$work/s$s.err")"; done
    python3 - "$record" <<'PY' || fail "rows: $(rows "$record")"
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
rows = db.execute("SELECT serial, state, status, run_id FROM units").fetchall()
assert len(rows) == 12, rows
assert len({r[0] for r in rows}) == 12 and len({r[3] for r in rows}) == 12, rows
assert all(r[1] == "finished" and r[2] == 0 for r in rows), rows
assert db.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
assert db.execute("PRAGMA user_version").fetchone()[0] == 2
PY
    ;;

  sqlite-locked)
    # Another writer holds the database longer than the busy timeout: the
    # unit is not run (nothing sent) and the failure names the lock.
    record=$work/locked.db
    run --no-mcu --record "$record" -Emulate:good/serial=L0
    expect_status 0
    python3 - "$record" "$cli" <<'PY' || fail "locked: $(cat "$work/err" 2>/dev/null)"
import os, sqlite3, subprocess, sys
record, cli = sys.argv[1:]
db = sqlite3.connect(record, isolation_level=None)
db.execute("BEGIN IMMEDIATE")
env = dict(os.environ, ORVIK_RECORD_BUSY_TIMEOUT_MS="300")
done = subprocess.run([cli, "--no-mcu", "--record", record, "-Emulate:good/serial=L1"], capture_output=True,
                      text=True, env=env, timeout=60)
db.execute("ROLLBACK")
assert done.returncode == 1, done
assert "database is locked" in done.stderr, done.stderr
assert "Update complete" not in done.stderr, done.stderr
PY
    ;;

  sqlite-refused)
    # A file that is not a database, a newer schema, a read-only file.
    printf 'time,host\n' >"$work/text.db"
    run --no-mcu --record "$work/text.db" -Emulate
    expect_status 2
    expect_in err "cannot open the record $work/text.db: file is not a database"
    python3 -c 'import sqlite3, sys; sqlite3.connect(sys.argv[1]).execute("PRAGMA user_version=3")' "$work/newer.db"
    run --no-mcu --record "$work/newer.db" -Emulate
    expect_status 2
    expect_in err "its schema version is 3, newer than this program's (2)"
    run --history --record "$work/newer.db"
    expect_status 2
    run --no-mcu --record "$work/ro.db" -Emulate:good/serial=R1
    expect_status 0
    chmod 444 "$work/ro.db"
    if [ "$(id -u)" -eq 0 ]; then
      # Root writes read-only files: the program runs as nobody instead,
      # from a copy in the work folder: the build folder may lie where
      # nobody cannot reach (a clone in root's own mode-700 home).
      mkdir "$work/bin"
      cp "$cli" "$work/bin/"
      chown -R nobody "$work"
      runuser -u nobody -- env XDG_RUNTIME_DIR="$work/run" "$work/bin/$(basename "$cli")" --no-mcu --record "$work/ro.db" -Emulate \
        >"$work/out" 2>"$work/err" </dev/null
      status=$?
    else
      run --no-mcu --record "$work/ro.db" -Emulate
    fi
    expect_status 2
    expect_in err "read-only"
    ;;

  pg-station)
    start_server
    run --station=3 --parallel=1 --no-mcu --record "$uri" "$(units P 3)"
    expect_status 0
    [ "$(rows "$uri" | awk '{print $1 $2 $3}' | tr '\n' ' ')" = "P-1finished0 P-2finished0 P-3finished0 " ] ||
      fail "rows: $(rows "$uri")"
    run --history --record "$uri" --serial P-2
    expect_status 0
    [ "$(wc -l <"$work/out")" -eq 2 ] || fail "table: $(cat "$work/out")"
    run --history --record "$uri" --json
    [ "$(wc -l <"$work/out")" -eq 3 ] || fail "JSON: $(cat "$work/out")"
    head -n 1 "$work/out" | grep -q '"serial":"P-3"' || fail "newest first: $(cat "$work/out")"
    # Passed over with --skip-updated: the same look-up as SQLite's.
    run --station=3 --parallel=1 --no-mcu --skip-updated --record "$uri" \
      -Emulate:good/serial=P-1/pull=300,good/serial=P-2/after=100/pull=300,good/serial=P-9/after=100/leave=300
    expect_status 0
    expect_in out "3 devices, 1 updated, 0 failed, 2 already updated"
    ;;

  pg-two-stations)
    start_server
    station_bg a --station=4 --no-mcu --record "$uri" --station-name a "$(units A 4)"
    station_bg b --station=4 --no-mcu --record "$uri" --station-name b "$(units B 4)"
    wait
    [ "$(rows "$uri" | awk '$2 == "finished" && $3 == 0 {print $1}' | sort -u | wc -l)" -eq 8 ] ||
      fail "rows: $(rows "$uri") $(cat "$work"/a.err "$work"/b.err)"
    [ "$(rows "$uri" | wc -l)" -eq 8 ] || fail "rows: $(rows "$uri")"
    ;;

  pg-tls)
    start_server tls
    tls=$(cat "$server/tcp-uri")
    run --no-mcu --record "$tls" -Emulate:good/serial=T1
    expect_status 0
    rows "$uri" | grep -q "^T1 finished 0" || fail "rows: $(rows "$uri")"
    # The same server under a name its certificate does not carry.
    run --no-mcu --record "${tls/localhost/127.0.0.1}" -Emulate:good/serial=T2
    expect_status 2
    expect_in err "cannot reach the record server 127.0.0.1"
    # Without the throwaway root: the system's roots do not know it.
    run --no-mcu --record "${tls%&sslrootcert=*}" -Emulate:good/serial=T3
    expect_status 2
    ;;

  pg-refused)
    # A password in the URI: refused before anything is sent, never shown.
    run --no-mcu --record "postgresql://orvik:s3cret@localhost/orvik" -Emulate
    expect_status 2
    expect_in err "a password in the URI"
    grep -q s3cret "$work/err" "$work/out" && fail "the password was shown"
    run --no-mcu --record "postgresql://localhost/orvik?user=orvik&password=s3cret" -Emulate
    expect_status 2
    grep -q s3cret "$work/err" && fail "the password was shown"
    # Whatever characters the password holds, it reaches no message, no
    # JSON event and no log.
    for uri in 'postgresql://postgres:pa?S3CRETc@/orvik?host=/tmp' 'postgresql://postgres:pa/S3CRETd@localhost' \
               'postgresql://postgres:p@S3CRET@localhost/orvik' 'postgresql://postgres:p#S3CRET@localhost/orvik' \
               'postgresql://postgres:%53%33CRET@localhost/orvik' 'postgresql://localhost/orvik?password=a%26S3CRET'; do
      run --json --no-mcu --record "$uri" -Emulate
      expect_status 2
      expect_in err "a password in the URI"
      if grep -l -e S3CRET -e %53%33CRET "$work/err" "$work/out" "$(dirname "$cli")"/*.log "$work"/state -r 2>/dev/null; then
        fail "$uri: the password was shown"
      fi
    done
    # Unreachable at start: the host named, exit 2, the unit untouched.
    run --no-mcu --record "postgresql://orvik@127.0.0.1:1/orvik" -Emulate
    expect_status 2
    expect_in err "cannot reach the record server 127.0.0.1"
    grep -q "Update complete" "$work/err" && fail "a unit was updated"
    ;;

  pg-lost)
    # The server stops mid-station: the unit's result goes to the spool and
    # stands; the next start sends it, once.
    start_server
    python3 - "$cli" "$uri" "$here/pg_server.sh" "$server" >"$work/lost.txt" 2>&1 <<'PY' || fail "lost: $(cat "$work/lost.txt")"
import json, subprocess, sys
cli, uri, pg, server = sys.argv[1:]
station = subprocess.Popen([cli, "--json", "--station=3", "--parallel=1", "--no-mcu", "--record", uri,
                            "-Emulate:good/serial=L-1/leave=300,good/serial=L-2/leave=300,good/serial=L-3/leave=300"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
devices = 0
for line in station.stdout:
    event = json.loads(line)
    if event["event"] == "device":
        devices += 1
        if devices == 2:
            subprocess.run([pg, "stop", server, "immediate"], check=True)
station.wait(timeout=120)
PY
    "$here/pg_server.sh" restart "$server"
    run --station=1 --no-mcu --record "$uri" -Emulate:good/serial=L-9/leave=300
    expect_status 0
    run --station=1 --no-mcu --record "$uri" -Emulate:good/serial=L-8/leave=300
    grep -q "kept in" "$work/err" && fail "the spool was sent twice"
    ls "$XDG_STATE_HOME"/orvik-updater/record-spool-*.jsonl >/dev/null 2>&1 && fail "the spool is still there"
    [ "$(rows "$uri" | awk '$2 == "finished" {print $1}' | sort | uniq -c | awk '$1 != 1' | wc -l)" -eq 0 ] ||
      fail "a row twice: $(rows "$uri")"
    rows "$uri" | grep -q "^L-2 finished 0" || fail "the spooled result is missing: $(rows "$uri")"
    ;;

  *)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac

[ "$failures" -eq 0 ]
