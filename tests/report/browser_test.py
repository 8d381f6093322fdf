"""Reports of govern calls, rendered by a real browser.

Each case runs the context-governor command (govern --report, or report on a
saved result), then headless Chromium loads the page twice: once inside a
measuring page that reads the laid-out drawing and the parsed document, and
once to a PNG. Every request Chromium sends goes to a recording proxy on
127.0.0.1.

  browser_test.py --cli PATH --data DIR --out DIR --case NAME [--docs PNG]

Exit status 0: passed; 77: skipped (no chromium, outside CI); 1: failed.
"""
import argparse
import html
import html.parser
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
CATEGORIES = ["SYSTEM", "INPUT", "HISTORY", "MEMORY", "TOOL"]

# ---- Cases -----------------------------------------------------------------


def segment(identity, category, retention, sequence, count, content_id=None):
    return {"identity": identity, "category": category, "retention": retention,
            "sequence": sequence, "tokens": list(range(1, count + 1)),
            "content_id": sequence + 100 if content_id is None else content_id}


def policy(overflow, window=16, reserve=4, kv=12, caps=None, transform_id=""):
    out = {"window": window, "output_reserve": reserve, "kv_budget": kv,
           "overflow_policy": overflow, "loss_budget": 100000}
    if caps:
        out["category_caps"] = caps
    if transform_id:
        out.update(transform_id=transform_id, model_id="model-7", prompt_id="prompt-3")
    return out


def three(overflow, old_retention, **kwargs):
    return {"policy": policy(overflow, **kwargs), "segments": [
        segment("system", "SYSTEM", "REQUIRED", 0, 3),
        segment("old", "HISTORY", old_retention, 1, 8),
        segment("input", "INPUT", "REQUIRED", 2, 4)]}


HOSTILE = [
    "<script>window.__pwned = 1</script>",
    "<img src=x onerror=\"window.__pwned = 2\">",
    "\"><svg onload=\"window.__pwned = 3\"></svg>",
    "bell\x07escape\x1b[31mred\\back",
    "\u202egnp.exe",
    "</td></tr></tbody></table><iframe src=\"https://example.com/\"></iframe>",
    "long-" + "x" * 5000,
]


def hostile_request():
    segments = [segment("system", "SYSTEM", "REQUIRED", 0, 3)]
    for i, identity in enumerate(HOSTILE):
        segments.append(segment(identity, "TOOL", "EVICTABLE", i + 1, 2))
    p = policy("REJECT", window=100, reserve=4, kv=0)
    p.update(transform_id="</style><script>window.__pwned = 4</script>",
             model_id="<link rel=stylesheet href=https://example.com/x.css>",
             prompt_id="@import url(https://example.com/y.css);")
    return {"policy": p, "segments": segments}


def large_request(count=10000, kept=8000):
    # `count` history segments of 3 tokens in a window that holds `kept` of
    # them: the oldest are evicted.
    segments = [segment("system", "SYSTEM", "REQUIRED", 0, 3)]
    for i in range(count):
        segments.append(segment("turn-%06d" % i, "HISTORY", "EVICTABLE", i + 1, 3))
    segments.append(segment("input", "INPUT", "REQUIRED", count + 1, 4))
    return {"policy": policy("TRUNCATE", window=3 * kept + 7 + 100, reserve=100, kv=0),
            "segments": segments}


# A table of more rows than twice this lists only the first and the last
# this many (the report's default).
ROWS_AT_EACH_END = 500


def truncate_request():
    # Overflow 5: "tool-a" (2 tokens) is evicted, "old" loses 3, "blank" had
    # no tokens and goes when fitting ends. The HISTORY cap is drawn.
    return {"policy": policy("TRUNCATE", caps=[0, 0, 6, 0, 0]), "segments": [
        segment("system", "SYSTEM", "REQUIRED", 0, 3),
        segment("tool-a", "TOOL", "EVICTABLE", 1, 2),
        segment("old", "HISTORY", "EVICTABLE", 2, 8),
        segment("input", "INPUT", "REQUIRED", 3, 4),
        segment("blank", "MEMORY", "EVICTABLE", 9, 0)]}


TAIL = ["--transform-command", "python3", "{data}/transform.py", "tail"]

# name: (request, govern arguments or a saved result, expected)
CASES = {
    "fits": dict(request=three("REJECT", "EVICTABLE", window=64, kv=0),
                 fates=["kept", "kept", "kept"], outcome="context"),
    "reject": dict(request=three("REJECT", "EVICTABLE"), fates=["not-governed"] * 3,
                   outcome="errors", messages=["context budget exceeded by 3 tokens"],
                   exceeded={"prompt capacity": 3, "KV budget": 3}),
    "truncate": dict(request=truncate_request(),
                     fates=["kept", "evicted", "truncated", "kept", "dropped-empty"],
                     fate_texts={2: "truncated by 3"}, outcome="context",
                     exceeded={"prompt capacity": 5, "KV budget": 5, "HISTORY cap": 2},
                     caps=["HISTORY"], screenshot=True),
    "truncate-protected": dict(request=three("TRUNCATE", "PROTECTED"),
                               fates=["not-governed"] * 3, outcome="errors",
                               messages=["context cannot fit without dropping required or "
                                         "protected information"],
                               exceeded={"prompt capacity": 3, "KV budget": 3}),
    "summarise": dict(request=three("SUMMARISE", "SUMMARISABLE", transform_id="summary-engine"),
                      args=TAIL, fates=["kept", "summarised", "kept"], outcome="context",
                      replayed={1: "false"}, exceeded={"prompt capacity": 3, "KV budget": 3}),
    "externalize": dict(request=three("EXTERNALIZE", "EVICTABLE", transform_id="archive"),
                        args=TAIL, fates=["kept", "externalised", "kept"], outcome="context",
                        replayed={1: "false"}, exceeded={"prompt capacity": 3, "KV budget": 3}),
    "summarise-replayed": dict(request_file="summarise.request.json",
                               result_file="summarise.replayed.json",
                               fates=["kept", "summarised", "kept"], outcome="context",
                               replayed={1: "true"},
                               exceeded={"prompt capacity": 3, "KV budget": 3}),
    "transform-failed": dict(request=three("SUMMARISE", "SUMMARISABLE",
                                           transform_id="summary-engine"),
                             args=["--transform-command", "python3", "{data}/transform.py",
                                   "error"],
                             fates=["not-governed"] * 3, outcome="errors",
                             messages=["context transform failed: model overloaded"],
                             exceeded={"prompt capacity": 3, "KV budget": 3}),
    "hostile": dict(request=hostile_request(), fates=["kept"] * (len(HOSTILE) + 1),
                    outcome="context"),
    # A chat fit: a tool call and its answer dropped whole, an older message
    # shortened with its marker (report_fit_sample builds the report).
    "fit-dropped-tool": dict(fit=[], fates=["kept", "dropped", "dropped", "shortened", "kept"],
                             fate_texts={3: 'shortened: "[12 tokens cut] "'}, outcome="context",
                             exceeded={"prompt capacity": 25}, screenshot=False),
    "fit-failed": dict(fit=["--failed"], fates=["dropped"] * 5, outcome="errors",
                       messages=["context budget exceeded by 25 tokens"],
                       exceeded={"prompt capacity": 25}),
    # Past 1,000 rows the table lists the first and the last 500, and gives
    # the fates of the rest in ranges.
    "large": dict(request=large_request(),
                  fates=["kept"] + ["evicted"] * 2000 + ["kept"] * 8000 + ["kept"],
                  outcome="context", exceeded={"prompt capacity": 6000}, timeout=420),
    "huge": dict(request=large_request(100000, 80000),
                 fates=["kept"] + ["evicted"] * 20000 + ["kept"] * 80000 + ["kept"],
                 outcome="context", exceeded={"prompt capacity": 60000}, timeout=420),
}

# ---- What a reader sees ------------------------------------------------------


def visible(text):
    """The report's documented form of a text: controls, DEL, backslash as
    \\xNN; bidirectional controls and separators as \\u{XXXX}."""
    out = []
    for ch in text:
        c = ord(ch)
        if ch == "\\" or c < 0x20 or c == 0x7F:
            out.append("\\x%02X" % c)
        elif (0x80 <= c <= 0x9F or c in (0x200E, 0x200F, 0x2028, 0x2029, 0xFEFF)
              or 0x202A <= c <= 0x202E or 0x2066 <= c <= 0x2069):
            out.append("\\u{%X}" % c)
        else:
            out.append(ch)
    return "".join(out)


# ---- A parsed document -------------------------------------------------------


class Node:
    def __init__(self, tag, attrs, parent):
        self.tag, self.attrs, self.parent, self.children = tag, dict(attrs), parent, []

    def text(self):
        return "".join(c if isinstance(c, str) else c.text() for c in self.children)

    def walk(self):
        yield self
        for c in self.children:
            if isinstance(c, Node):
                yield from c.walk()

    def find_all(self, predicate):
        return [n for n in self.walk() if predicate(n)]


VOID = {"meta", "br", "link", "img", "input", "hr", "col", "area", "base", "source", "wbr",
        "embed", "param", "track"}


class TreeBuilder(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.root = Node("#document", [], None)
        self.current = self.root

    def handle_starttag(self, tag, attrs):
        node = Node(tag, attrs, self.current)
        self.current.children.append(node)
        if tag not in VOID:
            self.current = node

    def handle_startendtag(self, tag, attrs):
        self.current.children.append(Node(tag, attrs, self.current))

    def handle_endtag(self, tag):
        node = self.current
        while node is not None and node.tag != tag:
            node = node.parent
        if node is not None and node.parent is not None:
            self.current = node.parent

    def handle_data(self, data):
        self.current.children.append(data)


def parse(text):
    builder = TreeBuilder()
    builder.feed(text)
    builder.close()
    return builder.root


# ---- Chromium ----------------------------------------------------------------

# Requests Chromium sends for itself whatever page it shows (component
# updates, network time, account sign-in); any other request fails the test.
BROWSER_OWN = ("CONNECT update.googleapis.com:443 ", "POST http://update.googleapis.com/service/",
               "GET http://clients2.google.com/time/", "CONNECT accounts.google.com:443 ",
               "CONNECT clients2.google.com:443 ", "CONNECT optimizationguide-pa.googleapis.com:443 ",
               "CONNECT content-autofill.googleapis.com:443 ")


class RecordingProxy:
    """Accepts every connection on 127.0.0.1 and keeps its request line."""

    def __init__(self):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(16)
        self.port = self.socket.getsockname()[1]
        self.requests = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                connection, _ = self.socket.accept()
            except OSError:
                return
            with connection:
                connection.settimeout(2)
                try:
                    data = connection.recv(4096)
                except OSError:
                    data = b"(nothing)"
                # Chromium may open a connection ahead of need and close it
                # unused: no request was sent on it.
                if not data:
                    continue
                self.requests.append(data.split(b"\r\n", 1)[0].decode("latin-1"))

    def close(self):
        self.socket.close()

    def page_requests(self):
        return [r for r in self.requests if not r.startswith(BROWSER_OWN + (PROBE,))]


# The measuring page's own request, which shows that requests do reach the
# proxy; the report itself must send none.
PROBE = "GET http://report-test-probe.invalid/probe.png "

HARNESS = """<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>
<pre id="out">not measured</pre>
<img src="http://report-test-probe.invalid/probe.png" alt="">
<iframe id="report" src="%s" style="width:1100px;height:900px"></iframe>
<script>
document.getElementById('report').addEventListener('load', () => {
  const frame = document.getElementById('report');
  const d = frame.contentDocument;
  const svg = d.getElementById('window-drawing');
  const box = svg.getBoundingClientRect();
  const scale = box.width / svg.viewBox.baseVal.width;
  const bars = [...d.querySelectorAll('rect[data-bar]')].map(r => ({
    bar: r.dataset.bar, category: r.dataset.category || '', tokens: r.dataset.tokens,
    width: r.getBoundingClientRect().width, left: r.getBoundingClientRect().left - box.left}));
  document.getElementById('out').textContent = JSON.stringify({
    scale, bars, pwned: frame.contentWindow.__pwned === undefined ? null : frame.contentWindow.__pwned,
    scripts: d.scripts.length, dom: d.documentElement.outerHTML});
});
</script></body></html>
"""


def chromium_flags(profile, proxy):
    return ["--headless", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + profile,
            "--proxy-server=http://127.0.0.1:%d" % proxy.port, "--proxy-bypass-list=<-loopback>",
            "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
            "--no-first-run", "--disable-background-networking", "--disable-component-update",
            "--disable-sync", "--disable-default-apps", "--disable-extensions", "--no-pings",
            "--disable-domain-reliability", "--disable-client-side-phishing-detection",
            "--disable-breakpad", "--password-store=basic", "--use-mock-keychain",
            "--disable-features=Translate,MediaRouter,OptimizationHints,NetworkTimeServiceQuerying",
            "--hide-scrollbars", "--force-device-scale-factor=1"]


def run_chromium(browser, flags, target, timeout):
    process = subprocess.run([browser] + flags + [target], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=timeout)
    if process.returncode != 0:
        raise AssertionError("chromium exited with %d: %s" % (
            process.returncode, process.stderr.decode(errors="replace")[-2000:]))
    return process.stdout.decode("utf-8")


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError(path + " is not a PNG")
    return struct.unpack(">II", head[16:24])


# ---- Checks ------------------------------------------------------------------


class Failures:
    def __init__(self):
        self.items = []

    def check(self, ok, what):
        if not ok:
            self.items.append(what)

    def equal(self, got, want, what):
        self.check(got == want, "%s: got %r, want %r" % (what, got, want))


def accounting_of(segments):
    by = [0] * 5
    for s in segments:
        by[CATEGORIES.index(s["category"])] += len(s["tokens"])
    return by


FIT_POLICY = {"window": 48, "output_reserve": 4 + 4, "kv_budget": 0}
FIT_MESSAGES = [("system", "You answer in one line."),
                ("assistant", '<tool_calls: lookup("weather")>'),
                ("tool", '{"temperature": 21, "sky": "<b>clear</b>"}'),
                ("user", "Before that, here is a long story about the sea " + "~" * 200),
                ("user", "And now: what is the weather?")]


def check_fit_rows(case, dom, f):
    rows = dom.find_all(lambda n: n.tag == "tr" and "data-fate" in n.attrs)
    f.equal([r.attrs["data-fate"] for r in rows], case["fates"], "fates")
    for i, (row, (role, text)) in enumerate(zip(rows, FIT_MESSAGES)):
        cells = [n for n in row.walk() if n.attrs.get("class") in ("id role", "text")]
        f.equal(cells[0].text(), role, "row %d role" % i)
        f.equal(cells[1].attrs.get("title", cells[1].text()), text, "row %d text" % i)
        fate = [n for n in row.walk() if n.attrs.get("class") == "fate"][0].text()
        want = case.get("fate_texts", {}).get(i)
        if case["outcome"] == "errors":
            want = "not governed"
        if want is not None:
            f.equal(fate, want, "row %d fate" % i)


def check_report(case, request, result, policy_hash, measured, f):
    dom = parse(measured["dom"])
    p = request["policy"]

    # Nothing ran, and nothing could fetch.
    f.equal(measured["pwned"], None, "a script from the call ran")
    f.equal(measured["scripts"], 0, "script elements")
    url_attributes = {"src", "href", "xlink:href", "srcset", "action", "formaction", "data",
                      "poster", "background", "ping", "manifest"}
    for node in dom.walk():
        f.check(node.tag not in ("script", "iframe", "img", "link", "object", "embed", "image",
                                 "use", "foreignobject", "audio", "video", "base", "form"),
                "element <%s> in the report" % node.tag)
        for name in node.attrs:
            f.check(name not in url_attributes, "attribute %s on <%s>" % (name, node.tag))
            f.check(not name.startswith("on"), "handler %s on <%s>" % (name, node.tag))
        if node.tag == "meta" and node.attrs.get("http-equiv", "").lower() == "refresh":
            f.check(False, "meta refresh")
        style = node.attrs.get("style", "") + (node.text() if node.tag == "style" else "")
        f.check("url(" not in style and "@import" not in style, "a URL in a style")
    csp = [n for n in dom.walk() if n.tag == "meta"
           and n.attrs.get("http-equiv", "").lower() == "content-security-policy"]
    f.check(csp and "default-src 'none'" in csp[0].attrs.get("content", ""),
            "the page forbids fetching")

    # The outcome.
    outcome = dom.find_all(lambda n: n.attrs.get("id") == "outcome")
    f.equal(len(outcome), 1, "outcome elements")
    if outcome:
        f.equal(outcome[0].attrs.get("data-outcome"), case["outcome"], "outcome")
        messages = [n.text() for n in outcome[0].walk() if n.attrs.get("class") == "message"]
        f.equal(messages, case.get("messages", []), "messages shown")
    if "errors" in result:
        f.equal(result["errors"], case["messages"], "the command's messages")

    # The policy hash.
    shown_hash = dom.find_all(lambda n: n.attrs.get("id") == "policy-hash")
    f.equal([n.text() for n in shown_hash], [policy_hash], "policy hash shown")

    # Exceeded budgets.
    exceeded = {n.attrs["data-budget"]: int(n.attrs["data-exceeded"])
                for n in dom.walk() if "data-exceeded" in n.attrs}
    f.equal(exceeded, case.get("exceeded", {}), "budgets exceeded before fitting")

    if "fit" in case:
        check_fit_rows(case, dom, f)
        check_window(case, p, [12, 8, 20, 0, 25],
                     [12, 8, 10, 0, 0] if case["outcome"] == "context" else None, measured, dom, f)
        return

    # One row per segment, in the caller's order, with its fate; past twice
    # ROWS_AT_EACH_END, those at each end only, and the rest in ranges.
    rows = dom.find_all(lambda n: n.tag == "tr" and "data-fate" in n.attrs)
    n = len(request["segments"])
    listed = list(range(n))
    if n > 2 * ROWS_AT_EACH_END:
        listed = list(range(ROWS_AT_EACH_END)) + list(range(n - ROWS_AT_EACH_END, n))
    indices = [int([c for c in r.children if isinstance(c, Node) and c.tag == "td"][0].text())
               for r in rows]
    f.equal(indices, listed, "rows listed")
    f.equal([r.attrs["data-fate"] for r in rows], [case["fates"][i] for i in indices], "fates")
    check_elided_rows(case, dom, n, f)
    # The totals count every segment, listed or not.
    if case["outcome"] == "context":
        totals = {li.attrs["data-fate"]: int(li.text().split(": ")[1])
                  for li in dom.find_all(lambda n: n.tag == "li" and "data-fate" in n.attrs)}
        f.equal(totals, {fate: case["fates"].count(fate) for fate in set(case["fates"])},
                "fate totals")
    context = result.get("context")
    kept = {s["identity"]: len(s["tokens"]) for s in context["segments"]} if context else {}
    transforms = {t["parent"]: t for t in context["transforms"]} if context else {}
    largest = max([len(s["tokens"]) for s in request["segments"]] + [0])
    for i, row in zip(indices, rows):
        s = request["segments"][i]
        before = len(s["tokens"])
        f.equal(row.attrs["data-before"], str(before), "row %d tokens before" % i)
        identity = [n for n in row.walk() if n.attrs.get("class") == "id"][0]
        full = identity.attrs.get("title", identity.text())
        f.equal(full, visible(s["identity"]), "row %d identity" % i)
        if "title" in identity.attrs:
            f.check(len(identity.text()) <= 40 and identity.text().endswith("\u2026"),
                    "row %d identity shortened" % i)
        if context:
            after = kept.get(s["identity"], 0)
            if s["identity"] in transforms:
                after = len(transforms[s["identity"]]["output_tokens"])
            f.equal(row.attrs.get("data-after"), str(after), "row %d tokens after" % i)
        fate = [n for n in row.walk() if n.attrs.get("class") == "fate"][0].text()
        if i in case.get("fate_texts", {}):
            f.equal(fate, case["fate_texts"][i], "row %d fate" % i)
        if i in case.get("replayed", {}):
            marks = [n.attrs["data-replayed"] for n in row.walk() if "data-replayed" in n.attrs]
            f.equal(marks, [case["replayed"][i]], "row %d replayed" % i)
            t = transforms[s["identity"]]
            f.check(t["operation_identity"] in row.text(), "row %d operation identity" % i)
            f.check("loss " + t["loss"] in row.text(), "row %d loss" % i)
        if i < 50:  # the row's own bar: before and after against the largest segment
            was = [n for n in row.walk() if n.attrs.get("class") == "was"][0]
            want = before * 100.0 / largest if largest else 0.0
            got = float(was.attrs["style"].split("width:")[1].rstrip("%"))
            f.check(abs(got - want) < 0.01, "row %d bar %.3f%%, want %.3f%%" % (i, got, want))

    by_before = accounting_of(request["segments"])
    by_after = [int(x) for x in context["accounting"]["by_category"]] if context else None
    check_window(case, p, by_before, by_after, measured, dom, f)


def check_elided_rows(case, dom, n, f):
    """The rows a long table leaves out: said above the table and in it,
    and their fates given in ranges that cover them in order."""
    note = dom.find_all(lambda e: e.attrs.get("id") == "rows-listed")
    section = dom.find_all(lambda e: e.attrs.get("id") == "elided")
    if n <= 2 * ROWS_AT_EACH_END:
        f.equal((len(note), len(section)), (0, 0), "rows said to be left out of a short table")
        return
    first, last = ROWS_AT_EACH_END, n - ROWS_AT_EACH_END - 1
    f.check(len(note) == 1 and ("rows %d to %d, are not listed one by one" % (first, last))
            in note[0].text(), "the note above the table")
    marker = dom.find_all(lambda e: e.attrs.get("id") == "elided-row")
    f.check(len(marker) == 1 and ("rows %d to %d (%d segments) not listed" % (
        first, last, last - first + 1)) in marker[0].text(), "the row standing for those left out")
    if len(section) != 1:
        f.check(False, "the section of the rows left out")
        return
    f.equal((section[0].attrs.get("data-from"), section[0].attrs.get("data-to")),
            (str(first), str(last)), "the rows left out")
    ranges = section[0].find_all(lambda e: e.tag == "tr" and "data-range-fate" in e.attrs)
    covered = []
    for r in ranges:
        covered += [r.attrs["data-range-fate"]] * (int(r.attrs["data-to"]) -
                                                   int(r.attrs["data-from"]) + 1)
    f.check(not section[0].find_all(lambda e: e.attrs.get("id") == "ranges-not-listed"),
            "ranges left out too")
    f.equal(covered, case["fates"][first:last + 1], "the fates of the rows left out")
    counts = {li.attrs["data-elided-fate"]: int(li.attrs["data-count"])
              for li in section[0].find_all(lambda e: "data-elided-fate" in e.attrs)}
    left_out = case["fates"][first:last + 1]
    f.equal(counts, {fate: left_out.count(fate) for fate in set(left_out)},
            "counts of the rows left out")


def check_window(case, p, by_before, by_after, measured, dom, f):
    """The window drawn to scale: every bar's laid-out width against its tokens."""
    axis = max(p["window"], sum(by_before), p.get("kv_budget", 0), sum(by_after or [0]), 1)
    plot = measured["scale"] * 840  # the drawing's plot is 840 of its 960 units wide
    drawn = {}
    for bar in measured["bars"]:
        want = int(bar["tokens"]) * plot / axis
        f.check(abs(bar["width"] - want) < 0.75,
                "%s %s bar is %.2f px wide, want %.2f" % (bar["bar"], bar["category"],
                                                          bar["width"], want))
        drawn[(bar["bar"], bar["category"])] = int(bar["tokens"])
    for which, by in (("before", by_before), ("after", by_after)):
        if by is None:
            continue
        for c, count in enumerate(by):
            f.equal(drawn.get((which, CATEGORIES[c]), 0), count, "%s %s tokens" % (which,
                                                                              CATEGORIES[c]))
    if by_after is None:
        f.check(not any(k[0] == "after" and k[1] in CATEGORIES for k in drawn),
                "a failed call draws no context")
    reserve = p.get("output_reserve", 0)
    f.equal(drawn.get(("before", "OUTPUT_RESERVE"), 0), reserve, "output reserve drawn")
    overflow = max(case.get("exceeded", {}).values(), default=0)
    f.equal(drawn.get(("overflow", ""), 0), overflow, "overflow drawn")
    caps = [n.attrs["data-cap"] for n in dom.walk() if n.tag == "g" and "data-cap" in n.attrs
            and n.attrs.get("data-bar") == "before"]
    f.equal(caps, case.get("caps", []), "category caps marked")
    marks = {n.attrs["data-mark"]: int(n.attrs["data-tokens"]) for n in dom.walk()
             if "data-mark" in n.attrs}
    want_marks = {"prompt-capacity": p["window"] - reserve, "window": p["window"]}
    if p.get("kv_budget"):
        want_marks["kv-budget"] = p["kv_budget"]
    f.equal(marks, want_marks, "budget marks")


def run_command(args, case, command, request_path, result_path):
    """Runs the command that writes the page; returns the request, the result
    and the policy's hash, or Nones after printing why."""
    with open(request_path) as f:
        request = json.load(f)
    run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                         cwd=args.out)
    want_status = 0 if case["outcome"] == "context" or "request_file" in case else 1
    if run.returncode != want_status:
        print("command %s exited with %d: %s" % (command, run.returncode, run.stderr.decode()))
        return None, None, None
    if "request_file" in case:
        with open(result_path) as f:
            result = json.load(f)
    else:
        result = json.loads(run.stdout)
        with open(result_path, "wb") as f:
            f.write(run.stdout)
    hashed = subprocess.run([args.cli, "hash-policy", "-"],
                            input=json.dumps(request["policy"]).encode(),
                            stdout=subprocess.PIPE, check=True)
    return request, result, json.loads(hashed.stdout)["policy_hash"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--fit-sample", required=True)
    parser.add_argument("--case", required=True, choices=sorted(CASES))
    parser.add_argument("--docs", help="where the reports page's screenshot is refreshed, with "
                        "CONTEXT_GOVERNOR_UPDATE_SCREENSHOT=1")
    args = parser.parse_args()
    case = CASES[args.case]

    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if browser is None:
        if os.environ.get("CI") == "true":
            print("chromium is required in CI (Debian package chromium)")
            return 1
        print("chromium is not installed; skipped")
        return SKIP

    os.makedirs(args.out, exist_ok=True)
    base = os.path.join(args.out, args.case)
    page = base + ".html"
    if "fit" in case:
        sample = subprocess.run([args.fit_sample, page] + case["fit"], stdout=subprocess.PIPE,
                                check=True, timeout=60)
        request = {"policy": FIT_POLICY}
        result = {"errors": case["messages"]} if case["outcome"] == "errors" else {}
        policy_hash = sample.stdout.decode().strip()
    elif "request_file" in case:
        request_path = os.path.join(args.data, case["request_file"])
        result_path = os.path.join(args.data, case["result_file"])
        command = [args.cli, "report", request_path, result_path, "-o", page]
    else:
        request_path = base + ".request.json"
        with open(request_path, "w") as f:
            json.dump(case["request"], f)
        result_path = base + ".result.json"
        extra = [a.format(data=args.data) for a in case.get("args", [])]
        # --transform-command takes every word after it, so it comes last. The
        # request is named as a user would, from its own folder.
        command = [args.cli, "govern", os.path.basename(request_path), "--report", page] + extra
    if "fit" not in case:
        request, result, policy_hash = run_command(args, case, command, request_path, result_path)
        if request is None:
            return 1

    harness = base + ".measure.html"
    with open(harness, "w") as f:
        f.write(HARNESS % html.escape(os.path.basename(page)))
    proxy = RecordingProxy()
    timeout = case.get("timeout", 90)
    failures = Failures()
    try:
        with tempfile.TemporaryDirectory() as profile:
            flags = chromium_flags(profile, proxy)
            started = time.monotonic()
            dumped = run_chromium(browser, flags + ["--allow-file-access-from-files",
                                                    "--virtual-time-budget=30000", "--dump-dom"],
                                  "file://" + os.path.abspath(harness), timeout)
            print("rendered and measured in %.1f s" % (time.monotonic() - started))
            screenshot = base + ".png"
            if case.get("timeout") is None:
                # Virtual time lets the whole page paint before the picture.
                run_chromium(browser, flags + ["--window-size=1100,900",
                                               "--virtual-time-budget=5000",
                                               "--screenshot=" + screenshot],
                             "file://" + os.path.abspath(page), timeout)
                failures.equal(png_size(screenshot), (1100, 900), "screenshot size")
            if case.get("screenshot"):
                # Printable: the browser's own print path makes pages of it.
                pdf = base + ".pdf"
                run_chromium(browser, flags + ["--no-pdf-header-footer", "--virtual-time-budget=5000",
                                               "--print-to-pdf=" + pdf],
                             "file://" + os.path.abspath(page), timeout)
                with open(pdf, "rb") as f:
                    printed = f.read()
                failures.check(printed.startswith(b"%PDF-") and (b"/Type /Page" in printed
                                                                  or b"/Type/Page" in printed),
                               "the report does not print")
    finally:
        proxy.close()
    out = parse(dumped).find_all(lambda n: n.attrs.get("id") == "out")
    measured_text = out[0].text() if out else ""
    try:
        measured = json.loads(measured_text)
    except ValueError:
        print("the measuring page did not measure: %r" % measured_text[:200])
        return 1
    check_report(case, request, result, policy_hash, measured, failures)
    failures.check(any(r.startswith(PROBE) for r in proxy.requests),
                   "the proxy saw no request, not even the measuring page's own")
    failures.equal(proxy.page_requests(), [], "requests sent")

    # The reports page's picture (docs/reports.md) is this test's own
    # screenshot, refreshed on demand.
    if (args.docs and case.get("screenshot") and not failures.items
            and os.environ.get("CONTEXT_GOVERNOR_UPDATE_SCREENSHOT") == "1"):
        shutil.copyfile(base + ".png", args.docs)
    for item in failures.items[:40]:
        print("FAIL:", item)
    if failures.items:
        print("%d failures; the page is %s" % (len(failures.items), page))
        return 1
    print("passed: %s" % page)
    return 0


if __name__ == "__main__":
    sys.exit(main())
