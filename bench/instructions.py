#!/usr/bin/env python3
"""The instruction-count gate: counts the hot operations and checks them.

Usage: instructions.py DRIVER BASELINE CEILINGS WORKDIR [--update]

Runs each figure of DRIVER (hitchhiker_instructions) under callgrind, each in
a process of its own with its dump in WORKDIR, and prints each figure's
instructions per operation beside its baseline in BASELINE. Fails (status 1)
when a figure grows by more than 2% over its baseline, when a figure and the
baseline do not name the same figures, unless the
drain at 1,000,000 names costs within 1% of the drain at 1 name (constant
time), and unless writing costs within 5% per name at 100,000 names of what
it costs at 1,000 (linear). With --update it writes the figures counted as
the new baseline instead of comparing them; the shape checks still apply.
CEILINGS holds goals, fixed counts that a renewed baseline does not move:
each is printed as held or not, and a figure over its ceiling is a goal not
yet reached, said in the output, not a failure of the gate (the gate is
about regressions against the baseline). Standard library only.
"""

import concurrent.futures
import os
import re
import shutil
import subprocess
import sys

GROWTH_ALLOWED = 0.02

# (what, numerator, denominator, allowed difference)
SHAPES = [
    ("constant time: the drain at 1,000,000 names / at 1 name",
     "drain_1000000", "drain_1", 0.01),
    ("no history: an empty drain after 100,000 failed cycles / the first one",
     "empty_drain_after_failures_bounded", "drain_empty_bounded", 0.01),
    ("no memory of a burst: bounded queueMessage after 64 threads contended the store / "
     "after 64 threads queued into it in turn", "bounded_queue_after_burst",
     "bounded_queue_after_turns", 0.02),
    ("no memory of a burst, total bound only: queueMessage after 64 threads contended the "
     "store / after 64 threads queued into it in turn", "total_bound_queue_after_burst",
     "total_bound_queue_after_turns", 0.02),
    ("linear: writing per name at 100,000 names / at 1,000 names",
     "write_per_name_100000", "write_per_name_1000", 0.05),
]

# The harness's own cost per operation (the driver's empty operation), taken
# off every other figure; not a figure of the library, so not in the baseline.
HARNESS = "empty"

# The optional x86-64 features by which glibc picks its string functions
# (memcpy, strcmp, ...) for the processor it runs on, all switched off: the
# baseline SSE2 versions run on every x86-64 processor, so the counts do not
# follow the processor the gate runs on.
PINNED_CPU = "glibc.cpu.hwcaps=" + ",".join("-" + feature for feature in (
    "AVX", "AVX2", "AVX512F", "AVX512VL", "AVX512BW", "AVX512DQ", "AVX512CD", "ERMS", "FSRM",
    "SSSE3", "SSE4_1", "SSE4_2", "BMI1", "BMI2", "LZCNT", "MOVBE", "POPCNT", "RTM", "FMA",
    "FMA4", "F16C", "Fast_Unaligned_Load", "Fast_Unaligned_Copy", "Fast_Copy_Backward",
    "Fast_Rep_String", "Prefer_ERMS", "Prefer_FSRM", "Prefer_PMINUB_for_stringop",
    "AVX_Fast_Unaligned_Load"))

BASELINE_HEADER = """\
# Instructions per operation of the hot paths, counted by callgrind: see
# bench/InstructionCount.cpp for what each figure runs, CONTRIBUTING.md for
# the gate. scripts/bench --instructions fails when a figure grows by more
# than 2% over the figure here. Renewed only by
# scripts/bench --instructions --update, in the commit that says why.
"""

TRIGGER = re.compile(r"^desc: Trigger: Client Request: (\S+) (\d+) (\d+)$")


def figure_names(driver):
    return subprocess.check_output([driver, "--list"], text=True).split()


def count_figure(driver, workdir, name):
    """Runs one figure under callgrind, in a process of its own; returns the
    path of its dump."""
    out = os.path.join(workdir, name + ".out")
    # --fair-sched=yes: valgrind runs one thread at a time, and hands the
    # processor over in turn (a ticket lock) rather than to whichever thread
    # grabs it first, so the threads of a figure's setup (the burst's) meet
    # in the same order on every run. Single-threaded figures count the same
    # either way.
    command = ["valgrind", "--tool=callgrind", "--fair-sched=yes", "--instr-atstart=no",
               "--collect-atstart=no",
               "--callgrind-out-file=" + out, driver, name]
    env = dict(os.environ, GLIBC_TUNABLES=PINNED_CPU)
    with open(out + ".log", "w") as log:
        status = subprocess.call(command, env=env, stdout=log, stderr=log)
    if status != 0:
        raise RuntimeError("figure %s failed under valgrind (status %d); see %s.log"
                           % (name, status, out))
    return out + ".1"


def count_all(driver, workdir):
    """[(name, ops, units, instructions)] of every figure, in the driver's
    order. The figures run at once, each alone in its process: the counts do
    not depend on the load."""
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    names = figure_names(driver)
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        dumps = list(pool.map(lambda name: count_figure(driver, workdir, name), names))
    return [read_dump(path) for path in dumps]


def read_dump(path):
    """(name, ops, units, instructions) of one dump. Only the totals are read:
    callgrind counts calls whether or not it collects, so the call counts of
    a dump include the uncounted work around each operation."""
    label, total = None, None
    with open(path) as f:
        for line in f:
            trigger = TRIGGER.match(line.rstrip("\n"))
            if trigger:
                label = trigger.groups()
            elif line.startswith("totals:"):
                total = int(line.split()[1])
    if label is None or total is None:
        raise RuntimeError("%s is not a dump of the driver's" % path)
    return label[0], int(label[1]), int(label[2]), total


def per_op(dumps):
    """{figure: instructions per operation and unit, to a tenth, as the
    baseline keeps them}, and the harness's instructions per operation."""
    harness = [total / ops for name, ops, _, total in dumps if name == HARNESS]
    if not harness:
        raise RuntimeError("the driver dumped no figure named %s" % HARNESS)
    figures = {}
    for name, ops, units, total in dumps:
        if name != HARNESS:
            figures[name] = round((total / ops - harness[0]) / units, 1)
    return figures, harness[0]


def read_baseline(path):
    baseline = {}
    with open(path) as f:
        for line in f:
            fields = line.split("#", 1)[0].split()
            if fields:
                baseline[fields[0]] = float(fields[1])
    return baseline


def read_ceilings(path):
    """{figure: (ceiling, the count it was set from)}: each line names a
    figure, its ceiling and, after "#", the count and the factor it came
    from."""
    ceilings = {}
    with open(path) as f:
        for line in f:
            fields = line.split("#", 1)[0].split()
            if fields:
                ceilings[fields[0]] = float(fields[1])
    return ceilings


def check_ceilings(figures, ceilings):
    """Prints each goal; returns the failures (only a goal's figure that was
    not counted: a goal over its ceiling is reported, not failed)."""
    failures = []
    missed = 0
    for name, ceiling in ceilings.items():
        if name not in figures:
            failures.append("%s has a ceiling but was not counted" % name)
            continue
        holds = figures[name] <= ceiling
        print("ceiling of %s: %.1f <= %.1f: %s" % (name, figures[name], ceiling,
                                                   "holds" if holds else "NOT HELD"))
        if not holds:
            missed += 1
    print("ceilings (goals): %d of %d held" % (len(ceilings) - missed, len(ceilings)))
    return failures


def write_baseline(path, figures):
    with open(path, "w") as f:
        f.write(BASELINE_HEADER)
        for name, instructions in figures.items():
            f.write("%s %.1f\n" % (name, instructions))


def compare(figures, baseline):
    """Prints each figure beside its baseline; returns the failures."""
    failures = []
    print("%-24s %16s %12s %9s" % ("figure", "instructions/op", "baseline", "change"))
    for name, instructions in figures.items():
        before = baseline.get(name)
        if before is None:
            failures.append("%s has no baseline" % name)
            change = "new"
        else:
            growth = instructions / before - 1
            change = "%+.2f%%" % (100 * growth)
            if growth > GROWTH_ALLOWED:
                failures.append("%s grew by %s (at most %+.0f%%)"
                                % (name, change, 100 * GROWTH_ALLOWED))
        print("%-24s %16.1f %12s %9s" % (name, instructions,
                                         "-" if before is None else "%.1f" % before, change))
    failures += ["%s is in the baseline but was not counted" % name
                 for name in baseline if name not in figures]
    return failures


def check_shapes(figures):
    failures = []
    for what, numerator, denominator, allowed in SHAPES:
        ratio = figures[numerator] / figures[denominator]
        holds = abs(ratio - 1) <= allowed
        print("%s = %.4f (within %.0f%%): %s" % (what, ratio, 100 * allowed,
                                                  "holds" if holds else "FAILS"))
        if not holds:
            failures.append("%s is %.4f" % (what, ratio))
    return failures


def main(argv):
    args = [arg for arg in argv[1:] if arg != "--update"]
    if len(args) != 4:
        sys.stderr.write(__doc__)
        return 2
    driver, baseline_path, ceilings_path, workdir = args
    figures, harness = per_op(count_all(driver, workdir))
    print("harness, taken off each figure: %.1f instructions per operation" % harness)
    if "--update" in argv:
        write_baseline(baseline_path, figures)
        print("wrote %s" % baseline_path)
        failures = []
    else:
        failures = compare(figures, read_baseline(baseline_path))
    failures += check_ceilings(figures, read_ceilings(ceilings_path))
    failures += check_shapes(figures)
    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
