#!/usr/bin/env python3
"""Turns the benchmark suite's JSON output into the table of ratios.

Usage: report.py RESULTS.json[,RESULTS.json...] DOC.md PLOT.dat NOTES.md BASELINE CEILINGS

Reads the medians of a run made with repetitions, prints the table of every
ratio with its goal and whether it holds, writes the same table (with the
context rows, the hot-path costs, the counted figures of BASELINE, the
instruction gate's and their CEILINGS, every median and NOTES.md) to DOC.md,
the contention figures (threads, library, floor, the store before its lock
was narrowed) to PLOT.dat, and the draining contention rows (threads, then
floor, plain store and bounded store under 1 name, 10 and 1,000) beside it,
PLOT-draining.dat, and plots those with gnuplot as contention.png beside
DOC.md; the same rows of the bounded store in both configurations, the plain
store and the peer stores to PLOT-peers.dat, plotted as peers.png. Given several results files (runs of the same code,
comma-separated), the tables are the first run's, and each goal's ratio is
shown with its spread over all of them and how many runs held it, with the
load average at each run's start and after it. Standard library only (and
gnuplot for the plots).
"""

import json
import os
import subprocess
import sys

# The peer stores (bench/PeerStores.h), as the contention rows name them,
# and what the report calls them.
PEERS = ("Mutex", "Sharded", "Absl", "Tbb")
PEER_LABELS = {"Mutex": "one std::mutex", "Sharded": "16 std::mutex shards",
               "Absl": "absl::Mutex", "Tbb": "TBB concurrent_hash_map"}

# The bounded store's two configurations (bench/BoundedConfigs.h): the row
# suffix and what the report calls them.
CONFIGS = (("", "total bound only"), ("PerName", "per-name bound"))

# The contention rows' threads and names (bench/ThreadedBench.cpp).
DRAINING_THREADS = (1, 2, 4, 8, 12, 16)
DRAINING_NAMES = (1, 10, 1000)

# The goals against the best peer: {(threads, names): (total bound only,
# per-name bound)}.
PEER_GOALS = {}
for _n in (1, 2):
    for _names in DRAINING_NAMES:
        PEER_GOALS[(_n, _names)] = (0.9, 0.9)
for _n in (8, 16):
    PEER_GOALS[(_n, 1)] = (2.0, 0.9)
    PEER_GOALS[(_n, 10)] = (1.5, 1.0)
PEER_GOALS[(8, 1000)] = (1.0, 1.0)
PEER_GOALS[(16, 1000)] = (1.2, 1.0)

# The busy rows' (threads, CPUs) (bench/ThreadedBench.cpp).
BUSY = ((64, 2), (130, 2), (256, 4))

# The busy rows' goals per configuration: the least throughput against the
# better of the std::mutex and absl::Mutex stores, the most p99.9 against
# the std::mutex store's, and the scale of the longest wait's bound (at most
# SCALE times the std::mutex store's, plus BOUND_PLUS_US).
BUSY_GOALS = {"": (1.0, 1.0, 1.0), "PerName": (0.9, 2.0, 2.0)}
BOUND_PLUS_US = 10000.0

# The names of the contention rows.
def contended(store, names, n):
    return "Contended_%s/names:%d/threads:%d" % (store, names, n)


def label_of(names):
    return {1: "1 name", 10: "10 names", 1000: "1,000 names"}[names]


# (item, what, numerator, denominator, metric, goal operator, goal). The
# denominator may be a tuple of rows: the best of them (the highest
# throughput) is taken. The metric may be ("difference", metric): numerator
# minus denominator instead of their ratio; ("bound", metric, scale): the
# numerator over scale times the denominator plus BOUND_PLUS_US; or
# ("pair", numerator's metric, denominator's metric).
GOALS = [
    ("2", "`queueMessage` (future dropped) / faithful floor (bare floor + a ready answer of "
     "the pinned layout and steps)",
     "Queue_Library", "Queue_FaithfulFloor", "time", "<=", 1.1),
    ("3", "whole road, the caller's messages built on both sides: `deliver` + 1 response per "
     "64 / `queueMessage` + `getQueuedMessages`",
     "Road_Library", "Road_Direct", "time", "<=", 2.0),
    ("4", "drain, warm, with 1,000,000 names / with 1 name",
     "Drain_Warm/1000000", "Drain_Warm/1", "time", "<=", 10.0),
] + [
    ("5", "contention, %d threads: library / bare floor (mutex, map, push_back, no future) "
     "throughput" % n,
     "Contention_Library/real_time/threads:%d" % n, "Contention_Floor/real_time/threads:%d" % n,
     "items_per_second", ">=", goal)
    for n, goal in ((8, 0.55), (16, 0.75))
] + [
    ("5", "contention, %d threads: library / the store before its lock was narrowed (answer "
     "and drain's future made under the lock) throughput" % n,
     "Contention_Library/real_time/threads:%d" % n,
     "Contention_BroadLock/real_time/threads:%d" % n, "items_per_second", ">=", 1.25)
    for n in (8, 16)
] + [
    ("11", "contention, %s, %d threads, each thread draining every 1,024 of its messages: "
     "bounded store (total bound only) / bare floor throughput" % (label_of(names), n),
     contended("Bounded", names, n), contended("Floor", names, n),
     "items_per_second", ">=", goal)
    for names, goal in ((1, 1.0), (1000, 1.5))
    for n in (8, 16)
] + [
    ("11", "contention, %s, 16 threads, each thread draining every 1,024 of its messages: "
     "process CPU time per message, bounded store (total bound only) / plain store"
     % label_of(names),
     contended("Bounded", names, 16), contended("Library", names, 16),
     "cpu_ns_per_message", "<=", 1.25)
    for names in (1, 1000)
] + [
    ("6", "JSON write + read through the serializer / the same Poco objects by hand",
     "Json_Library", "Json_ByHand", "time", "<=", 1.3),
    ("7", "resident bytes per queued message, 1,000,000 queued: library / floor",
     "Memory_Library", "Memory_Floor", "resident_bytes_per_message", "<=", 1.1),
] + [
    ("7", "heap bytes in use per queued message, 1,000,000 queued: bounded store (%s) / floor"
     % label, "Memory_Bounded" + suffix, "Memory_Floor", "heap_bytes_per_message", "<=", 1.25)
    for suffix, label in CONFIGS
] + [
    ("8", "writing a response as text, time per name: 100,000 names / 1,000 names",
     "Json_WriteNames/100000", "Json_WriteNames/1000", "ns_per_name", "<=", 2.0),
    ("9", "a response taking 1,000 names of one message each: splicing the drained nodes / "
     "copying each name into a new node",
     "Merge_Splice", "Merge_Copy", "time", "<=", 0.5),
    ("10", "`queueMessage` (future dropped), unbounded: library / earlier store (no bounds, "
     "no view)",
     "Queue_Library", "Queue_Earlier", "time", "<=", 1.05),
    ("10", "whole road, unbounded: library / earlier store and queueing provider (answer "
     "dropped unread)",
     "Road_Library", "Road_Earlier", "time", "<=", 1.05),
] + [
    ("12", "%s, %d thread%s, each draining every 1,024 of its messages: bounded store (%s) / "
     "the best peer throughput" % (label_of(names), n, "" if n == 1 else "s", label),
     contended("Bounded" + suffix, names, n),
     tuple(contended(peer, names, n) for peer in PEERS),
     "items_per_second", ">=", PEER_GOALS[(n, names)][index])
    for index, (suffix, label) in enumerate(CONFIGS)
    for n in (1, 2, 8, 16)
    for names in DRAINING_NAMES
    if (n, names) in PEER_GOALS
] + [
    ("12", "tails, %s, 16 threads, each call timed: longest `queueMessage`, bounded store / "
     "plain store" % label,
     "Tail_Bounded/names:%d" % names, "Tail_Plain/names:%d" % names, "longest_us", "<=", 1.0)
    for names, label in ((1, "1 name"), (1000, "1,000 names"))
] + [
    ("12", "tails, %s, 16 threads: share of queueing time in calls of 1 ms or more, bounded "
     "store - plain store (percentage points)" % label,
     "Tail_Bounded/names:%d" % names, "Tail_Plain/names:%d" % names,
     ("difference", "slow_share"), "<=", 0.0)
    for names, label in ((1, "1 name"), (1000, "1,000 names"))
] + [
    goal
    for suffix, label in CONFIGS
    for threads, cpus in BUSY
    for goal in (
        ("13", "busy, %d threads pinned to %d CPUs, 10 names: bounded store (%s) / the better "
         "of a std::mutex and an absl::Mutex store, throughput" % (threads, cpus, label),
         "Busy_Bounded%s/threads:%d/cpus:%d" % (suffix, threads, cpus),
         ("Busy_Mutex/threads:%d/cpus:%d" % (threads, cpus),
          "Busy_Absl/threads:%d/cpus:%d" % (threads, cpus)),
         "items_per_second", ">=", BUSY_GOALS[suffix][0]),
        ("13", "busy, %d threads on %d CPUs: p99.9 `queueMessage`, bounded store (%s) / "
         "std::mutex store" % (threads, cpus, label),
         "Busy_Bounded%s/threads:%d/cpus:%d" % (suffix, threads, cpus),
         "Busy_Mutex/threads:%d/cpus:%d" % (threads, cpus), "p999_us", "<=",
         BUSY_GOALS[suffix][1]),
        ("13", "busy, %d threads on %d CPUs: longest `queueMessage`, bounded store (%s) / "
         "(%sthe std::mutex store's + 10 ms)"
         % (threads, cpus, label, "%g x " % BUSY_GOALS[suffix][2]
            if BUSY_GOALS[suffix][2] != 1 else ""),
         "Busy_Bounded%s/threads:%d/cpus:%d" % (suffix, threads, cpus),
         "Busy_Mutex/threads:%d/cpus:%d" % (threads, cpus),
         ("bound", "longest_us", BUSY_GOALS[suffix][2]), "<=", 1.0),
    )
] + [
    ("15", "one thread queueing on a bounded store (%s) that 64 threads contended once / on a "
     "fresh one (time per message)" % label,
     "Burst_AfterContention" + suffix, "Burst_Fresh" + suffix, "time", "<=", 1.05)
    for suffix, label in CONFIGS
] + [
    ("16", "one drain of 1,000,000 messages under 1 name queued at once from up to 15 CPUs, "
     "bounded store (total bound only): the drain / the time they took to arrive",
     "Drain_Spread", "Drain_Spread", ("pair", "time", "arrival_ns"), "<=", 0.25),
]

# (beside item, what, numerator, denominator, metric): no goal. The metric is
# one name for both sides, or a pair (numerator's, denominator's).
CONTEXT = [
    ("1", "ready future: `makeReadyFuture` + `get` / `std::promise` + `std::future` (no goal: "
     "the standard pair pays a futex system call per operation, so the ratio follows the "
     "machine's system-call cost; the ready future's own cost is a counted figure)",
     "ReadyFuture_Library", "ReadyFuture_StdPromise", "time"),
    ("1", "`boost::promise` + `boost::future` / std pair",
     "ReadyFuture_BoostPromise", "ReadyFuture_StdPromise", "time"),
    ("1", "`boost::make_ready_future` + `get` / std pair",
     "ReadyFuture_BoostMakeReady", "ReadyFuture_StdPromise", "time"),
    ("1", "library ready future / `boost::make_ready_future`",
     "ReadyFuture_Library", "ReadyFuture_BoostMakeReady", "time"),
    ("2", "`queueMessage` (future dropped) / bare floor (mutex + map + push_back)",
     "Queue_Library", "Queue_Floor", "time"),
    ("2", "faithful floor / bare floor: what the pinned future costs at the least",
     "Queue_FaithfulFloor", "Queue_Floor", "time"),
    ("2", "`moodycamel::ConcurrentQueue::enqueue` / bare floor",
     "Queue_MoodycamelEnqueue", "Queue_Floor", "time"),
    ("4", "drain, cold (one call right after the filling), 1,000,000 names / 1 name",
     "Drain_Cold/1000000", "Drain_Cold/1", "time"),
    ("4", "drain, cold, 1,000 names / 1 name",
     "Drain_Cold/1000", "Drain_Cold/1", "time"),
    ("4", "drain with 1,000,000 names, cold / warm",
     "Drain_Cold/1000000", "Drain_Warm/1000000", "time"),
    ("4", "1,000,000 names filled: a one-name store beside drained cold / the filled store "
     "drained cold", "Drain_Warm/1000000", "Drain_Cold/1000000", ("side_cold_ns", "time")),
    ("4", "destroying the drained map, 1,000,000 names / 1 name (linear)",
     "Drain_Cold/1000000", "Drain_Cold/1", "destroy_ns"),
    ("7", "heap bytes in use per queued message: library / floor",
     "Memory_Library", "Memory_Floor", "heap_bytes_per_message"),
    ("8", "writing a response as text, time per name: 10,000 names (a 13 MB tree, within the "
     "last-level cache) / 1,000 names",
     "Json_WriteNames/10000", "Json_WriteNames/1000", "ns_per_name"),
    ("10", "`queueMessage` (future dropped), bounded (limits never reached) / earlier store",
     "Queue_LibraryBounded", "Queue_Earlier", "time"),
    ("10", "whole road, bounded (limits never reached) / earlier store and queueing provider",
     "Road_LibraryBounded", "Road_Earlier", "time"),
]

# Hot paths: (path, benchmark, allocations, lock pairs, dynamic casts, notes).
# The counts are those of the code (and of the callgrind profile in the notes);
# the estimate prices them with the unit rows of the same run.
HOT_PATHS = [
    ("ready future, made and taken", "ReadyFuture_Library", 2, 3, 0, "1 notify_all"),
    ("std::promise + std::future", "ReadyFuture_StdPromise", 2, 0, 0,
     "1 call_once, which makes a futex wake system call"),
    ("bare floor: one queued message", "Queue_Floor", 1, 1, 0, ""),
    ("faithful floor: one queued message and its dropped ready answer", "Queue_FaithfulFloor",
     3, 3, 0, "1 notify_all"),
    ("`queueMessage`, future dropped", "Queue_Library", 3, 3, 0, "1 notify_all"),
    ("`queueMessage` of the earlier store (no bounds, no view), future dropped",
     "Queue_Earlier", 3, 3, 0, "1 notify_all"),
    ("`queueMessage`, bounded (limits never reached), future dropped", "Queue_LibraryBounded",
     3, 3, 0, "1 notify_all; one lookup, as unbounded; with a per-name bound, the name's shard's "
     "std::mutex (the third lock pair), under which the bounds are tested, the counters "
     "kept and a stamp taken from the store's one counter (an atomic add), the total "
     "bound's claim a compare-exchange"),
    ("road, direct: a `QueueHitchhiker` taken apart into `queueMessage` + 1/64 of a drain "
     "into a response", "Road_Direct", 5, 3, 0,
     "1 notify_all; the record, its message, the answer's state and value; the 5th is the "
     "entries and vectors growing again after each drain, and the response"),
    ("road: `deliver` of a `QueueHitchhiker` + 1/64 of a response", "Road_Library", 8, 5, 1,
     "2 notify_all, 2 shared_ptr copies; a comparison of the store's exact type asks whether "
     "it is the bounded one, whose answer alone is read; the caller's record and response "
     "as on the direct road"),
    ("road, bounded store (limits never reached)", "Road_LibraryBounded", 8, 6, 1,
     "2 notify_all, 3 shared_ptr copies; the type comparison holds, and the 6th lock pair "
     "and the 3rd copy read the store's answer"),
    ("road, earlier store and queueing provider (the store's answer dropped unread)",
     "Road_Earlier", 8, 5, 1, "2 notify_all, 2 shared_ptr copies"),
    ("`getQueuedMessages` alone, 1 name, warm", "Drain_Warm/1", 2, 2, 0, "1 notify_all"),
    ("JSON by hand: write + read", "Json_ByHand", 33, 0, 0, "Poco's objects and values"),
    ("JSON through the serializer: write + read", "Json_Library", 34, 4, 1,
     "the 4 lock pairs are reader locks on the serializer's registry"),
]

UNITS = {
    "malloc": "Unit_MallocFree",
    "lock": "Unit_MutexLockUnlock",
    "cast": "Unit_DynamicCast",
}

TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}

# Metrics shown as times: the run's own time and the counters in nanoseconds.
TIME_METRICS = ("time", "cpu_time", "destroy_ns", "side_cold_ns", "ns_per_name",
                "cpu_ns_per_message", "arrival_ns")


def load_medians(path):
    with open(path) as f:
        data = json.load(f)
    medians = {}
    cvs = {}
    for run in data["benchmarks"]:
        if run.get("run_type") != "aggregate":
            continue
        name = run["run_name"]
        if run["aggregate_name"] == "median":
            medians[name] = run
        elif run["aggregate_name"] == "cv":
            cvs[name] = run
    return data.get("context", {}), medians, cvs


def find(runs, key):
    """The run named `key`, or whose name is `key` followed by '/' and options."""
    if key in runs:
        return runs[key]
    for name, run in runs.items():
        if name.startswith(key + "/"):
            return run
    raise KeyError("no benchmark named %s in the results" % key)


def value(runs, key, metric):
    run = find(runs, key)
    if metric == "time":
        return run["real_time"] * TO_NS[run.get("time_unit", "ns")]
    if metric == "cpu_time":
        return run["cpu_time"] * TO_NS[run.get("time_unit", "ns")]
    return float(run[metric])


def fmt(number):
    if number >= 100:
        return "%.0f" % number
    if number >= 10:
        return "%.1f" % number
    return "%.2f" % number


def fmt_metric(number, metric):
    if metric == "items_per_second":
        return "%.2f M/s" % (number / 1e6)
    if metric == "slow_share":
        return "%.2f%%" % (100 * number)
    if metric.endswith("_us"):
        return fmt_metric(number * 1e3, "time")
    if metric == "cpu_s":
        return fmt_metric(number * 1e9, "time")
    if metric in TIME_METRICS:
        if number >= 1e6:
            return fmt(number / 1e6) + " ms"
        if number >= 1e4:
            return fmt(number / 1e3) + " us"
        return fmt(number) + " ns"
    return fmt(number) + " B"


def fmt_goal(goal):
    """One decimal, or two where the goal has them (1.05)."""
    return "%.1f" % goal if round(goal, 1) == goal else "%.2f" % goal


def goal_kind(metric):
    """('ratio' | 'difference' | 'bound' | 'pair', the numerator's metric)."""
    return metric[:2] if isinstance(metric, tuple) else ("ratio", metric)


def den_metric(metric):
    """The metric read of the denominator."""
    if isinstance(metric, tuple) and metric[0] == "pair":
        return metric[2]
    return goal_kind(metric)[1]


def bound_scale(metric):
    return metric[2] if len(metric) > 2 else 1.0


def best_of(runs, den, metric):
    """(value, row) of the denominator: the best (highest) of a tuple of rows."""
    if not isinstance(den, tuple):
        return value(runs, den, metric), den
    return max((value(runs, row, metric), row) for row in den)


def goal_figures(runs, num, den, metric):
    """(numerator's value, denominator's value, the denominator's row, the
    figure compared with the goal)."""
    kind, read = goal_kind(metric)
    a = value(runs, num, read)
    b, row = best_of(runs, den, den_metric(metric))
    if kind == "difference":
        return a, b, row, 100 * (a - b)
    if kind == "bound":
        return a, b, row, a / (bound_scale(metric) * b + BOUND_PLUS_US)
    return a, b, row, a / b


def goal_ratio(runs, num, den, metric):
    return goal_figures(runs, num, den, metric)[3]


def goal_holds(ratio, op, goal):
    return ratio <= goal if op == "<=" else ratio >= goal


def peer_name(row):
    for peer in PEERS:
        if row.startswith("Contended_%s/" % peer) or row.startswith("Busy_%s/" % peer):
            return PEER_LABELS[peer]
    return None


def fmt_denominator(b, row, metric):
    kind = goal_kind(metric)[0]
    text = fmt_metric(b, den_metric(metric))
    if kind == "bound":
        scale = bound_scale(metric)
        text = "%s%s + 10 ms" % ("%g x " % scale if scale != 1 else "", text)
    peer = peer_name(row)
    if peer:
        text += " (%s)" % peer
    return text


def fmt_figure(figure, metric):
    if goal_kind(metric)[0] == "difference":
        return "%+.2f" % figure
    return "%.2f" % figure


def goal_rows(runs, others=()):
    """The goals in the first run `runs`; with `others` (more runs of the
    same code), each row also gives the spread of its ratio over all runs and
    how many of them held it."""
    rows = []
    for item, what, num, den, metric, op, goal in GOALS:
        a, b, row_name, ratio = goal_figures(runs, num, den, metric)
        read = goal_kind(metric)[1]
        row = [item, what, fmt_metric(a, read), fmt_denominator(b, row_name, metric),
               fmt_figure(ratio, metric), "%s %s" % (op, fmt_goal(goal)),
               "yes" if goal_holds(ratio, op, goal) else "**no**"]
        if others:
            ratios = [ratio] + [goal_ratio(other, num, den, metric) for other in others]
            held = sum(1 for r in ratios if goal_holds(r, op, goal))
            row += ["%s to %s" % (fmt_figure(min(ratios), metric), fmt_figure(max(ratios), metric)),
                    "%d of %d" % (held, len(ratios))]
        rows.append(tuple(row))
    return rows


def context_rows(runs):
    rows = []
    for item, what, num, den, metric in CONTEXT:
        num_metric, den_metric = metric if isinstance(metric, tuple) else (metric, metric)
        a, b = value(runs, num, num_metric), value(runs, den, den_metric)
        rows.append((item, what, fmt_metric(a, num_metric), fmt_metric(b, den_metric),
                     fmt(a / b)))
    return rows


def cost_rows(runs):
    unit = {k: value(runs, v, "time") for k, v in UNITS.items()}
    rows = []
    for path, bench, allocs, locks, casts, notes in HOT_PATHS:
        estimate = allocs * unit["malloc"] + locks * unit["lock"] + casts * unit["cast"]
        about = "about %d allocation%s and %d lock pair%s" % (
            allocs, "" if allocs == 1 else "s", locks, "" if locks == 1 else "s")
        if casts:
            about += ", %d dynamic_cast" % casts
        if notes:
            about += "; " + notes
        rows.append((path, about, fmt(estimate) + " ns", fmt(value(runs, bench, "time")) + " ns"))
    return unit, rows


def contention(runs):
    """[(threads, library, floor, broad-lock store)] in items per second."""
    def rate(store, n):
        return value(runs, "Contention_%s/real_time/threads:%d" % (store, n), "items_per_second")
    return [(n, rate("Library", n), rate("Floor", n), rate("BroadLock", n))
            for n in (1, 2, 4, 8, 16)]


def draining(runs):
    """{names: [(threads, floor, plain, bounded rates, floor, plain, bounded CPU ns per
    message)]}."""
    points = {}
    for names in DRAINING_NAMES:
        points[names] = []
        for n in DRAINING_THREADS:
            found = [find(runs, contended(store, names, n))
                     for store in ("Floor", "Library", "Bounded")]
            rates = [float(run["items_per_second"]) for run in found]
            cpus = [float(run["cpu_ns_per_message"]) for run in found]
            points[names].append(tuple([n] + rates + cpus))
    return points


def write_draining(path, points):
    with open(path, "w") as f:
        f.write("# threads, then per names (%s): floor plain bounded items_per_second, "
                "floor plain bounded cpu_ns_per_message\n"
                % ", ".join(str(names) for names in DRAINING_NAMES))
        for index, n in enumerate(DRAINING_THREADS):
            fields = [str(n)]
            for names in DRAINING_NAMES:
                fields += ["%.0f" % x for x in points[names][index][1:]]
            f.write(" ".join(fields) + "\n")


def panels(columns, titles, width):
    """The plot's panels, one per number of names: `columns` per panel and
    store, (title, point type, line width) each."""
    lines = []
    for index, names in enumerate(DRAINING_NAMES):
        lines.append('set title "%s"' % label_of(names))
        plots = []
        for column, (title, point, line) in enumerate(titles):
            plots.append('"%%(dat)s" using 1:($%d/1e6) with linespoints lw %d pt %d title "%s"'
                         % (2 + index * columns + column, line, point, title))
        lines.append("plot " + ", \\\n     ".join(plots))
    return "\n".join(lines) + "\n"


PLOT_HEAD = """set terminal pngcairo size %(width)d,480 font "sans,10" noenhanced
set output "%%(png)s"
set multiplot layout 1,%(panels)d title "%(title)s"
set xlabel "threads queueing at once"
set ylabel "messages queued per second (millions)"
set xrange [0.5:16.5]
set xtics (1, 2, 4, 8, 12, 16)
set yrange [0:*]
set key top right
set grid
"""

PLOT = (PLOT_HEAD % {
    "width": 1500, "panels": len(DRAINING_NAMES),
    "title": "Queueing under contention, each thread draining after 1,024 of its "
             "messages\\nGoals at 8 and 16 threads: bounded / floor >= 1.0 under 1 name, "
             ">= 1.5 under 1,000 names"}
    + panels(6, (("floor (mutex + map)", 7, 2), ("HitchhikerServiceImpl", 5, 2),
                 ("BoundedHitchhikerService, total bound only", 9, 2)), 1500)
    + "unset multiplot\n")


def plot(dat_path, png_path):
    script = PLOT % {"png": png_path, "dat": dat_path}
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def draining_rows(points):
    rows = []
    for names in DRAINING_NAMES:
        for n, floor, plain, bounded, floor_cpu, plain_cpu, bounded_cpu in points[names]:
            rows.append((label_of(names), n,
                         "%.2f M/s" % (floor / 1e6), "%.2f M/s" % (plain / 1e6),
                         "%.2f M/s" % (bounded / 1e6), "%.2f" % (bounded / floor),
                         "%.0f / %.0f / %.0f ns" % (floor_cpu, plain_cpu, bounded_cpu),
                         "%.2f" % (bounded_cpu / plain_cpu)))
    return rows


# The stores of the peers' plot and table, in their columns' order.
PEER_STORES = ("Bounded", "BoundedPerName", "Library") + PEERS


def peer_points(runs):
    """{names: [(threads, then items per second of each of PEER_STORES)]}."""
    def rate(store, names, n):
        return value(runs, contended(store, names, n), "items_per_second")
    return {names: [tuple([n] + [rate(store, names, n) for store in PEER_STORES])
                    for n in DRAINING_THREADS]
            for names in DRAINING_NAMES}


def write_peers(path, points):
    with open(path, "w") as f:
        f.write("# threads, then per names (%s): %s items_per_second\n"
                % (", ".join(str(names) for names in DRAINING_NAMES),
                   " ".join(PEER_STORES)))
        for index, n in enumerate(DRAINING_THREADS):
            fields = [str(n)]
            for names in DRAINING_NAMES:
                fields += ["%.0f" % x for x in points[names][index][1:]]
            f.write(" ".join(fields) + "\n")


PEER_PLOT = (PLOT_HEAD % {
    "width": 1500, "panels": len(DRAINING_NAMES),
    "title": "The bounded store beside what a host would pick instead, each thread draining "
             "after 1,024 of its messages"}
    + panels(len(PEER_STORES),
             (("BoundedHitchhikerService, total bound only", 9, 2),
              ("BoundedHitchhikerService, per-name bound", 8, 2),
              ("HitchhikerServiceImpl", 5, 1), ("one std::mutex", 4, 1),
              ("16 std::mutex shards", 7, 1), ("absl::Mutex", 11, 1),
              ("TBB concurrent_hash_map", 13, 1)), 1500)
    + "unset multiplot\n")


def plot_peers(dat_path, png_path):
    script = PEER_PLOT % {"png": png_path, "dat": dat_path}
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def peer_rows(points):
    rows = []
    for names in DRAINING_NAMES:
        for point in points[names]:
            n, rates = point[0], dict(zip(PEER_STORES, point[1:]))
            best = max(rates[peer] for peer in PEERS)
            rows.append(tuple([label_of(names), n]
                              + ["%.2f M/s" % (rates[store] / 1e6) for store in PEER_STORES]
                              + ["%.2f" % (rates["Bounded"] / best),
                                 "%.2f" % (rates["BoundedPerName"] / best)]))
    return rows


def timed_row(runs, label, key):
    run = find(runs, key)
    return (label, fmt_metric(float(run["items_per_second"]), "items_per_second"),
            fmt_metric(float(run["p999_us"]), "p999_us"),
            fmt_metric(float(run["longest_us"]), "longest_us"),
            fmt_metric(float(run["slow_share"]), "slow_share"),
            fmt_metric(float(run["cpu_s"]), "cpu_s"))


def tail_rows(runs):
    return [timed_row(runs, "%s, %s" % (label_of(names), store),
                      "Tail_%s/names:%d" % (row, names))
            for names in (1, 1000)
            for row, store in (("Plain", "HitchhikerServiceImpl"),
                               ("Bounded", "BoundedHitchhikerService, total bound only"))]


BUSY_STORES = (("Mutex", "one std::mutex"), ("Absl", "one absl::Mutex"),
               ("Bounded", "BoundedHitchhikerService, total bound only"),
               ("BoundedPerName", "BoundedHitchhikerService, per-name bound"))


def busy_rows(runs):
    return [timed_row(runs, "%d threads on %d CPUs, %s" % (threads, cpus, store),
                      "Busy_%s/threads:%d/cpus:%d" % (row, threads, cpus))
            for threads, cpus in BUSY
            for row, store in BUSY_STORES]


def burst_rows(runs):
    return [(store, fmt_metric(value(runs, key, "time"), "time"))
            for suffix, label in CONFIGS
            for key, store in (("Burst_Fresh" + suffix, "a fresh bounded store, " + label),
                               ("Burst_AfterContention" + suffix,
                                "a bounded store that 64 threads contended once, " + label))]


def spread_rows(runs):
    run = find(runs, "Drain_Spread")
    drain = value(runs, "Drain_Spread", "time")
    arrival = float(run["arrival_ns"])
    messages = float(run["messages"])
    return [("%d" % float(run["processors"]), "%d" % messages, fmt_metric(arrival, "time"),
             fmt_metric(drain, "time"), "%.2f ns" % (drain / messages),
             "%.3f" % (drain / arrival))]


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return "\n".join(lines)


def plain_table(header, rows):
    cells = [header] + [[str(c).replace("**", "").replace("`", "") for c in r] for r in rows]
    widths = [max(len(row[i]) for row in cells) for i in range(len(header))]
    out = []
    for index, row in enumerate(cells):
        out.append("  ".join(cell.ljust(widths[i]) for i, cell in enumerate(row)).rstrip())
        if index == 0:
            out.append("  ".join("-" * w for w in widths))
    return "\n".join(out)


def all_medians(runs, cvs):
    rows = []
    for name in sorted(runs):
        run = runs[name]
        ns = run["real_time"] * TO_NS[run.get("time_unit", "ns")]
        cv = cvs.get(name, {}).get("real_time")
        extra = []
        for key in ("items_per_second", "destroy_ns", "side_cold_ns", "ns_per_name",
                    "resident_bytes_per_message", "heap_bytes_per_message", "p999_us",
                    "longest_us", "slow_share", "cpu_s"):
            if key in run:
                extra.append("%s=%s" % (key, fmt(float(run[key]))))
        rows.append(("`%s`" % name, fmt(ns), "%.1f%%" % (100 * cv) if cv is not None else "",
                     run.get("iterations", ""), ", ".join(extra)))
    return rows


def loads(contexts):
    """The load average (1, 5, 15 minutes) at each run's start and after it."""
    parts = []
    for index, context in enumerate(contexts):
        before = ", ".join("%.2f" % x for x in context.get("load_avg", []))
        parts.append("%s%s at the start, %s after" % (
            "run %d: " % (index + 1) if len(contexts) > 1 else "", before,
            context.get("load_after", "?").replace(" ", ", ")))
    return "; ".join(parts)


def machine(context):
    caches = ", ".join("L%d %s %d KiB" % (c["level"], c["type"], c["size"] // 1024)
                       for c in context.get("caches", []))
    return ("%s; processor %s, %s cores (nproc), %s CPUs at %s MHz; caches %s; Google "
            "Benchmark library build type %s (Debian's package; the suite itself is Release)"
            % (context.get("date", "?"), context.get("processor", "?"),
               context.get("nproc", "?"), context.get("num_cpus", "?"),
               context.get("mhz_per_cpu", "?"), caches,
               context.get("library_build_type", "?")))


def read_figures(path):
    figures = []
    with open(path) as f:
        for line in f:
            fields = line.split("#", 1)[0].split()
            if fields:
                figures.append((fields[0], fields[1]))
    return figures


def counted_rows(baseline_path, ceilings_path):
    ceilings = dict(read_figures(ceilings_path))
    return [("`%s`" % name, count, ceilings.get(name, ""))
            for name, count in read_figures(baseline_path)]


def main(argv):
    if len(argv) != 7:
        sys.stderr.write(__doc__)
        return 2
    results, doc_path, plot_path, notes_path, baseline_path, ceilings_path = argv[1:]
    paths = results.split(",")
    context, runs, cvs = load_medians(paths[0])
    loaded = [load_medians(path) for path in paths[1:]]
    others = [medians for _, medians, _ in loaded]
    contexts = [context] + [other_context for other_context, _, _ in loaded]
    goals = goal_rows(runs, others)
    goal_header = ("item", "what", "numerator", "denominator", "ratio", "goal", "holds")
    if others:
        goal_header += ("spread over %d runs" % len(paths), "held in")

    print(plain_table(goal_header, goals))
    print()
    print(plain_table(("item", "context", "numerator", "denominator", "ratio"),
                      context_rows(runs)))

    points = contention(runs)
    with open(plot_path, "w") as f:
        f.write("# threads library_items_per_second floor_items_per_second "
                "broad_lock_items_per_second\n")
        for point in points:
            f.write("%d %.0f %.0f %.0f\n" % point)
    drained = draining(runs)
    draining_path = os.path.splitext(plot_path)[0] + "-draining.dat"
    write_draining(draining_path, drained)
    plot(draining_path, os.path.join(os.path.dirname(doc_path) or ".", "contention.png"))
    peers = peer_points(runs)
    peers_path = os.path.splitext(plot_path)[0] + "-peers.dat"
    write_peers(peers_path, peers)
    plot_peers(peers_path, os.path.join(os.path.dirname(doc_path) or ".", "peers.png"))

    unit, costs = cost_rows(runs)
    with open(notes_path) as f:
        notes = f.read().strip()
    # The "holds" column is the first run's; with more runs, "held in" follows.
    held = sum(1 for row in goals if row[6] == "yes")
    heading = "## Goals (%d of %d hold)" % (held, len(goals))
    if others:
        every = "%d of %d" % (len(paths), len(paths))
        heading = "## Goals (%d of %d hold in the first run, %d in all %d runs)" % (
            held, len(goals), sum(1 for row in goals if row[-1] == every), len(paths))
    parts = [
        "# Benchmarks",
        "Generated by `scripts/bench` from one run of `bench/` (Google Benchmark, Release "
        "build, medians of the repetitions); do not edit by hand: the text after the figures "
        "comes from `bench/NOTES.md`.",
        "Machine: " + machine(context) + ".",
        "Load average (1, 5 and 15 minutes): " + loads(contexts) + ".",
        "Every timed figure is a ratio of two benchmarks of the same run, so it holds across "
        "machines better than the absolute times, which are shown only to explain the ratios; "
        "it is kept for what only time shows (contention, caches, memory). What must hold from "
        "machine to machine is counted instead: see the counted figures below.",
        heading,
        table(goal_header, goals),
        "## Context rows (no goal)",
        table(("beside item", "what", "numerator", "denominator", "ratio"), context_rows(runs)),
        "## Unit costs and hot paths",
        "Units in this run: a small `malloc`/`free` pair %s ns, an uncontended `std::mutex` "
        "lock/unlock pair %s ns, a `dynamic_cast` from `connector::Message` to the provider's "
        "message base %s ns. The estimate prices only the allocations, lock pairs and casts; "
        "what it leaves out (atomics, hashing, moves, cache misses) is the rest of the measured "
        "time." % (fmt(unit["malloc"]), fmt(unit["lock"]), fmt(unit["cast"])),
        table(("hot path", "work", "estimate", "measured"), costs),
        "## Counted figures (no timing)",
        "Instructions per operation, as `bench/instructions.baseline` holds them: counted by "
        "callgrind, the same on every run of the same build, and checked by "
        "`scripts/bench --instructions` (CI), which fails when one grows by more than 2%, "
        "unless the drain at 1,000,000 names costs within 1% of the drain at 1, unless "
        "queueing after a burst costs within 2% of queueing after the same threads in turn, "
        "and unless writing per name at 100,000 names costs within 5% of 1,000; it prints "
        "the ceilings of `bench/instructions.ceilings` (the bounded store's single-threaded "
        "figures: 1.05 times their counts on one exclusion) as goals held or not, without "
        "failing on them. The drains' "
        "`per_name_1000` figures are per name of 1,000 queued from 4 CPUs in turn, "
        "`per_spread_message` per message of one name whose 4,096 messages came from 4 CPUs "
        "interleaved. `bench/InstructionCount.cpp` says what each runs.",
        table(("figure", "instructions per operation", "ceiling"),
              counted_rows(baseline_path, ceilings_path)),
        "## Contention, every thread draining as a host does (item 11)",
        "One store made fresh for each run, queued into by 1 to 16 threads under 1 name, 10 "
        "or 1,000, every thread draining it after each 1,024 messages of its own (inside the "
        "timed region), about 262,144 messages a run, 5 runs a row, medians; every store's "
        "rows interleaved at random in one process. CPU is the process's CPU time per message "
        "queued (floor / plain / bounded). The bounded store here has the total bound only.",
        "![throughput against threads](contention.png)",
        table(("names", "threads", "bare floor", "HitchhikerServiceImpl",
               "BoundedHitchhikerService", "bounded / floor", "CPU per message",
               "CPU bounded / plain"), draining_rows(drained)),
        "## Beside what a host would pick instead (item 12)",
        "The same rows for the bounded store in both configurations (a total bound only, "
        "which lets it place a message by the processor its caller runs on; a per-name bound "
        "too, which counts per name) and for the peer stores of `bench/PeerStores.h`, behind "
        "the same interface and making the same `Future<bool>`: one `std::mutex`, 16 "
        "`std::mutex` shards, one `absl::Mutex`, a TBB `concurrent_hash_map`. The last two "
        "columns are each configuration over the best of the four peers.",
        "![throughput against threads, beside the peers](peers.png)",
        table(("names", "threads", "bounded, total bound only", "bounded, per-name bound",
               "HitchhikerServiceImpl", "one std::mutex", "16 std::mutex shards",
               "absl::Mutex", "TBB concurrent_hash_map", "total only / best peer",
               "per-name / best peer"), peer_rows(peers)),
        "### Tails at 16 threads",
        "Every `queueMessage` timed: throughput, its p99.9 and longest call, the share of "
        "the queueing time spent in calls of 1 ms or more, and the process's CPU time of a "
        "run (16 threads, 32,768 messages each). Medians over the repetitions.",
        table(("names, store", "throughput", "p99.9", "longest", "in calls >= 1 ms",
               "CPU per run"), tail_rows(runs)),
        "## Threads outnumbering cores (item 13)",
        "Every thread pinned to the same few CPUs (the last ones this process may use), 10 "
        "names, 524,288 messages a run whatever the threads, every `queueMessage` timed, 5 "
        "runs a row.",
        table(("threads, store", "throughput", "p99.9", "longest", "in calls >= 1 ms",
               "CPU per run"), busy_rows(runs)),
        "## The memory of a burst (item 15)",
        "One thread queueing under one name, draining after each 1,024 messages; time per "
        "message.",
        table(("store", "time per message"), burst_rows(runs)),
        "## One drain of messages that arrived on many processors (item 16)",
        "Threads pinned one to a CPU each (up to 15) queue about 1,000,000 messages under one "
        "name at once into a fresh bounded store (total bound only), none draining; then one "
        "`getQueuedMessages`, timed from the call to the map moved out of its future (its "
        "destruction not timed). 5 runs, medians.",
        table(("processors", "messages drained", "time to arrive", "drain", "drain per message",
               "drain / arrival"), spread_rows(runs)),
        "## Contention, names spread over 16, no draining in the timed region (item 5)",
        table(("threads", "library", "bare floor", "before the lock was narrowed",
               "library / floor", "library / before"),
              [(n, "%.2f M/s" % (lib / 1e6), "%.2f M/s" % (floor / 1e6),
                "%.2f M/s" % (broad / 1e6), "%.2f" % (lib / floor), "%.2f" % (lib / broad))
               for n, lib, floor, broad in points]),
        notes,
        "## Every median of the run",
        table(("benchmark", "ns per iteration", "cv", "repetitions", "counters"),
              all_medians(runs, cvs)),
    ]
    with open(doc_path, "w") as f:
        f.write("\n\n".join(parts) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
