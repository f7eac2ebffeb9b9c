#!/usr/bin/env python3
"""orvik-line end to end: real stations of emulated units write the record,
the program serves it, and a headless Chromium shows it.

  line_view_test.py CASE --cli CLI --line LINE --artifacts DIR

CASE: sqlite (the page over an SQLite record, live), postgres (the same over
a private PostgreSQL server, live through its notifications), api (the HTTP
interface's bounds and refusals, no browser). Exit 77: skipped (no Chromium,
no PostgreSQL server programs)."""

import argparse
import http.client
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import schema2  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
HOSTILE = "<img src=x onerror=alert(1)>"
SKIP = 77


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(what, condition, timeout=10.0, interval=0.1):
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise Failure("timed out waiting for " + what)
        time.sleep(interval)


class Line:
    """orvik-line started on a free loopback port; stopped with SIGTERM."""

    def __init__(self, program, record, *extra, environment=None):
        self.process = subprocess.Popen([program, "--record", record, "--listen", "127.0.0.1:0", *extra],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        env=dict(os.environ, **(environment or {})))
        line = self.process.stdout.readline()
        if "http://" not in line:
            self.process.kill()
            raise Failure("orvik-line did not start: " + line + self.process.stderr.read())
        self.port = int(line.rsplit(":", 1)[1].strip(" /\n"))
        self.url = "http://127.0.0.1:%d" % self.port

    def request(self, method, path, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        connection.request(method, path, headers=headers or {})
        response = connection.getresponse()
        body = response.read()
        connection.close()
        return response.status, dict(response.getheaders()), body

    def json(self, path, headers=None):
        status, _, body = self.request("GET", path, headers)
        check(status == 200, "GET %s: %d %s" % (path, status, body[:200]))
        return json.loads(body)

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise Failure("orvik-line did not end on SIGTERM")
        check(self.process.returncode == 0, "orvik-line ended with %d" % self.process.returncode)


def station(cli, record, name, units, count):
    """One station's run of emulated units into `record`. Its single-instance
    lock is kept in a runtime folder of the test's own, so that an updater
    that other tests run meanwhile does not stop it."""
    runtime = os.path.join(tempfile.gettempdir(), "orvik-line-test-run-%d" % os.getpid())
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    environment = dict(os.environ, XDG_RUNTIME_DIR=runtime)
    result = subprocess.run([cli, "--station=%d" % count, "--record", record, "--station-name", name,
                             "-Emulate:" + units], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            timeout=120, env=environment)
    check(result.returncode in (0, 1), "station %s: exit %d\n%s" % (name, result.returncode, result.stdout))


def browser(artifacts):
    """Headless Chromium through chromedriver, with a profile of its own."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        print("SKIP: python3-selenium is not installed")
        sys.exit(SKIP)
    for program in ("/usr/bin/chromium", "/usr/bin/chromedriver"):
        if not os.path.exists(program):
            print("SKIP: %s is not installed" % program)
            sys.exit(SKIP)
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    profile = tempfile.mkdtemp(prefix="line-chromium.")
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-dev-shm-usage",
                     "--window-size=1280,1000", "--user-data-dir=" + profile):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(15)
    driver.profile_dir = profile
    os.makedirs(artifacts, exist_ok=True)
    return driver


def close_browser(driver):
    driver.quit()
    shutil.rmtree(driver.profile_dir, ignore_errors=True)


def page_state(driver):
    return driver.execute_script("""
      const text = (sel) => [...document.querySelectorAll(sel)].map((n) => n.textContent);
      const counter = (name) => {
        const node = document.querySelector('[data-counter="' + name + '"] .value');
        return node ? node.textContent : null;
      };
      return {
        loaded: document.body.dataset.loaded || '0',
        events: Number(document.body.dataset.events || 0),
        live: document.body.dataset.live || '',
        stations: text('.station h3'),
        tiles: [...document.querySelectorAll('.station')].map((s) => [s.dataset.station,
                  [...s.querySelectorAll('.tile')].map((t) => t.dataset.state + ' ' + t.querySelector('.serial').textContent)]),
        passed: counter('passed'), failed: counter('failed'), yield: counter('yield'),
        pareto: text('#pareto tbody tr').map((r) => r.trim()),
        images: document.querySelectorAll('img').length,
        alerted: window.__alerted || false,
      };""")


def no_alert(driver):
    from selenium.common.exceptions import NoAlertPresentException
    try:
        alert = driver.switch_to.alert
        text = alert.text
        alert.dismiss()
        raise Failure("a script of the record ran: alert(%r)" % text)
    except NoAlertPresentException:
        pass


def severe_logs(driver):
    return [entry["message"] for entry in driver.get_log("browser") if entry["level"] == "SEVERE"
            and "favicon" not in entry["message"]]


def check_first_station(driver, artifacts, name):
    state = wait_for("the first station's tiles and counters", lambda: (
        lambda s: s if s["loaded"] != '0' and s["passed"] == "4" and len(s["tiles"]) == 1 else None)(page_state(driver)))
    tiles = state["tiles"][0][1]
    check(len(tiles) == 5, "five tiles for the five units: %r" % tiles)
    check(sum(t.startswith("fail ") for t in tiles) == 1 and sum(t.startswith("pass ") for t in tiles) == 4,
          "four PASS and one FAIL tiles: %r" % tiles)
    check(("pass " + HOSTILE) in tiles, "the hostile serial shown as text in its tile: %r" % tiles)
    check(state["failed"] == "1" and state["yield"] == "80.0 %", "counters: %r" % state)
    check(len(state["pareto"]) == 1 and state["pareto"][0].startswith("1345") and "100.0 %" in state["pareto"][0],
          "the Pareto names failure 1345 once: %r" % state["pareto"])
    check(state["images"] == 0, "no element made of the hostile serial (%d img)" % state["images"])
    no_alert(driver)
    driver.save_screenshot(os.path.join(artifacts, name + "-first-station.png"))


def check_second_station(driver, artifacts, name, loaded_before):
    state = wait_for("the second station's run, live", lambda: (
        lambda s: s if len(s["tiles"]) == 2 and s["passed"] == "6" else None)(page_state(driver)), timeout=20)
    check(state["loaded"] == loaded_before, "the page was not reloaded (%s, %s)" % (state["loaded"], loaded_before))
    check(state["events"] > 0, "rows came through the live stream")
    second = [tiles for station_name, tiles in state["tiles"] if station_name == "station B"]
    check(second and len(second[0]) == 2, "station B's two tiles: %r" % state["tiles"])
    no_alert(driver)
    # The serial search: every run of the hostile serial, as text.
    from selenium.webdriver.common.by import By
    field = driver.find_element(By.ID, "serial")
    field.clear()
    field.send_keys(HOSTILE)
    driver.find_element(By.CSS_SELECTOR, "#search button[type=submit]").click()
    wait_for("the serial's runs", lambda: driver.execute_script(
        "return [...document.querySelectorAll('#units tbody tr')].map((r) => r.children[3].textContent)") == [HOSTILE])
    check(page_state(driver)["images"] == 0, "no element made of the hostile serial in the list")
    errors = severe_logs(driver)
    check(not errors, "the browser's console is clean: %r" % errors)
    driver.save_screenshot(os.path.join(artifacts, name + "-second-station.png"))
    driver.set_window_size(800, 1200)
    driver.save_screenshot(os.path.join(artifacts, name + "-tablet.png"))


FIRST_UNITS = "good*3,badreply@USBWrite,good/serial=" + HOSTILE


def case_sqlite(args, work):
    record = os.path.join(work, "line record.db")
    station(args.cli, record, "station A", FIRST_UNITS, 5)
    station_writes_v2 = schema2.sqlite_version(record) >= 2
    if not station_writes_v2:
        print("note: the station wrote schema 1; the test made the record schema 2 itself")
        schema2.sqlite_upgrade(record)
    # The browser first: a skip for want of one leaves no server behind.
    driver = browser(args.artifacts)
    line = None
    try:
        line = Line(args.line, record, "--title", "Line 7")
        driver.get(line.url + "/")
        check_first_station(driver, args.artifacts, "sqlite")
        loaded = page_state(driver)["loaded"]
        if station_writes_v2:
            station(args.cli, record, "station B", "good*2", 2)
        else:
            scratch = os.path.join(work, "station-b.db")
            station(args.cli, scratch, "station B", "good*2", 2)
            schema2.sqlite_copy_rows(scratch, record)
        check_second_station(driver, args.artifacts, "sqlite", loaded)
    finally:
        close_browser(driver)
        if line:
            line.stop()


def psql(uri, sql):
    subprocess.run(["psql", "-q", "-v", "ON_ERROR_STOP=1", uri], input=sql, text=True, check=True,
                   stdout=subprocess.DEVNULL)


def check_hung_server(line, driver, uri, cli, artifacts):
    """Every connection of orvik-line's stopped on the server (SIGSTOP: open,
    silent): a question fails within the bound, the page is still served, and
    the view comes back live on connections of its own."""
    pids = [int(pid) for pid in subprocess.run(
        ["psql", "-tA", uri, "-c", "SELECT pid FROM pg_stat_activity WHERE application_name = 'orvik-line'"],
        stdout=subprocess.PIPE, text=True, check=True).stdout.split()]
    check(pids, "orvik-line's connections are seen on the server")
    for pid in pids:
        os.kill(pid, signal.SIGSTOP)
    try:
        started = time.monotonic()
        status, _, body = line.request("GET", "/api/summary")
        took = time.monotonic() - started
        check(status == 503 and b"did not answer within" in body, "a hung server: %d %s" % (status, body[:200]))
        check(took < 6, "the answer came within the bound (%.1f s)" % took)
        check(line.request("GET", "/")[0] == 200, "the page is served meanwhile")
        line.json("/api/summary")  # on a connection made anew
        wait_for("the live stream given up", lambda: page_state(driver)["live"] == "0", timeout=15)
        wait_for("the live stream back", lambda: page_state(driver)["live"] == "1", timeout=15)
        station(cli, uri, "station C", "good", 1)
        wait_for("station C's run, live", lambda: page_state(driver)["passed"] == "7", timeout=20)
        driver.save_screenshot(os.path.join(artifacts, "postgres-after-hung-server.png"))
    finally:
        for pid in pids:
            os.kill(pid, signal.SIGCONT)


def case_postgres(args, work):
    # The server runs as "nobody" when the test runs as root: a folder of its
    # own that it may enter, with no blank in its name (its socket's path).
    holder = tempfile.mkdtemp(prefix="orvik-line-pg.")
    os.chmod(holder, 0o755)
    server = os.path.join(holder, "pg")
    started = subprocess.run(["bash", os.path.join(args.source, "tests/record/pg_server.sh"), "start", server])
    if started.returncode == SKIP:
        print("SKIP: no PostgreSQL server programs")
        sys.exit(SKIP)
    check(started.returncode == 0, "the private PostgreSQL server starts")
    try:
        with open(os.path.join(server, "uri")) as file:
            uri = file.read().strip()
        station(args.cli, uri, "station A", FIRST_UNITS, 5)
        version = subprocess.run(["psql", "-tA", uri, "-c", "SELECT to_regclass('orvik_schema') IS NOT NULL"],
                                 stdout=subprocess.PIPE, text=True, check=True).stdout.strip()
        if version != "t":
            print("note: the station wrote schema 1; the test made the table schema 2 itself")
            psql(uri, schema2.POSTGRES_UPGRADE)
        driver = browser(args.artifacts)
        line = None
        try:
            line = Line(args.line, uri, environment={"ORVIK_LINE_SERVER_WAIT_MS": "1500"})
            driver.get(line.url + "/")
            check_first_station(driver, args.artifacts, "postgres")
            loaded = page_state(driver)["loaded"]
            station(args.cli, uri, "station B", "good*2", 2)
            check_second_station(driver, args.artifacts, "postgres", loaded)
            check_hung_server(line, driver, uri, args.cli, args.artifacts)
        finally:
            close_browser(driver)
            if line:
                line.stop()
    finally:
        subprocess.run(["bash", os.path.join(args.source, "tests/record/pg_server.sh"), "stop", server, "immediate"])
        shutil.rmtree(holder, ignore_errors=True)


def make_record(path, rows):
    """A schema-2 record of `rows` finished runs over the last hours."""
    db = sqlite3.connect(path)
    db.execute(schema2.SQLITE_V2.replace("units2", "units"))
    db.execute("CREATE INDEX units_serial ON units (serial, id)")
    db.execute("CREATE INDEX units_time_utc ON units (time_utc)")
    db.execute("CREATE INDEX units_rev ON units (rev)")
    db.execute("PRAGMA user_version = 2")
    db.execute("PRAGMA journal_mode = WAL")
    now = int(time.time())
    for i in range(rows):
        when = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now - 3 * 3600 + i * 5))
        db.execute("INSERT INTO units (run_id, state, time, host, station, operator, program_version, path, serial,"
                   " port, slot, mcu, usb, mcu_version, usb_version, mcu_checksum, usb_checksum, status, failure,"
                   " message, duration_ms, time_utc, finished_utc, rev) VALUES (?, 'finished', ?, 'h', 's', '', 'v',"
                   " 'p', ?, 'emu-1', '', 1, 1, '', '', '', '', ?, ?, ?, 1000, ?, ?, ?)",
                   ("run-%d" % i, when, b"SN%04d" % (i % 100), i % 7 == 0, 1345 if i % 7 == 0 else 0,
                    "Check write usb code reply fail(1345)" if i % 7 == 0 else "Update complete", when, when, i + 1))
    db.commit()
    db.close()


def case_api(args, work):
    record = os.path.join(work, "api.db")
    make_record(record, 1200)
    line = Line(args.line, record)
    try:
        # Nothing but GET and HEAD.
        for method in ("POST", "PUT", "DELETE", "PATCH", "OPTIONS"):
            status, headers, _ = line.request(method, "/api/units")
            check(status == 405 and headers.get("Allow") == "GET, HEAD", "%s answered %d" % (method, status))
        status, headers, body = line.request("HEAD", "/")
        check(status == 200 and body == b"", "HEAD / answers without a body")
        check("default-src 'self'" in headers.get("Content-Security-Policy", "") and
              headers.get("X-Content-Type-Options") == "nosniff", "the page's security headers: %r" % headers)

        # A page asked too large is cut to the page size; paging gives every row once.
        frm = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 4 * 3600))
        to = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 3600))
        page = line.json("/api/units?from=%s&to=%s&limit=100000" % (frm, to))
        check(len(page["units"]) == 500 and page["limit"] == 500 and page["next"], "a page holds at most 500 runs")
        seen, cursor = [], None
        while True:
            path = "/api/units?from=%s&to=%s&limit=500" % (frm, to) + ("&cursor=" + cursor if cursor else "")
            page = line.json(path)
            seen += [unit["id"] for unit in page["units"]]
            cursor = page["next"]
            if not cursor:
                break
        check(sorted(seen) == list(range(1, 1201)) and seen == sorted(seen, reverse=True),
              "three pages give the 1200 runs once each, newest first")
        serial = line.json("/api/units?serial=SN0007&limit=5")
        check([u["serial"] for u in serial["units"]] == ["SN0007"] * 5 and serial["next"], "a serial's runs, paged")
        for bad in ("limit=x", "from=yesterday", "cursor=zz&from=%s&to=%s" % (frm, to), "from=%s&to=%s" % (to, frm)):
            status, _, _ = line.request("GET", "/api/units?" + bad)
            check(status == 400, "?%s refused with 400, not %d" % (bad, status))
        summary = line.json("/api/summary?from=%s&to=%s" % (frm, to))
        check(summary["line"]["passed"] + summary["line"]["failed"] == 1200 and
              summary["line"]["failed"] == 172 and summary["pareto"][0]["failure"] == 1345,
              "the summary counts every run: %r" % summary["line"])
        check(sum(h["passed"] + h["failed"] for h in summary["hourly"]) == 1200, "the hourly buckets hold every run")
        status, headers, body = line.request("GET", "/api/export.csv?from=%s&to=%s" % (frm, to))
        lines = body.decode().splitlines()
        check(status == 200 and len(lines) == 1201 and lines[0].startswith("time,host,"),
              "the export holds the header and every run (%d lines)" % len(lines))

        # A committed row reaches a stream within a second.
        stream = socket.create_connection(("127.0.0.1", line.port), timeout=5)
        stream.sendall(b"GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n")
        check(b"hello" in read_until(stream, b"event: hello"), "the stream says hello")
        db = sqlite3.connect(record)
        db.execute("INSERT INTO units (run_id, state, time, host, station, operator, program_version, path, serial,"
                   " port, slot, mcu, usb, mcu_version, usb_version, mcu_checksum, usb_checksum, status, failure,"
                   " message, duration_ms, time_utc, finished_utc, rev) SELECT 'live', 'started', '', 'h', 's', '',"
                   " 'v', 'p', X'00ff', 'emu-2', '', 1, 1, '', '', '', '', NULL, 0, '', 0, ?, NULL,"
                   " MAX(rev) + 1 FROM units", (to,))
        committed = time.monotonic()
        db.commit()
        event = read_until(stream, b'"run_id":"live"')
        check(time.monotonic() - committed < 1.0, "the row reached the stream within a second")
        check(b'"status":null' in event, "a started row has no status yet")

        # At most 64 streams: the 65th is refused with 503.
        streams = [stream]
        for _ in range(63):
            s = socket.create_connection(("127.0.0.1", line.port), timeout=5)
            s.sendall(b"GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n")
            check(read_until(s, b"\r\n").startswith(b"HTTP/1.1 200"), "streams up to 64 are taken")
            streams.append(s)
        status, headers, _ = line.request("GET", "/api/events")
        check(status == 503, "the 65th stream refused with 503, not %d" % status)
        status, _, _ = line.request("HEAD", "/api/events")
        check(status == 200, "HEAD of the stream takes no place")
        status, _, _ = line.request("GET", "/api/info")
        check(status == 200, "requests are still answered with 64 streams open")
        for s in streams:
            s.close()
    finally:
        line.stop()

    # A token: refused without it or with a wrong one; taken as a bearer or a cookie.
    token_file = os.path.join(work, "token")
    with open(token_file, "w") as file:
        file.write("s3cret-token-of-the-line\n")
    line = Line(args.line, record, "--token-file", token_file)
    try:
        check(line.request("GET", "/api/info")[0] == 401, "no token: 401")
        check(line.request("GET", "/api/info", {"Authorization": "Bearer wrong-token-of-the-line"})[0] == 401,
              "a wrong token: 401")
        check(line.request("GET", "/", {"Cookie": "orvik_line_token=s3cret"})[0] == 401, "a wrong cookie: 401")
        check(line.request("GET", "/api/info", {"Authorization": "Bearer s3cret-token-of-the-line"})[0] == 200,
              "the bearer token: 200")
        status, headers, _ = line.request("GET", "/?token=s3cret-token-of-the-line")
        cookie = headers.get("Set-Cookie", "")
        check(status == 303 and cookie.startswith("orvik_line_token=") and "HttpOnly" in cookie,
              "?token= sets the cookie: %d %r" % (status, cookie))
        check(line.request("GET", "/api/stations", {"Cookie": cookie.split(";")[0]})[0] == 200, "the cookie: 200")
        check(line.request("GET", "/?token=nope")[0] == 401, "a wrong ?token=: 401")
    finally:
        line.stop()

    # Records that cannot be shown, each with one line.
    jsonl = os.path.join(work, "units.jsonl")
    open(jsonl, "w").close()
    for spec, expected in ((jsonl, "needs a database"), (os.path.join(work, "units.csv"), "needs a database"),
                           ("postgresql://orvik:secret@localhost/orvik", "password in the URI")):
        result = subprocess.run([args.line, "--record", spec], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, timeout=20)
        check(result.returncode == 2 and expected in result.stderr and len(result.stderr.splitlines()) == 1,
              "%s refused in one line: %r" % (spec, result.stderr))
    version1 = os.path.join(work, "v1.db")
    with sqlite3.connect(version1) as db:
        db.execute("CREATE TABLE units (id INTEGER PRIMARY KEY)")
        db.execute("PRAGMA user_version = 1")
    result = subprocess.run([args.line, "--record", version1], stderr=subprocess.PIPE, text=True, timeout=20)
    check(result.returncode == 2 and "upgrades it" in result.stderr, "a version-1 record: %r" % result.stderr)

    # Beyond loopback without a token: said on start.
    process = subprocess.Popen([args.line, "--record", record, "--listen", "0.0.0.0:0"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    process.stdout.readline()
    process.terminate()
    _, err = process.communicate(timeout=10)
    check("anyone on that network can read the record" in err, "the warning for 0.0.0.0: %r" % err)
    with open(record, "rb") as file:
        check(file.read(16) == b"SQLite format 3\0", "the record is untouched")


def read_until(sock, marker, timeout=5.0):
    data = b""
    end = time.monotonic() + timeout
    while marker not in data:
        if time.monotonic() > end:
            raise Failure("timed out waiting for %r in the stream (got %r)" % (marker, data[-300:]))
        sock.settimeout(max(0.05, end - time.monotonic()))
        chunk = sock.recv(65536)
        if not chunk:
            raise Failure("the stream ended before %r" % marker)
        data += chunk
    return data


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=("sqlite", "postgres", "api"))
    parser.add_argument("--cli", required=True)
    parser.add_argument("--line", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--source", default=os.path.dirname(os.path.dirname(HERE)))
    args = parser.parse_args()
    # A folder whose name holds a blank and a dot, as the tests' rules ask.
    work = tempfile.mkdtemp(prefix="orvik line.")
    started = time.monotonic()
    try:
        {"sqlite": case_sqlite, "postgres": case_postgres, "api": case_api}[args.case](args, work)
    except Failure as failure:
        print("FAIL: " + str(failure))
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("PASS (%.1f s)" % (time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
