#!/usr/bin/env python3
"""Runs the library's benchmarks and its rivals' side by side and prints
speed ratios library/rival (above 1: the library is faster).

    bench/compare.py --host build/bench --ppc build/bench-ppc --rounds 5 --core 3

A benchmark is named <family>/<implementation>/<bytes>: the library's rows
are its forms (kovrel, or a form's name from a kForms table), the rivals'
are nettle, nettle_aes, botan, sodium, gmp (pk_bench's Diffie-Hellman), gnutls
(the certificate, key-format and verification benchmarks) and pqp (the post-quantum peers of
pq_bench), rand_bench's yardstick
aes_ctr_2x32B, and raw: the library's core routines under its provider
and envelope layers (envelope_bench), against which the layers' rows
show their share.  The size is a byte count or a unit of work
("iteration": password_kdf_bench); --programs picks the programs, e.g.

    bench/compare.py --host build/bench --programs kdf_bench,password_kdf_bench,prov_mac_bench

Each round runs every program
once on every target (the host, and the PowerPC build under qemu-user as a
G3 and as a G4), pinned to one core (taskset), with several repetitions
of every benchmark in random order (Google Benchmark's random
interleaving), so the library and its rivals see the same load.  The time
of a benchmark is the median of all its repetitions over all rounds (with
--stat min the fastest of them).  With --markdown the tables come out as
Markdown.  Rows named otherwise (Bulk/<impl>/<suite>/<size>,
Record/<version>/<suite>/<size>/<impl>), and those whose last part is no
length (Handshake/<impl>/<shape>), come out in a table of their own with
both times beside the ratio; times (and the medians --json writes) are in
nanoseconds whatever unit a program reports in.
"""
import argparse
import collections
import json
import os
import statistics
import subprocess
import sys

# aes_ctr_2x32B is no rival but rand_bench's yardstick: two 32-byte
# AES-256-CTR encryptions, which RAND_bytes(16) is to cost no more than.
RIVALS = ("nettle", "nettle_aes", "botan", "sodium", "pqp", "gmp", "gnutls", "raw", "aes_ctr_2x32B")
PROGRAMS = "digests_bench,chacha20_poly1305_bench,aes_bench,rand_bench,ecx_bench"
UNITS = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def targets(args):
    out = []
    if args.host:
        out.append(("host", args.host, []))
    if args.ppc:
        for cpu in args.cpus.split(","):
            name = {"750": "G3", "7450": "G4"}.get(cpu, cpu)
            out.append((f"qemu-ppc {name}", args.ppc,
                        ["qemu-ppc", "-L", "/usr/powerpc-linux-gnu", "-cpu", cpu]))
    return out


def run(prefix, program, args):
    cmd = ["taskset", "-c", str(args.core)] + prefix + [
        program, "--benchmark_format=json", f"--benchmark_min_time={args.min_time}",
        f"--benchmark_repetitions={args.repetitions}", "--benchmark_enable_random_interleaving=true"]
    if args.filter:
        cmd.append(f"--benchmark_filter={args.filter}")
    res = subprocess.run(cmd, capture_output=True, text=True)
    if res.returncode != 0:
        sys.stderr.write(f"{' '.join(cmd)} failed:\n{res.stderr}\n")
        return []
    try:
        report = json.loads(res.stdout)
    except json.JSONDecodeError:
        return []  # no benchmark of this program matches the filter
    out = []
    for b in report["benchmarks"]:
        if b.get("error_occurred") or b.get("run_type") != "iteration":
            continue  # a form this processor lacks, or an aggregate
        # In nanoseconds, whatever unit the program reports in, so rows of
        # different programs (a handshake and its public-key operations) compare.
        out.append((b["run_name"], b[args.clock + "_time"] * UNITS[b.get("time_unit", "ns")]))
    return out


def measure(args):
    samples = collections.defaultdict(list)  # (target, name) -> times
    plan = []
    for tname, build, prefix in targets(args):
        for prog in args.programs.split(","):
            path = os.path.join(build, "bench", prog)
            if os.path.exists(path):
                plan.append((tname, prefix, path))
    for r in range(args.rounds):
        sys.stderr.write(f"round {r + 1} of {args.rounds}\n")
        for tname, prefix, path in plan:
            for name, t in run(prefix, path, args):
                samples[(tname, name)].append(t)
    pick = min if args.stat == "min" else statistics.median
    return {k: pick(v) for k, v in samples.items()}


FAMILIES = ("SHA1", "MD5", "SHA256", "SHA512", "SHA3_256", "Poly1305", "ChaCha20", "ChaCha20Poly1305",
            "X25519_keygen", "X25519_shared", "Ed25519_sign", "Ed25519_verify", "X448_keygen", "X448_shared",
            "Ed448_sign", "Ed448_verify")


def order(impl):
    """Rows in a fixed order: the digests, the MACs and ciphers, the rest by name."""
    fam, form = impl.split("/", 1)
    return (FAMILIES.index(fam) if fam in FAMILIES else len(FAMILIES), fam, form)


def size_label(size, fams=()):
    """A byte count as a length; a unit of work, or the parameter set that is
    the post-quantum families' last name part, as written."""
    if not size.isdigit() or (fams and all(f.startswith(("MLKEM", "MLDSA", "SLHDSA")) for f in fams)):
        return size
    if fams and all(f.startswith(("RSA_", "DH_")) for f in fams):
        return f"{size} bits"  # pk_bench: the modulus length
    n = int(size)
    return f"{n // 1024} KiB" if n >= 1024 and n % 1024 == 0 else f"{n} B"


def size_key(size):
    """Lengths in order, then units of work by name."""
    return (0, int(size), "") if size.isdigit() else (1, 0, size)


def human(ns):
    """A time in nanoseconds as a short figure with its unit."""
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def other_pairs(times, paired):
    """Rows outside the <family>/<implementation>/<size> scheme, such as
    Bulk/kovrel/<suite>/16384 or Record/<version>/<suite>/<size>/kovrel: a
    kovrel row beside each rival row whose name differs only there.
    [(row with the implementation left out, rival, ours, rival's)]."""
    out = []
    for name in sorted(times):
        parts = name.split("/")
        # Rows the tables above paired already, but for those whose last part
        # is no length (a handshake's shape): their times are wanted too.
        if (name in paired and parts[-1].isdigit()) or "kovrel" not in parts:
            continue
        i = parts.index("kovrel")
        for rival in RIVALS:
            other = "/".join(parts[:i] + [rival] + parts[i + 1:])
            if other in times:
                out.append(("/".join(parts[:i] + parts[i + 1:]), rival, times[name], times[other]))
    return out


def tables(med, markdown):
    by_target = collections.defaultdict(dict)
    for (tname, name), t in med.items():
        by_target[tname][name] = t
    for tname, times in by_target.items():
        # A family's columns are the lengths its benchmarks ran; families
        # with the same lengths share a table.
        sizes = collections.defaultdict(set)
        for n in times:
            sizes[n.split("/")[0]].add(n.rsplit("/", 1)[1])
        groups = collections.defaultdict(list)
        paired = set()
        # Names of two parts (ct_bench's SCT_LIST_validate/3) have no
        # implementation to pair.
        ours = sorted({n.rsplit("/", 1)[0] for n in times if n.count("/") >= 2 and n.split("/")[1] not in RIVALS},
                      key=order)
        for impl in ours:
            fam = impl.split("/")[0]
            cols = tuple(sorted(sizes[fam], key=size_key))
            for rival in RIVALS:
                cells = []
                for size in cols:
                    a, b = times.get(f"{impl}/{size}"), times.get(f"{fam}/{rival}/{size}")
                    cells.append(f"{b / a:.2f}" if a and b else "-")
                    if a and b:
                        paired.add(f"{impl}/{size}")
                if any(c != "-" for c in cells):
                    groups[cols].append((impl, rival, cells))
        for cols, rows in groups.items():
            labels = [size_label(c, {impl.split("/")[0] for impl, _, _ in rows}) for c in cols]
            print(f"\n{tname}: speed ratio library/rival ({', '.join(labels)})\n")
            if markdown:
                print("| library | rival | " + " | ".join(labels) + " |")
                print("|---|---|" + "---|" * len(cols))
                for impl, rival, cells in rows:
                    print(f"| {impl} | {rival} | " + " | ".join(cells) + " |")
            else:
                for impl, rival, cells in rows:
                    print(f"  {impl:32} {rival:13} " + "  ".join(f"{c:>6}" for c in cells))
        rest = other_pairs(times, paired)
        if rest:
            print(f"\n{tname}: time of a run, ours and the rival's, and the speed ratio library/rival\n")
            if markdown:
                print("| row | rival | ours | rival's | ratio |")
                print("|---|---|---:|---:|---:|")
            for row, rival, a, b in rest:
                if markdown:
                    print(f"| {row} | {rival} | {human(a)} | {human(b)} | {b / a:.2f} |")
                else:
                    print(f"  {row:40} {rival:13} {human(a):>9} {human(b):>9} {b / a:6.2f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", help="the host benchmark build (tools/build.sh bench)")
    ap.add_argument("--ppc", help="the PowerPC benchmark build (tools/build.sh bench-ppc)")
    ap.add_argument("--cpus", default="750,7450", help="qemu CPU models for the PowerPC build")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--repetitions", type=int, default=5, help="repetitions of each benchmark per round")
    ap.add_argument("--core", type=int, default=3, help="the core every run is pinned to")
    ap.add_argument("--min-time", default="0.05", help="seconds per repetition of a benchmark")
    ap.add_argument("--filter", help="only the benchmarks this regular expression matches")
    ap.add_argument("--programs", default=PROGRAMS, help="the benchmark programs to run, separated by commas")
    ap.add_argument("--clock", choices=("real", "cpu"), default="real",
                    help="wall-clock time, or the process's CPU time (less moved by other work on a busy machine)")
    ap.add_argument("--stat", choices=("median", "min"), default="median",
                    help="a benchmark's time over its runs: the median, or the fastest run (less moved by "
                         "other work on a shared machine)")
    ap.add_argument("--markdown", action="store_true")
    ap.add_argument("--json", help="also write the medians to this file")
    ap.add_argument("--from-json", help="print the tables of medians written earlier with --json")
    args = ap.parse_args()
    if args.from_json:
        with open(args.from_json) as f:
            tables({tuple(k.split("|", 1)): v for k, v in json.load(f).items()}, args.markdown)
        return
    if not args.host and not args.ppc:
        ap.error("give --host, --ppc or both")
    med = measure(args)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({f"{t}|{n}": v for (t, n), v in med.items()}, f, indent=1)
    tables(med, args.markdown)


if __name__ == "__main__":
    main()
