#!/usr/bin/python3
"""Turns a results file of bench/run.sh into SVG plots and a table of the
scaling ratios.

    bench/plot.py RESULTS [OUTDIR] [--doc docs/performance.md]

Writes OUTDIR/*.svg (default docs/plots) and OUTDIR/ratios.md; with --doc it
also replaces the part of that document between the lines
"<!-- ratios:begin -->" and "<!-- ratios:end -->" with the ratios table.
Every figure is the median over the rounds of the file, as in
`vzbench summary`. Needs Debian's python3-matplotlib, which bench/run.sh
installs with what the reference programs need.
"""
import os
import re
import statistics
import sys
from collections import defaultdict


def ensure_matplotlib():
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        # Debian's package serves Debian's interpreter, not another python3
        # found first on the PATH.
        system = "/usr/bin/python3"
        if os.path.realpath(sys.executable) != os.path.realpath(system) and \
                os.access(system, os.X_OK):
            os.execv(system, [system] + sys.argv)
        sys.exit("plot.py: matplotlib is missing: install Debian's "
                 "python3-matplotlib (bench/run.sh installs it, or "
                 "apt-get install python3-matplotlib)")
    import matplotlib
    matplotlib.use("Agg")
    # The same input gives the same files.
    matplotlib.rcParams["svg.hashsalt"] = "vzbench"
    matplotlib.rcParams["font.size"] = 9
    import matplotlib.pyplot as plt
    return plt


# --- the results file ---------------------------------------------------------

def parse(path):
    """[(kind, {field: text})] of every result line; comments kept apart."""
    lines, comments = [], []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            if line.startswith("#"):
                comments.append(line[1:].strip())
                continue
            words = line.split()
            fields = dict(w.split("=", 1) for w in words[1:] if "=" in w)
            lines.append((words[0], fields))
    return lines, comments


def number(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        return None


class Results:
    def __init__(self, path):
        self.lines, self.comments = parse(path)

    def rows(self, kind, key, where=lambda f: True):
        """{key tuple: {figure: median}} of the lines of `kind`."""
        samples = defaultdict(lambda: defaultdict(list))
        for k, f in self.lines:
            if k != kind or not where(f):
                continue
            row = tuple(number(f.get(name)) if number(f.get(name)) is not None
                        else f.get(name) for name in key)
            for name, text in f.items():
                value = number(text)
                if value is not None:
                    samples[row][name].append(value)
        return {row: {name: statistics.median(v) for name, v in figs.items()}
                for row, figs in samples.items()}

    def has_reference(self):
        return any(f.get("impl", "core") != "core" or "mode" in f or
                   (k == "startup" and "impl" not in f)
                   for k, f in self.lines)


def core(f):
    return f.get("impl") == "core"


# --- the ratios -------------------------------------------------------------

def fmt(value, spec="%.2f"):
    return "-" if value is None else spec % value


def verdict(value, limit, at_most=True):
    if value is None:
        return "-"
    return "yes" if (value <= limit if at_most else value >= limit) else "NO"


def linear_fit(xs, ys):
    """Slope, intercept and R² of the least-squares line."""
    n = len(xs)
    mx, my = sum(xs) / n, sum(ys) / n
    sxx = sum((x - mx) ** 2 for x in xs)
    sxy = sum((x - mx) * (y - my) for x, y in zip(xs, ys))
    slope = sxy / sxx if sxx else 0
    intercept = my - slope * mx
    ss = sum((y - my) ** 2 for y in ys)
    res = sum((y - intercept - slope * x) ** 2 for x, y in zip(xs, ys))
    return slope, intercept, (1 - res / ss) if ss else 1


def startup_points(r):
    """[(plugins, started ms, exit ms)], the one-plugin core as 1."""
    rows = r.rows("startup", ["plugins"], core)
    points = {}
    ones, exits = [], []
    for (n,), f in rows.items():
        points[n] = (f.get("started_ms"), f.get("exit_ms"))
        ones.append(f.get("started_one_ms"))
        exits.append(f.get("exit_one_ms"))
    if rows:
        points[1] = (statistics.median(ones), statistics.median(exits))
    return sorted((n, s, e) for n, (s, e) in points.items())


def bystander_rates(r):
    """{plugins: events/s} of the bystander rows, the median of the starts:
    run.sh puts the loop's dispatching thread and producer on a CPU each,
    where it keeps one mode (left to the scheduler it runs in one of two,
    and a median falls anywhere between them)."""
    rates = defaultdict(list)
    for kind, f in r.lines:
        if kind == "bystanders" and number(f.get("ev_s")):
            rates[int(number(f.get("plugins")))].append(number(f["ev_s"]))
    return {n: statistics.median(v) for n, v in rates.items()}


def loader_points(r):
    """[(plugins, the core's loading ms, the bare loader's ms)] where the
    bare loader ran on the same folder (its process less an empty one)."""
    core_rows = r.rows("startup", ["plugins"], core)
    ref_rows = r.rows("startup", ["plugins"], lambda f: "impl" not in f)
    out = []
    for (n,), f in sorted(ref_rows.items()):
        c = core_rows.get((n,), {}).get("plugins_ms")
        if n >= 100 and c is not None and "proc_ms" in f:
            out.append((n, c, f["proc_ms"] - f.get("proc_none_ms", 0)))
    return out


def counter_note(r):
    for comment in r.comments:
        if comment.startswith("hardware counters:"):
            return comment[len("hardware counters:"):].strip()
    return None


def paced_runs(r):
    """How the single runs of the paced rows compare: the share of (core,
    baseline) pairs of runs of one row where the core's p99 is the lower,
    and the host's steal of the CPUs meanwhile."""
    runs = defaultdict(lambda: defaultdict(list))
    for kind, f in r.lines:
        if kind == "bus" and number(f.get("rate")) not in (None, 0):
            row = (f.get("P"), f.get("S"), f.get("payload"))
            runs[row][f.get("impl")].append(number(f.get("p99_us")))
    wins = pairs = 0
    for impls in runs.values():
        for c in impls.get("core", []):
            for b in impls.get("baseline", []):
                wins += 1 if c < b else 0.5 if c == b else 0
                pairs += 1
    steal = busy = 0
    for comment in r.comments:
        m = re.match(r"paced round \d+: steal (\d+) of (\d+) clock ticks",
                     comment)
        if m:
            steal += int(m.group(1))
            busy += int(m.group(2))
    text = "single runs: the core's p99 the lower in %.0f%% of %d pairs" % (
        100 * wins / pairs, pairs) if pairs else "no single runs"
    if busy:
        text += "; steal %.1f%% of the CPUs' time" % (100 * steal / busy)
    return text


def ratios(r):
    """[(target, figure, met)] for the scaling targets and the ones the
    earlier work set, from what the file holds."""
    out = []
    # Plugins that do not match: cost per event beside 1000 of them.
    by = bystander_rates(r)
    if by:
        none = by.get(0)
        most = max(by)
        at = by[most]
        ratio = none / at if none and at else None
        out.append(("cost per event beside %d plugins that do not match "
                    "/ beside none (median of the starts, pinned), at most 1.1"
                    % most,
                    "%s (%s / %s ns)" % (fmt(ratio),
                                         fmt(1e9 / at if at else None, "%.0f"),
                                         fmt(1e9 / none if none else None,
                                             "%.0f")),
                    verdict(ratio, 1.1)))
    # Subscribers: cost per delivery at S=1024 against S=16.
    sub = r.rows("subscribers", ["S", "rate"], core)
    d16 = sub.get((16, 0), {}).get("ns_per_delivery")
    d1024 = sub.get((1024, 0), {}).get("ns_per_delivery")
    ratio = d1024 / d16 if d16 and d1024 else None
    out.append(("ns per delivery at S=1024 / at S=16, at most 1.2",
                "%s (%s / %s ns)" % (fmt(ratio), fmt(d1024, "%.1f"),
                                     fmt(d16, "%.1f")),
                verdict(ratio, 1.2)))
    # The same without the call itself: the core's own work per delivery.
    calls = r.rows("calls", ["S"])
    c16 = calls.get((16,), {}).get("ns_per_call")
    c1024 = calls.get((1024,), {}).get("ns_per_call")
    if d16 and d1024 and c16 and c1024:
        own = (d1024 - c1024) / (d16 - c16)
        out.append(("the core's own work per delivery (less the bare call) at "
                    "S=1024 / at S=16, at most 1.2",
                    "%s (%s / %s ns; the bare call %s / %s ns)"
                    % (fmt(own), fmt(d1024 - c1024, "%.1f"),
                       fmt(d16 - c16, "%.1f"), fmt(c1024, "%.1f"),
                       fmt(c16, "%.1f")),
                    verdict(own, 1.2)))
    # Start-up linear in the plugins.
    points = startup_points(r)
    if len(points) >= 3:
        xs = [n for n, s, e in points]
        ys = [s for n, s, e in points]
        slope, intercept, r2 = linear_fit(xs, ys)
        # Per plugin as the summary has it: each row's own loading figure.
        rows = r.rows("startup", ["plugins"], core)
        per = {n: f["plugins_ms"] / n for (n,), f in rows.items()
               if "plugins_ms" in f}
        ratio = per[max(per)] / per[100] if 100 in per and per[100] > 0 \
            else None
        out.append(("start-up per plugin at %d plugins / at 100, at most 1.25"
                    % max(per), "%s (%s / %s us; line %.1f us a plugin, "
                    "R² %.3f)" % (fmt(ratio), fmt(per[max(per)] * 1e3, "%.0f"),
                                  fmt(per.get(100, 0) * 1e3, "%.0f"),
                                  slope * 1e3, r2), verdict(ratio, 1.25)))
    # Paced rows: p99 against the baseline's.
    paced = r.rows("bus", ["impl", "P", "S", "payload"],
                   lambda f: number(f.get("rate")) not in (None, 0))
    rows = sorted({k[1:] for k in paced})
    shares = []
    for row in rows:
        c = paced.get(("core",) + row, {}).get("p99_us")
        b = paced.get(("baseline",) + row, {}).get("p99_us")
        if c is not None and b:
            shares.append((c / b, row))
    if shares:
        worst = max(shares)
        within = sum(1 for s, _ in shares if s <= 1)
        out.append(("paced rows: p99 at most the baseline's",
                    "%d of %d rows within; worst %.2f (P=%d S=%d %d B); %s"
                    % (within, len(shares), worst[0], *worst[1],
                       paced_runs(r)),
                    "yes" if within == len(shares) else "NO"))
    # Start-up against the bare loader on the same plugin folder.
    for n, c, bare in loader_points(r):
        ratio = c / bare if bare > 0 else None
        out.append(("start-up loading %d plugins / the bare loader on the "
                    "same folder, at most 1.1" % n,
                    "%s (%s / %s ms)" % (fmt(ratio), fmt(c, "%.1f"),
                                         fmt(bare, "%.1f")),
                    verdict(ratio, 1.1)))
    # Plugin sends against raw writes, every size.
    sent = r.rows("ipc", ["dir", "size"], lambda f: "dir" in f)
    raw = r.rows("ipc", ["mode", "size"], lambda f: "mode" in f and
                 f.get("sndbuf", "0") == "0")
    sizes = sorted(size for d, size in sent if d == "out")
    shares = []
    for size in sizes:
        o = sent.get(("out", size), {}).get("pkt_s")
        w = raw.get(("raw", size), {}).get("pkt_s")
        if o and w:
            shares.append((size, o / w))
    if shares:
        out.append(("plugin sends / raw seqpacket writes, at least 0.9",
                    ", ".join("%s %.2f" % (size_label(int(s)), q)
                              for s, q in shares),
                    "yes" if all(q >= 0.9 for _, q in shares) else "NO"))
    # Hardware counters per event and per delivery, where the machine has
    # them.
    bus = r.rows("bus", ["impl", "P", "S", "payload", "rate", "window"])
    per = bus.get(("core", 1, 16, 64, 0, 1024), {})
    if "instr_per_delivery" in per:
        out.append(("instructions / cycles per delivery, bus P=1 S=16 "
                    "payload 64 (per event)",
                    "%s / %s (%s / %s)" % (
                        fmt(per.get("instr_per_delivery"), "%.0f"),
                        fmt(per.get("cycles_per_delivery"), "%.0f"),
                        fmt(per.get("instr_per_ev"), "%.0f"),
                        fmt(per.get("cycles_per_ev"), "%.0f")), "-"))
    elif counter_note(r):
        out.append(("instructions / cycles per event and per delivery",
                    counter_note(r), "-"))
    # P=4 S=1 payload 0 against ZeroMQ.
    bus = r.rows("bus", ["impl", "P", "S", "payload", "rate", "window"])
    c = bus.get(("core", 4, 1, 0, 0, 1024), {}).get("ev_s")
    z = bus.get(("zmq", 4, 1, 0, 0, 1024), {}).get("ev_s")
    ratio = c / z if c and z else None
    out.append(("bus P=4 S=1 payload 0 / zmq_bus, at least 1", fmt(ratio),
                verdict(ratio, 1, at_most=False)))
    return out


def ratios_markdown(r, source):
    lines = ["From `%s`%s." % (source, "" if r.has_reference() else
                                ", which has no reference lines"), "",
             "| target | this run | met |", "|---|---|---|"]
    for what, figure, met in ratios(r):
        lines.append("| %s | %s | %s |" % (what, figure, met))
    return "\n".join(lines) + "\n"


def replace_in_doc(doc, table):
    with open(doc) as f:
        text = f.read()
    begin, end = "<!-- ratios:begin -->", "<!-- ratios:end -->"
    pattern = re.compile(re.escape(begin) + ".*?" + re.escape(end), re.S)
    if not pattern.search(text):
        sys.exit("plot.py: %s has no %s ... %s block" % (doc, begin, end))
    text = pattern.sub(lambda m: begin + "\n" + table + end, text)
    with open(doc, "w") as f:
        f.write(text)


# --- the plots --------------------------------------------------------------

def save(plt, fig, outdir, name):
    fig.tight_layout()
    path = os.path.join(outdir, name)
    fig.savefig(path, format="svg", metadata={"Date": None})
    plt.close(fig)
    print("wrote", path)


def plot_subscribers(plt, r, outdir):
    sub = r.rows("subscribers", ["S", "rate"], core)
    closed = sorted((s, f) for (s, rate), f in sub.items() if rate == 0)
    if not closed:
        return
    fig, (a, b) = plt.subplots(1, 2, figsize=(9, 3.4))
    xs = [s for s, _ in closed]
    a.plot(xs, [f["ev_s"] / 1e3 for _, f in closed], "o-", label="events/s")
    a.set_xscale("log", base=2)
    a.set_yscale("log")
    a.set_xlabel("subscribers")
    a.set_ylabel("thousand events/s")
    a.set_title("throughput, one producer, 64 B, window 1024")
    a.grid(True, which="both", alpha=0.3)
    b.plot(xs, [f["ns_per_delivery"] for _, f in closed], "o-",
           color="C1", label="delivery by the core")
    calls = sorted((s, f["ns_per_call"]) for (s,), f in
                   r.rows("calls", ["S"]).items() if "ns_per_call" in f)
    if calls:
        b.plot([s for s, _ in calls], [c for _, c in calls], "s--",
               color="C2", label="the bare call, no core")
        b.legend(fontsize="small")
    b.set_xscale("log", base=2)
    b.set_ylim(bottom=0)
    b.set_xlabel("subscribers")
    b.set_ylabel("ns per delivery")
    b.set_title("cost per delivery (1 / (events/s x S))")
    b.grid(True, alpha=0.3)
    save(plt, fig, outdir, "subscribers.svg")


def plot_latency(plt, r, outdir):
    sub = r.rows("subscribers", ["S", "rate"], core)
    paced = sorted((s, rate, f) for (s, rate), f in sub.items() if rate != 0)
    bus = r.rows("bus", ["impl", "P", "S", "payload"],
                 lambda f: number(f.get("rate")) not in (None, 0))
    rows = sorted({k[1:] for k in bus})
    if not paced and not rows:
        return
    fig, (a, b) = plt.subplots(1, 2, figsize=(10, 3.6),
                               gridspec_kw={"width_ratios": [1, 1.6]})
    if paced:
        xs = [s for s, _, _ in paced]
        for name, style in (("p50_us", "o-"), ("p99_us", "s--"),
                            ("max_us", "^:")):
            a.plot(xs, [f[name] for _, _, f in paced], style,
                   label=name.split("_")[0])
        a.set_xscale("log", base=2)
        a.set_yscale("log")
        a.set_xlabel("subscribers")
        a.set_ylabel("post -> last Write, us")
        a.set_title("latency by subscribers, %d events/s" % paced[0][1])
        a.legend()
        a.grid(True, which="both", alpha=0.3)
    if rows:
        width = 0.2
        labels = ["P=%d S=%d\n%s" % (p, s, "64 B" if n == 64 else
                                     "%d KiB" % (n // 1024))
                  for p, s, n in rows]
        series = (("core", "p50_us", "C0", None), ("core", "p99_us", "C0", "//"),
                  ("baseline", "p50_us", "C2", None),
                  ("baseline", "p99_us", "C2", "//"))
        for i, (impl, name, color, hatch) in enumerate(series):
            values = [bus.get((impl,) + row, {}).get(name, 0) for row in rows]
            b.bar([x + (i - 1.5) * width for x in range(len(rows))], values,
                  width, color=color, hatch=hatch, alpha=0.8 if hatch else 1,
                  label="%s %s" % (impl, name.split("_")[0]))
        b.set_xticks(range(len(rows)), labels)
        b.set_yscale("log")
        b.set_ylabel("us")
        b.set_title("paced rows, 20,000 events/s: core beside the baseline")
        b.legend(fontsize=7, ncol=2)
        b.grid(True, axis="y", which="both", alpha=0.3)
    save(plt, fig, outdir, "latency.svg")


def plot_startup(plt, r, outdir):
    points = startup_points(r)
    if len(points) < 2:
        return
    fig, a = plt.subplots(figsize=(6, 3.6))
    xs = [n for n, _, _ in points]
    for index, (label, color) in enumerate((("start-up (exec to started)",
                                             "C0"),
                                            ("shut-down (SIGTERM to exit)",
                                             "C3"))):
        ys = [p[index + 1] for p in points]
        a.plot(xs, ys, "o", color=color, label=label)
        slope, intercept, r2 = linear_fit(xs, ys)
        a.plot([0, max(xs)], [intercept, intercept + slope * max(xs)], "--",
               color=color, alpha=0.6,
               label="line: %.1f ms + %.0f us a plugin (R² %.3f)" %
               (intercept, slope * 1e3, r2))
    a.set_xlabel("plugins")
    a.set_ylabel("ms")
    loader = loader_points(r)
    if loader:
        a.plot([n for n, _, _ in loader], [c for _, c, _ in loader], "s",
               color="C2", label="the core's loading (N plugins - 1)")
        a.plot([n for n, _, _ in loader], [b for _, _, b in loader], "^",
               color="C7", label="bare loader, same folder")
    a.set_title("start-up and shut-down by plugins, no console")
    a.legend(fontsize=7)
    a.grid(True, alpha=0.3)
    save(plt, fig, outdir, "startup.svg")


def plot_reference(plt, r, outdir):
    bus = r.rows("bus", ["impl", "P", "S", "payload", "rate", "window"])
    rows = sorted({k[1:] for k in bus if k[4] == 0 and k[5] != 0})
    ipc_core = r.rows("ipc", ["dir", "size"], lambda f: "dir" in f)
    ipc_ref = r.rows("ipc", ["mode", "size"], lambda f: "mode" in f and
                     f.get("sndbuf", "0") == "0")
    if not rows or not r.has_reference():
        return
    fig, (a, b) = plt.subplots(1, 2, figsize=(12, 3.8),
                               gridspec_kw={"width_ratios": [3, 1]})
    labels = ["%d/%d\n%s" % (p, s, size_label(n)) for p, s, n, _, _ in rows]
    for i, (impl, color, limit) in enumerate((("baseline", "C2", 0.9),
                                              ("zmq", "C4", 1.0))):
        values = []
        for row in rows:
            c = bus.get(("core",) + row, {}).get("ev_s")
            o = bus.get((impl,) + row, {}).get("ev_s")
            values.append(c / o if c and o else 0)
        a.bar([x + (i - 0.5) * 0.4 for x in range(len(rows))], values, 0.4,
              color=color, label="core / %s (target %.1f)" % (impl, limit))
    a.axhline(1, color="k", linewidth=0.8)
    a.axhline(0.9, color="C2", linewidth=0.8, linestyle=":")
    a.set_xticks(range(len(rows)), labels, fontsize=6)
    a.set_ylabel("throughput ratio")
    a.set_xlabel("producers/subscribers, payload (closed loop)")
    a.set_title("event bus: the core beside the reference")
    a.legend(fontsize=7)
    a.grid(True, axis="y", alpha=0.3)
    sizes = sorted({size for (_, size) in ipc_core})
    for i, (direction, color) in enumerate((("in", "C0"), ("out", "C1"))):
        values = []
        for size in sizes:
            c = ipc_core.get((direction, size), {}).get("pkt_s")
            w = ipc_ref.get(("raw", size), {}).get("pkt_s")
            values.append(c / w if c and w else 0)
        b.bar([x + (i - 0.5) * 0.4 for x in range(len(sizes))], values, 0.4,
              color=color, label="core %s / raw" % direction)
    b.axhline(1, color="k", linewidth=0.8)
    b.set_xticks(range(len(sizes)), [size_label(s) for s in sizes])
    b.set_xlabel("packet size")
    b.set_title("supervisor channel / raw")
    b.legend(fontsize=7)
    b.grid(True, axis="y", alpha=0.3)
    save(plt, fig, outdir, "reference.svg")


def size_label(n):
    n = int(n)
    if n >= 1 << 20:
        return "%d MiB" % (n >> 20)
    if n >= 1024:
        return "%d KiB" % (n >> 10)
    return "%d B" % n


def plot_held_and_forward(plt, r, outdir):
    held = sorted((n, f) for (n,), f in
                  r.rows("held", ["blocks"], core).items() if n > 0)
    forward = sorted((n, f) for (n,), f in
                     r.rows("forward", ["plugins"], core).items())
    by = sorted(bystander_rates(r).items())
    if not (held or forward or by):
        return
    fig, axes = plt.subplots(1, 3, figsize=(12, 3.4))
    a, b, c = axes
    if held:
        xs = [n for n, _ in held]
        for name, label in (("rss_bytes_per_block", "resident set"),
                            ("heap_bytes_per_block", "heap's count")):
            a.plot(xs, [f[name] for _, f in held], "o-", label=label)
        a.set_xscale("log")
        a.set_ylim(bottom=0)
        a.set_xlabel("held blocks (64 B each)")
        a.set_ylabel("bytes per held block")
        a.set_title("memory per held block")
        a.legend(fontsize=7)
        a.grid(True, which="both", alpha=0.3)
        for name, label in (("hold_ns", "post and keep"),
                            ("release_ns", "release"),
                            ("report_ns", "leak report at shut-down")):
            b.plot(xs, [f[name] for _, f in held], "o-", label=label)
        b.set_xscale("log")
        b.set_ylim(bottom=0)
        b.set_xlabel("held blocks")
        b.set_ylabel("ns per block")
        b.set_title("cost per held block")
        b.legend(fontsize=7)
        b.grid(True, which="both", alpha=0.3)
    if forward:
        xs = [n for n, _ in forward]
        c.plot(xs, [f["ns_per_pkt"] for _, f in forward], "o-",
               label="supervisor packet, 16 B, addressee last")
    if by:
        xs = [n for n, _ in by]
        c.plot(xs, [1e9 / rate for _, rate in by], "s-",
               label="event, beside plugins that do not match "
               "(fastest quarter)")
    if forward or by:
        c.set_xscale("symlog", linthresh=1)
        c.set_ylim(bottom=0)
        c.set_xlabel("plugins loaded")
        c.set_ylabel("ns each")
        c.set_title("cost beside many plugins")
        c.legend(fontsize=7)
        c.grid(True, alpha=0.3)
    save(plt, fig, outdir, "held_and_plugins.svg")


def plot_media(plt, r, outdir):
    """The media case: CPU per camera of the core with its media plugins and
    of the bare pipeline, and their ratio, against the camera count."""
    rows = sorted((n, f) for (n,), f in r.rows("media", ["cameras"]).items()
                  if n is not None)
    if not rows:
        return
    xs = [n for n, _ in rows]
    fig, (a, b) = plt.subplots(1, 2, figsize=(9, 3.4))
    a.plot(xs, [f["core_cpu_pct"] for _, f in rows], "o-",
           label="core + camera.so + recorder.so")
    a.plot(xs, [f["bare_cpu_pct"] for _, f in rows], "s--",
           label="bare gst-launch-1.0 pipeline")
    a.set_xscale("log", base=2)
    a.set_ylim(bottom=0)
    a.set_xlabel("cameras (720p, 25 frames/s, 4 Mbit/s)")
    a.set_ylabel("% of one CPU per camera")
    a.set_title("CPU time per camera, medians")
    a.legend(fontsize="small")
    a.grid(True, alpha=0.3)
    # The ratio of the two medians, as everywhere in the summary.
    b.plot(xs, [f["core_cpu_pct"] / f["bare_cpu_pct"] for _, f in rows],
           "o-", color="C2", label="core / bare")
    b.axhline(1.1, color="C3", linestyle=":", label="goal at 16 cameras")
    b.set_xscale("log", base=2)
    b.set_ylim(bottom=0)
    b.set_xlabel("cameras")
    b.set_ylabel("ratio")
    b.set_title("CPU ratio against the bare pipeline")
    b.legend(fontsize="small")
    b.grid(True, alpha=0.3)
    save(plt, fig, outdir, "media.svg")


def main(argv):
    args, doc = [], None
    it = iter(argv[1:])
    for word in it:
        if word == "--doc":
            doc = next(it, None)
        else:
            args.append(word)
    if not args or doc == "":
        sys.exit(__doc__.split("\n\n")[1])
    results = args[0]
    outdir = args[1] if len(args) > 1 else "docs/plots"
    r = Results(results)
    if not r.lines:
        sys.exit("plot.py: no result lines in %s" % results)
    plt = ensure_matplotlib()
    os.makedirs(outdir, exist_ok=True)
    plot_subscribers(plt, r, outdir)
    plot_latency(plt, r, outdir)
    plot_startup(plt, r, outdir)
    plot_reference(plt, r, outdir)
    plot_held_and_forward(plt, r, outdir)
    plot_media(plt, r, outdir)
    table = ratios_markdown(r, results)
    with open(os.path.join(outdir, "ratios.md"), "w") as f:
        f.write(table)
    print(table, end="")
    if doc:
        replace_in_doc(doc, table)
        print("updated", doc)


if __name__ == "__main__":
    main(sys.argv)
