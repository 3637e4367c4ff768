#!/usr/bin/env python3
"""Runs the key, store, certificate and chain-verification benchmarks of the
PowerPC benchmark build under qemu-user, as a G4 and a G3, and prints per
target a Markdown table of our time, GnuTLS's time and the ratio
GnuTLS/ours (above 1: ours faster), medians over all repetitions of all
rounds (CPU time).

    bench/ppc_gnutls_report.py build/bench-ppc --rounds 2 --json out.json

The programs name their rows in three ways, paired here: Family/impl/size
(encoder_bench, x509_bench, x509_verify_bench), Decode/<key>/<form>/<impl>
(decoder_bench) and Store/<directory|bundle>/100 beside GnuTLS/import/100
(store_bench).  The two CPU models run at the same time, each pinned to a
core of its own (--cores), every benchmark with Google Benchmark's random
interleaving so ours and GnuTLS's see the same load.
"""
import argparse
import collections
import json
import statistics
import subprocess
import sys
import threading

PROGRAMS = "decoder_bench,encoder_bench,store_bench,x509_bench,x509_verify_bench"
CPUS = {"7450": "G4", "750": "G3"}


def run(build, program, cpu, core, args):
    cmd = ["taskset", "-c", str(core), "qemu-ppc", "-L", "/usr/powerpc-linux-gnu", "-cpu", cpu,
           f"{build}/bench/{program}", "--benchmark_format=json",
           f"--benchmark_min_time={args.min_time}", f"--benchmark_repetitions={args.repetitions}",
           "--benchmark_enable_random_interleaving=true"]
    res = subprocess.run(cmd, capture_output=True, text=True)
    if res.returncode != 0:
        sys.stderr.write(f"{' '.join(cmd)} failed:\n{res.stderr}\n")
        return []
    return [(b["run_name"], b["cpu_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]])
            for b in json.loads(res.stdout)["benchmarks"]
            if b.get("run_type") == "iteration" and not b.get("error_occurred")]


def pair(name):
    """(row, implementation) of a benchmark name, or None."""
    p = name.split("/")
    if p[0] == "Decode" and len(p) == 4:
        return "/".join(p[:3]), p[3]
    if p[0] == "Store":
        return name, "kovrel"
    if p[0] == "GnuTLS" and p[1] == "import":
        return None  # the rival of every Store row, see rows()
    if len(p) == 3 and p[1] in ("kovrel", "gnutls"):
        return f"{p[0]}/{p[2]}", p[1]
    return None


def rows(medians):
    """[(row, ours, gnutls or None)], sorted by row."""
    table = collections.OrderedDict()
    store_rival = None
    for name, t in medians.items():
        if name.startswith("GnuTLS/import/"):
            store_rival = t
            continue
        pr = pair(name)
        if pr is None:
            continue
        table.setdefault(pr[0], {})[pr[1]] = t
    out = []
    for row, impl in sorted(table.items()):
        rival = store_rival if row.startswith("Store/") else impl.get("gnutls")
        out.append((row, impl.get("kovrel"), rival))
    return out


def fmt(ns):
    if ns is None:
        return "-"
    for unit, scale in (("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}".replace("e+", "e")
    return f"{ns:.3g} ns"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build", nargs="?", help="the PowerPC benchmark build (tools/build.sh bench-ppc)")
    ap.add_argument("--programs", default=PROGRAMS)
    ap.add_argument("--cpus", default="7450,750")
    ap.add_argument("--cores", default="3,4", help="one core per CPU model, separated by commas")
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--repetitions", type=int, default=5)
    ap.add_argument("--min-time", default="0.05")
    ap.add_argument("--json", help="also write the medians to this file")
    ap.add_argument("--from-json", help="print the tables of medians written earlier with --json")
    args = ap.parse_args()
    if args.from_json:
        with open(args.from_json) as f:
            medians = json.load(f)
    else:
        cpus = args.cpus.split(",")
        cores = args.cores.split(",")
        samples = {cpu: collections.defaultdict(list) for cpu in cpus}
        for _ in range(args.rounds):
            for program in args.programs.split(","):
                def one(cpu, core):
                    for name, t in run(args.build, program, cpu, core, args):
                        samples[cpu][name].append(t)
                threads = [threading.Thread(target=one, args=(cpu, cores[i % len(cores)]))
                           for i, cpu in enumerate(cpus)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
        medians = {cpu: {n: statistics.median(v) for n, v in s.items()} for cpu, s in samples.items()}
        if args.json:
            with open(args.json, "w") as f:
                json.dump(medians, f, indent=1)
    for cpu, m in medians.items():
        print(f"\nqemu-ppc -cpu {cpu} ({CPUS.get(cpu, cpu)})\n")
        print("| row | ours | GnuTLS | GnuTLS/ours |")
        print("|---|---:|---:|---:|")
        for row, ours, rival in rows(m):
            ratio = f"{rival / ours:.2f}" if ours and rival else "-"
            print(f"| {row} | {fmt(ours)} | {fmt(rival)} | {ratio} |")


if __name__ == "__main__":
    main()
