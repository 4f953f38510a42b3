#!/usr/bin/env python3
"""The HTML report of `veskorin replay --report`, opened in headless Chromium.

Example mode replays examples/ with --report and --format json, loads the
page over the DevTools protocol (on a pipe, no port), and checks that every
chart drew a canvas of non-zero size, that the rule table holds the rules
with the counters of the JSON output, and that the page asked for nothing
but itself. It then takes a screenshot and compares it with
docs/report-example.png for width, height and bytes, and checks that it is
not blank; --update-screenshot writes it there instead. It checks the
charts' legends away from and under the cursor, and the time axis: the
capture's time of day, seconds or ticks, as chosen, a zoom kept. A replay of two
learned addresses shows the list's count rising at each learning packet
and falling at the sweep, and a capture stamped near 1970 offers no time of
day.

    tests/tools_report_browser.py --veskorin build/default/tools/veskorin \\
        --source . --work build/report [--mode large] [--update-screenshot]

Large mode replays a generated capture of 1,000,000 packets from 100,000
addresses and checks the page's size and the time Chromium takes to build it
against the bounds README states.

Exits 77 (skipped) when no Chromium is found or it cannot start.
"""

import argparse
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

SKIP = 77
WIDTH = 1200

LARGE_PACKETS = 1_000_000
LARGE_SOURCES = 100_000
LARGE_SECONDS = 10_000
LARGE_PAGE_BYTES = 2 * 1024 * 1024  # the page's size bound
LARGE_LOAD_SECONDS = 5.0  # from navigation to the page built


class Skip(Exception):
    pass


def find_chromium():
    named = os.environ.get("VESKORIN_CHROMIUM")
    if named:
        return named
    for name in ("chromium", "chromium-browser", "google-chrome", "chrome"):
        found = shutil.which(name)
        if found:
            return found
    raise Skip("no Chromium found on PATH (set VESKORIN_CHROMIUM to its path)")


class Browser:
    """Headless Chromium driven over --remote-debugging-pipe."""

    def __init__(self, executable, profile):
        to_child_r, self.to_child = os.pipe()
        self.from_child, from_child_w = os.pipe()
        # Numbered out of the way, so that moving them to 3 and 4 in the child
        # cannot overwrite one with the other.
        high_r = os.dup2(to_child_r, 20)
        high_w = os.dup2(from_child_w, 21)
        os.close(to_child_r)
        os.close(from_child_w)

        def pipes():
            os.dup2(high_r, 3)
            os.dup2(high_w, 4)

        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--hide-scrollbars", "--remote-debugging-pipe",
                 f"--user-data-dir={profile}", "about:blank"]
        # Chromium's sandbox refuses to run as root; only then is it turned off.
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            flags.insert(0, "--no-sandbox")
        self.process = subprocess.Popen([executable] + flags, preexec_fn=pipes, close_fds=False,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(high_r)
        os.close(high_w)
        self.buffer = b""
        self.next_id = 0
        self.events = []
        self.session = None

    def close(self):
        try:
            self.call("Browser.close", session=False, timeout=5)
        except Exception:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self.to_child)
        os.close(self.from_child)

    def _read_message(self, deadline):
        import select
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("Chromium did not answer in time")
            ready, _, _ = select.select([self.from_child], [], [], left)
            if ready:
                chunk = os.read(self.from_child, 1 << 20)
                if not chunk:
                    raise ConnectionError("Chromium closed its DevTools pipe")
                self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=True, timeout=60):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.to_child, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            answer = self._read_message(deadline)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise RuntimeError(f"{method}: {answer['error']}")
                return answer.get("result", {})
            if "method" in answer:
                self.events.append(answer)

    def open_page(self):
        target = self.call("Target.createTarget", {"url": "about:blank"}, session=False)
        attached = self.call("Target.attachToTarget",
                             {"targetId": target["targetId"], "flatten": True}, session=False)
        self.session = attached["sessionId"]
        for domain in ("Network", "Page", "Runtime"):
            self.call(f"{domain}.enable")
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": WIDTH, "height": 900, "deviceScaleFactor": 1, "mobile": False})

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def load(self, url, timeout):
        """Navigates and waits until the page marks itself built; returns
        the seconds from navigation to that mark, as the page measured them."""
        self.call("Page.navigate", {"url": url})
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            state = self.evaluate("[document.body && document.body.dataset.ready,"
                                  " document.body && document.body.dataset.error,"
                                  " document.body && document.body.dataset.readyMs]")
            if state and state[1]:
                raise AssertionError(f"the page's script failed: {state[1]}")
            if state and state[0] == "true":
                return int(state[2]) / 1000.0
            time.sleep(0.05)
        raise AssertionError(f"the page did not finish building within {timeout} s")

    def requests(self):
        return [e["params"]["request"]["url"] for e in self.events
                if e.get("method") == "Network.requestWillBeSent"]

    def mouse(self, x, y):
        self.call("Input.dispatchMouseEvent", {"type": "mouseMoved", "x": x, "y": y})

    def screenshot(self, path):
        height = self.evaluate("Math.ceil(document.documentElement.scrollHeight)")
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": WIDTH, "height": height, "deviceScaleFactor": 1, "mobile": False})
        shot = self.call("Page.captureScreenshot", {"format": "png"})
        import base64
        with open(path, "wb") as out:
            out.write(base64.b64decode(shot["data"]))


def start_browser(profile):
    browser = Browser(find_chromium(), profile)
    try:
        browser.call("Browser.getVersion", session=False, timeout=30)
    except (TimeoutError, ConnectionError) as error:
        browser.process.kill()
        raise Skip(f"Chromium did not start: {error}")
    browser.open_page()
    return browser


def replay(veskorin, source, args, page, output):
    with open(output, "wb") as out:
        status = subprocess.run([veskorin, "replay"] + args + ["--report", page], cwd=source,
                                stdout=out).returncode
    if status != 0:
        raise AssertionError(f"veskorin replay exited with {status}")


def check_only_itself(browser, url):
    others = [u for u in browser.requests() if u != url and not u.startswith("data:")]
    if others:
        raise AssertionError(f"the page fetched {others}")


CHARTS = """Array.from(document.querySelectorAll('.chart')).map(c => {
  const canvas = c.querySelector('canvas');
  return canvas ? [canvas.width, canvas.height] : null; })"""

RULE_ROWS = """Array.from(document.querySelectorAll('#rules tbody tr')).map(r =>
  [Number(r.cells[0].textContent), r.cells[1].textContent, r.cells[2].textContent,
   Number(r.dataset.packets), Number(r.dataset.bytes)])"""


def check_charts(browser, lists):
    charts = browser.evaluate(CHARTS)
    # One chart per list, one of the records, one of the notification
    # datagrams, one of the verdicts.
    if len(charts) != lists + 3:
        raise AssertionError(f"{len(charts)} charts for {lists} lists: {charts}")
    for size in charts:
        if not size or size[0] <= 0 or size[1] <= 0:
            raise AssertionError(f"a chart drew no canvas: {charts}")


LEGENDS = """Array.from(document.querySelectorAll('.chart')).map(c => {
  const rows = Array.from(c.querySelectorAll('.u-legend .u-series')).filter(r => r.offsetParent);
  return {idle: c.querySelector('.uplot').classList.contains('idle'),
          text: c.querySelector('.u-legend').innerText,
          markers: rows.map(r => getComputedStyle(r.querySelector('.u-marker') || r)
                                   .backgroundColor),
          values: rows.map(r => {
            const v = r.querySelector('.u-value');
            return v && v.offsetParent ? v.textContent : null; })}; })"""


def check_idle_legends(browser):
    """Away from the cursor, a legend holds the series' names with filled
    markers: no time entry, no values, no "--"."""
    browser.mouse(1, 1)
    for legend in browser.evaluate(LEGENDS):
        if not legend["idle"] or "--" in legend["text"] or "time" in legend["text"]:
            raise AssertionError(f"a legend away from the cursor shows {legend}")
        if any(v is not None for v in legend["values"]):
            raise AssertionError(f"a legend away from the cursor shows values: {legend}")
        if any(m in ("", "rgba(0, 0, 0, 0)", "transparent") for m in legend["markers"]):
            raise AssertionError(f"a legend has an empty marker: {legend}")


def hover(browser, chart, fraction):
    """Moves the mouse over `chart` (its index) at `fraction` of its plot's
    width and returns the legend's values: [time, series...]."""
    box = browser.evaluate(f"""(() => {{
      const over = document.querySelectorAll('.chart')[{chart}].querySelector('.u-over');
      over.scrollIntoView({{block: 'center'}});
      const r = over.getBoundingClientRect();
      return [r.left, r.top, r.width, r.height]; }})()""")
    browser.mouse(box[0] + box[2] * fraction, box[1] + box[3] / 2)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        values = browser.evaluate(f"""Array.from(document.querySelectorAll('.chart')[{chart}]
          .querySelectorAll('.u-legend .u-value')).map(v => v.textContent)""")
        if values and values[0]:
            return values
        time.sleep(0.05)
    raise AssertionError(f"chart {chart} shows no values under the cursor")


def drag(browser, chart, start, stop):
    """Drags across `chart` from `start` to `stop`, fractions of its width."""
    box = browser.evaluate(f"""(() => {{
      const r = document.querySelectorAll('.chart')[{chart}].querySelector('.u-over')
        .getBoundingClientRect();
      return [r.left, r.top, r.width, r.height]; }})()""")
    y = box[1] + box[3] / 2
    for kind, at in (("mouseMoved", start), ("mousePressed", start), ("mouseMoved", stop),
                     ("mouseReleased", stop)):
        browser.call("Input.dispatchMouseEvent", {"type": kind, "x": box[0] + box[2] * at, "y": y,
                                                  "button": "left", "clickCount": 1})


def edges(browser, chart):
    """The seconds and tick of the samples at the left and right edges."""
    return [hover(browser, chart, at)[0].split(", ")[:2] for at in (0.002, 0.998)]


def choose_axis(browser, mode):
    browser.evaluate(f"document.querySelector('#time-axis input[value={mode}]').click()")
    return browser.evaluate("Array.from(document.querySelectorAll('.chart'))"
                            ".map(c => c.getAttribute('aria-label'))")


def check_time_axis(browser, day):
    """The capture's time of day by default; seconds and ticks when chosen,
    each chart drawn again; the hover tells all three."""
    labels = browser.evaluate("Array.from(document.querySelectorAll('.chart'))"
                              ".map(c => c.getAttribute('aria-label'))")
    if not all(label.endswith(f"over time of day, UTC, {day}") for label in labels):
        raise AssertionError(f"the charts are not over the capture's time of day: {labels}")
    for mode, axis in (("ticks", "over ticks since the first packet (100 a second)"),
                       ("seconds", "over seconds since the first packet")):
        labels = choose_axis(browser, mode)
        if not all(label.endswith(axis) for label in labels):
            raise AssertionError(f"with {mode} chosen the charts are {labels}")
        shown = hover(browser, 0, 0.5)[0]
        if not re.fullmatch(rf"[0-9.]+ s, tick [0-9]+, {day} [0-9:.]+ UTC", shown):
            raise AssertionError(f"under the cursor the time is {shown!r}")
    # A chart zoomed in on stays zoomed on every axis.
    whole = edges(browser, 2)
    drag(browser, 2, 0.25, 0.6)
    zoomed = edges(browser, 2)
    if zoomed == whole:
        raise AssertionError(f"dragging across a chart did not zoom in: {whole}")
    for mode in ("ticks", "clock"):
        choose_axis(browser, mode)
        if edges(browser, 2) != zoomed:
            raise AssertionError(f"on {mode} the zoomed chart spans {edges(browser, 2)}, not {zoomed}")


def png_facts(path):
    """Width, height and whether the image holds more than a flat colour."""
    with open(path, "rb") as png:
        data = png.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError(f"{path} is not a PNG")
    width, height = struct.unpack(">II", data[16:24])
    idat, at = b"", 8
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        if kind == b"IDAT":
            idat += data[at + 8:at + 8 + length]
        at += 12 + length
    # A blank image, whatever the filters, comes down to a handful of byte
    # values; text and charts give many.
    distinct = len(set(zlib.decompress(idat)))
    return width, height, distinct > 32


def check_screenshot(shot, committed):
    width, height, drawn = png_facts(shot)
    if not drawn:
        raise AssertionError(f"{shot} is blank")
    if not os.path.exists(committed):
        raise AssertionError(f"{committed} is missing; run with --update-screenshot")
    want_width, want_height, _ = png_facts(committed)
    if width != want_width or abs(height - want_height) > want_height * 0.2:
        raise AssertionError(f"{shot} is {width}x{height}, {committed} {want_width}x{want_height}")
    got, want = os.path.getsize(shot), os.path.getsize(committed)
    if not want / 2 <= got <= want * 2:
        raise AssertionError(f"{shot} has {got} bytes, {committed} {want}")


def example(args, browser, work):
    page = os.path.join(work, "report-example.html")
    output = os.path.join(work, "report-example.json")
    replay(args.veskorin, args.source,
           ["examples/rules.txt", "examples/capture.pcap", "--control", "examples/control.txt",
            "--drain", "--format", "json"], page, output)
    with open(output) as lines:
        objects = [json.loads(line) for line in lines]
    url = "file://" + os.path.abspath(page)
    browser.load(url, timeout=30)
    check_only_itself(browser, url)
    check_charts(browser, len([o for o in objects if o["type"] == "list"]))
    rows = browser.evaluate(RULE_ROWS)
    want = [[o["line"], o["chain"], o["rule"], o["packets"], o["bytes"]]
            for o in objects if o["type"] == "rule"]
    if rows != want:
        raise AssertionError(f"the rule table holds {rows}, the JSON output {want}")
    end = [o for o in objects if o["type"] == "end"][0]
    check_time_axis(browser, end["start_utc"][:10])
    # The page as it opens again, for its legends and its picture.
    browser.load(url, timeout=30)
    check_idle_legends(browser)
    committed = os.path.join(args.source, "docs", "report-example.png")
    if args.update_screenshot:
        browser.screenshot(committed)
        print(f"wrote docs/report-example.png")
        return
    shot = os.path.join(work, "report-example.png")
    browser.screenshot(shot)
    check_screenshot(shot, committed)


def write_capture(path, start_ns, offsets_ns):
    """A nanosecond pcap of UDP frames from 10.0.0.i, the i-th at start_ns +
    offsets_ns[i]."""
    with open(path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B23C4D, 2, 4, 0, 0, 65535, 1))
        for i, offset in enumerate(offsets_ns):
            frame, at = udp_frame(i + 1), start_ns + offset
            out.write(struct.pack("<IIII", at // 1_000_000_000, at % 1_000_000_000,
                                  len(frame), len(frame)) + frame)


LEARN_RULES = """*filter
:INPUT ACCEPT [0:0]
-A INPUT -p udp -j VESKORIN --id 1 --dir src --timeout 2
COMMIT
"""


def learning(args, browser, work):
    """Addresses learned at 0 s and 0.5 s, told at 1 s, swept at 10 s and
    told at 11 s: under the cursor the list holds 1, then 2 from 0.5 s, and
    none from 10 s. Stamped at 1970's first seconds, the capture offers
    seconds and ticks but no time of day."""
    rules, capture = os.path.join(work, "learn-rules.txt"), os.path.join(work, "learn.pcap")
    page = os.path.join(work, "report-learn.html")
    with open(rules, "w") as out:
        out.write(LEARN_RULES)
    write_capture(capture, 1_000_000_000, [0, 500_000_000])
    replay(args.veskorin, args.source, [rules, capture, "--drain"], page, os.devnull)
    browser.load("file://" + os.path.abspath(page), timeout=30)
    modes = browser.evaluate("Array.from(document.querySelectorAll('#time-axis input'))"
                             ".map(i => [i.value, i.checked])")
    if modes != [["seconds", True], ["ticks", False]]:
        raise AssertionError(f"a capture of 1970 offers the time axes {modes}")
    # The list's chart spans 0 to 11 s: the cursor goes to the sample
    # nearest to it.
    for seconds, want in ((0.0, ("0.00 s, tick 0", "1")), (0.5, ("0.50 s, tick 50", "2")),
                          (9.0, ("10.00 s, tick 1000", "0")), (10.9, ("11.00 s, tick 1100", "0"))):
        shown = hover(browser, 0, seconds / 11)
        if shown[0] != want[0] or shown[1] != want[1]:
            raise AssertionError(f"at {seconds} s the list's legend shows {shown}, not {want}")


def udp_frame(source):
    """Ethernet, IPv4 and UDP headers with 8 bytes of payload, from 10.x.y.z."""
    total = 20 + 8 + 8
    header = struct.pack(">BBHHHBBH4s4s", 0x45, 0, total, 0, 0x4000, 64, 17, 0,
                         struct.pack(">I", 0x0A000000 + source), bytes([10, 255, 255, 254]))
    words = struct.unpack(">10H", header)
    checksum = sum(words)
    checksum = (checksum & 0xFFFF) + (checksum >> 16)
    checksum = ~((checksum & 0xFFFF) + (checksum >> 16)) & 0xFFFF
    header = header[:10] + struct.pack(">H", checksum) + header[12:]
    return (b"\x02\0\0\0\0\x02\x02\0\0\0\0\x01\x08\x00" + header +
            struct.pack(">HHHH", 40000, 53, 16, 0) + b"\0" * 8)


def write_large_capture(path):
    """Each of LARGE_SOURCES addresses sends its share of the packets in one
    burst, one address after another, over LARGE_SECONDS."""
    per_source = LARGE_PACKETS // LARGE_SOURCES
    step_ns = LARGE_SECONDS * 1_000_000_000 // LARGE_PACKETS
    start_ns = 1_700_000_000 * 1_000_000_000
    with open(path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B23C4D, 2, 4, 0, 0, 65535, 1))  # nanosecond pcap
        chunk = []
        for i in range(LARGE_PACKETS):
            frame = udp_frame(i // per_source)
            at = start_ns + i * step_ns
            chunk.append(struct.pack("<IIII", at // 1_000_000_000, at % 1_000_000_000,
                                     len(frame), len(frame)) + frame)
            if len(chunk) == 10000:
                out.write(b"".join(chunk))
                chunk = []
        out.write(b"".join(chunk))


LARGE_RULES = """*filter
:INPUT ACCEPT [0:0]
:FORWARD ACCEPT [0:0]
:OUTPUT ACCEPT [0:0]
-A INPUT -p udp -j VESKORIN --id 1 --dir src --timeout 3600
-A INPUT -m veskorin --src-id 1 -j DROP
COMMIT
"""


def large(args, browser, work):
    capture = os.path.join(work, "large.pcap")
    rules = os.path.join(work, "large-rules.txt")
    page = os.path.join(work, "report-large.html")
    with open(rules, "w") as out:
        out.write(LARGE_RULES)
    write_large_capture(capture)
    started = time.monotonic()
    replay(args.veskorin, args.source, [rules, capture, "--format", "json"], page,
           os.path.join(work, "report-large.json"))
    replayed = time.monotonic() - started
    size = os.path.getsize(page)
    url = "file://" + os.path.abspath(page)
    load = browser.load(url, timeout=120)
    check_only_itself(browser, url)
    check_charts(browser, 1)
    print(f"large replay: {LARGE_PACKETS} packets from {LARGE_SOURCES} addresses replayed in "
          f"{replayed:.1f} s; page {size} bytes, built in Chromium {load:.2f} s after navigation")
    if size > LARGE_PAGE_BYTES:
        raise AssertionError(f"the page has {size} bytes, more than {LARGE_PAGE_BYTES}")
    if load > LARGE_LOAD_SECONDS:
        raise AssertionError(f"the page took {load:.2f} s to build, more than {LARGE_LOAD_SECONDS}")
    os.remove(capture)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--veskorin", required=True)
    parser.add_argument("--source", required=True, help="the source tree")
    parser.add_argument("--work", required=True, help="a folder for the pages")
    parser.add_argument("--mode", choices=["example", "large"], default="example")
    parser.add_argument("--update-screenshot", action="store_true")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    with tempfile.TemporaryDirectory() as profile:
        try:
            browser = start_browser(profile)
        except Skip as reason:
            print(f"skipped: {reason}")
            return SKIP
        try:
            if args.mode == "large":
                large(args, browser, args.work)
            else:
                example(args, browser, args.work)
                learning(args, browser, args.work)
        finally:
            browser.close()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except AssertionError as failure:
        print(f"FAILED: {failure}")
        sys.exit(1)
