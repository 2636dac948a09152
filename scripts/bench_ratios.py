#!/usr/bin/env python3
"""Prints our time against each peer's from a Google Benchmark JSON file.

Benchmark names: <case>/<implementation>[/<arguments>]; "tolvnet" is ours.

Counters whose name says they are sizes (bytes held, heap taken, a library's
size: any name with "bytes" that is not a rate) are printed as sizes with
their unit, ours beside the peer's, never as a ratio of times.  A case that
measures only sizes (its name ends in "_size", or its runs carry the label
"sizes") prints no time ratio at all: its time means nothing.

With repetitions (scripts/bench runs every case several times, the cases of
all sides interleaved in random order, so that a slow spell of a shared
machine does not fall on one side only), each figure is the median over the
repetitions, and the time ratio is followed by the range of the ratios of
the single repetitions.
"""
import json
import statistics
import sys
from collections import OrderedDict

IGNORED = {"times", "name", "run_name", "run_type", "repetitions", "repetition_index", "threads",
           "iterations", "real_time", "cpu_time", "time_unit", "family_index",
           "per_family_instance_index", "aggregate_name", "aggregate_unit", "label",
           "error_occurred", "error_message"}


def is_size(key):
    return "bytes" in key and "per_second" not in key


def size_text(v):
    """A byte count with a binary unit: 56 B, 19.3 KiB, 2.10 MiB."""
    for unit, scale in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if abs(v) >= scale:
            return f"{v / scale:.3g} {unit}" if abs(v) / scale < 100 else f"{v / scale:.0f} {unit}"
    return f"{v:.3g} B" if v != int(v) else f"{int(v)} B"


def value_text(key, v):
    return size_text(v) if is_size(key) else f"{v:.6g}"


def sizes_only(case, runs):
    return case.endswith("_size") or any(b.get("label") == "sizes" for b in runs)


def counters(b):
    out = OrderedDict()
    for key, v in b.items():
        if key in IGNORED:
            continue
        try:
            out[key] = float(v)
        except (TypeError, ValueError):
            continue
    return out


def median_run(reps):
    """One run whose time and counters are the medians of the repetitions;
    "times" keeps every repetition's time, in the order they ran."""
    b = dict(reps[0])
    b["real_time"] = statistics.median(r["real_time"] for r in reps)
    for key, v in counters(reps[0]).items():
        b[key] = statistics.median(float(r.get(key, v)) for r in reps)
    b["times"] = [r["real_time"] for r in reps]
    return b


def spread(ours, peer):
    """The lowest and highest ratio of single repetitions, repetition i of
    the peer against repetition i of ours; None for a single run."""
    pairs = [(p, o) for p, o in zip(peer["times"], ours["times"]) if o]
    if len(pairs) < 2:
        return None
    ratios = [p / o for p, o in pairs]
    return min(ratios), max(ratios)


def main(path):
    try:
        with open(path) as f:
            data = json.load(f)
    except (OSError, ValueError):
        print("  (no results: the filter matched nothing, or the program wrote none)")
        return
    # The repetitions of each benchmark, in the order of their first run.
    runs = OrderedDict()
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate" or b.get("error_occurred"):
            continue
        runs.setdefault(b["name"], []).append(b)
    order = sorted(runs, key=lambda name: (runs[name][0].get("family_index", 0),
                                           runs[name][0].get("per_family_instance_index", 0)))
    groups = OrderedDict()
    for name in order:
        parts = name.split("/")
        if len(parts) < 2:
            continue
        case, impl, args = parts[0], parts[1], "/".join(parts[2:])
        groups.setdefault((case, args), OrderedDict())[impl] = median_run(runs[name])
    for (case, args), impls in groups.items():
        ours = impls.get("tolvnet")
        label = case + ("/" + args if args else "")
        only_sizes = sizes_only(case, impls.values())
        if ours is None:
            for impl, b in impls.items():
                what = "" if only_sizes else f" {b['real_time']:.1f} {b['time_unit']}"
                print(f"  {label}: {impl}{what} (no tolvnet run)")
                for key, v in counters(b).items():
                    print(f"      {key}: {impl} {value_text(key, v)}")
            continue
        mine = counters(ours)
        shown = set()
        for impl, peer in impls.items():
            if impl == "tolvnet":
                continue
            theirs = counters(peer)
            if only_sizes:
                print(f"  {label}: sizes, tolvnet against {impl}")
            else:
                ratio = peer["real_time"] / ours["real_time"] if ours["real_time"] else float("inf")
                lo_hi = spread(ours, peer)
                runs_text = f" (repetitions {lo_hi[0]:.2f}-{lo_hi[1]:.2f})" if lo_hi else ""
                print(f"  {label}: tolvnet {ours['real_time']:.1f} {ours['time_unit']}, "
                      f"{impl} {peer['real_time']:.1f} {peer['time_unit']}: "
                      f"{ratio:.2f}x {'faster' if ratio >= 1 else 'slower'}{runs_text}")
            for key, a in mine.items():
                if key not in theirs:
                    continue
                p = theirs[key]
                shown.add(key)
                if p == 0:
                    note = "both none" if a == 0 else f"{impl} none"
                elif is_size(key):
                    note = f"tolvnet {a / p:.3g} of it"
                else:
                    note = f"tolvnet/{impl} = {a / p:.3g}"
                print(f"      {key}: tolvnet {value_text(key, a)}, {impl} {value_text(key, p)} ({note})")
        if len(impls) == 1:
            what = "" if only_sizes else f" {ours['real_time']:.1f} {ours['time_unit']}"
            print(f"  {label}: tolvnet{what}")
        # Figures only our side reports (the slab's share of the heap, ...).
        for key, a in mine.items():
            if key not in shown:
                print(f"      {key}: tolvnet {value_text(key, a)}")


if __name__ == "__main__":
    for p in sys.argv[1:]:
        main(p)
