#!/usr/bin/env python3
"""Guest instructions per operation, per function, of one benchmark under
qemu-ppc.

    bench/qemu_profile.py <bench-ppc build> <program> <benchmark> [options]

  e.g.  bench/qemu_profile.py build/bench-ppc decoder_bench Decode/RSA2048/spki/kovrel

The program is linked once more, statically (<program>.static beside it,
from the link command ninja has for it, with -static added), so that the C
library's and the C++ runtime's functions sit at addresses nm knows.  The
benchmark then runs twice under qemu-ppc with the block-counting plugin
(bench/qemu_blocks_plugin.c, built by bench/build-insn-plugin.sh), with
KVRL_BENCH_ITERATIONS at --low and --high; the difference of the two
profiles over the difference of the iterations is the work of one
operation, set-up (the fixture, the program's start, the first
iteration's caches) left out; the plugin counts only the benchmark's
timed loop (from State::StartKeepRunning to FinishKeepRunning), so that
the key a benchmark makes first does not count.  Each block's
instructions go to the function its first instruction lies in.

Options: --plugin <libblocks.so> (default /tmp/qemu-plugins/libblocks.so),
--cpu 7450, --low 20, --high 120, --top 30, --json <file> (all functions),
--host (run the host build's program under callgrind instead and report
the same table of host x86-64 instructions per operation, for setting the
two side by side; give the host bench build as the first argument),
--qemu-cost (the host instructions qemu-ppc itself spends per operation,
callgrind around qemu, split into the translated code, qemu's own code and
the rest; steadier than timings on a loaded machine), --callers <function>.
"""
import argparse
import bisect
import json
import os
import re
import signal
import subprocess
import sys
import tempfile

# Python's own pipe closing (| head) ends the listing quietly.
signal.signal(signal.SIGPIPE, signal.SIG_DFL)

CROSS = "powerpc-linux-gnu-"


def static_program(build, program):
    """The statically linked copy of build/bench/<program>, relinked when
    the program is newer."""
    dyn = os.path.join(build, "bench", program)
    out = dyn + ".static"
    if os.path.exists(out) and os.path.getmtime(out) >= os.path.getmtime(dyn):
        return out
    cmds = subprocess.run(["ninja", "-C", build, "-t", "commands", "bench/" + program],
                          check=True, capture_output=True, text=True).stdout.strip().splitlines()
    link = cmds[-1]
    target = "-o bench/" + program + " "
    if target not in link:
        sys.exit("no link command for bench/%s in %s" % (program, build))
    link = link.replace(target, "-static -o bench/%s.static " % program)
    subprocess.run(["sh", "-c", link], check=True, cwd=build, stderr=subprocess.DEVNULL)
    return out


def symbols(prog, nm):
    """Sorted (address, name) of the program's functions."""
    lines = subprocess.run([nm, "-n", "-C", "--defined-only", prog], check=True,
                           capture_output=True, text=True).stdout.splitlines()
    addrs, names, marks = [], [], {}
    for line in lines:
        parts = line.split(" ", 2)
        if len(parts) != 3 or parts[1] not in "TtWwi":
            continue
        addrs.append(int(parts[0], 16))
        names.append(parts[2])
        if parts[2] in ("benchmark::State::StartKeepRunning()", "benchmark::State::FinishKeepRunning()"):
            marks[parts[2].split("::")[2][:5]] = int(parts[0], 16)
    return addrs, names, marks


def short(name):
    """A demangled name without its argument list, shortened."""
    name = re.sub(r"\[abi:[^]]*\]", "", name).replace("(anonymous namespace)", "{anon}")
    depth, cut = 0, len(name)
    for i, c in enumerate(name):
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
        elif c == "(" and depth == 0 and i > 0 and not name.startswith("(", i - 1):
            if "operator" not in name[max(0, i - 9):i] or name[i + 1:i + 2] != ")":
                cut = i
                break
    name = name[:cut]
    return name if len(name) <= 90 else name[:87] + "..."


def text_words(prog):
    """The program's .text: (address, bytes)."""
    out = subprocess.run([CROSS + "readelf", "-SW", prog], check=True, capture_output=True, text=True).stdout
    m = re.search(r"\]\s+\.text\s+PROGBITS\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)", out)
    addr, off, size = (int(x, 16) for x in m.groups())
    with open(prog, "rb") as f:
        f.seek(off)
        return addr, f.read(size)


def call_sites(blocks, prog, addrs, names, callee):
    """Calls of callee per calling function: blocks whose last instruction
    is a bl to callee's first instruction."""
    base, text = text_words(prog)
    targets = {addrs[i] for i, n in enumerate(names) if short(n) == callee}
    sites = {}
    for a, n, e, *_ in blocks:
        last = a + 4 * (n - 1)
        if not base <= last < base + len(text) - 3:
            continue
        w = int.from_bytes(text[last - base:last - base + 4], "big")
        if w >> 26 != 18 or w & 3 != 1:  # bl: primary opcode 18, AA=0, LK=1
            continue
        li = w & 0x03FFFFFC
        if li & 0x02000000:
            li -= 0x04000000
        if (last + li) & 0xFFFFFFFF in targets:
            i = bisect.bisect_right(addrs, a) - 1
            caller = short(names[i]) if i >= 0 else "?"
            sites[caller] = sites.get(caller, 0) + e
    return sites


def guest_profile(prog, bench, cpu, plugin, iterations, marks):
    with tempfile.NamedTemporaryFile(prefix="blocks.", delete=False) as f:
        out = f.name
    env = dict(os.environ, KVRL_BENCH_ITERATIONS=str(iterations))
    ran = subprocess.run(["qemu-ppc", "-L", "/usr/powerpc-linux-gnu", "-cpu", cpu, "-plugin",
                    "%s,out=%s,start=%x,stop=%x" % (plugin, out, marks["Start"], marks["Finis"]), prog, "--benchmark_filter=^%s(/iterations:[0-9]+)?$" % re.escape(bench),
                    "--benchmark_repetitions=1"], check=True, env=env, stdout=subprocess.PIPE,
                   stderr=subprocess.STDOUT, text=True).stdout
    if "Failed to match" in ran or "ERROR OCCURRED" in ran:
        sys.exit("%s: %s" % (bench, ran.strip()))
    blocks = []
    with open(out) as f:
        for line in f:
            a, n, e, isync, sync, larx = line.split()
            blocks.append((int(a, 16), int(n), int(e), int(isync), int(sync), int(larx)))
    os.unlink(out)
    return blocks


def attribute(blocks, addrs, names):
    """Instructions per function, and entries: how often a block starting
    at the function's first instruction ran (its calls, and the loops that
    branch back to its start)."""
    per, entries, isyncs = {}, {}, {}
    kinds = [0, 0, 0]
    for a, n, e, isync, sync, larx in blocks:
        i = bisect.bisect_right(addrs, a) - 1
        name = short(names[i]) if i >= 0 else "?"
        per[name] = per.get(name, 0) + n * e
        if i >= 0 and addrs[i] == a:
            entries[name] = entries.get(name, 0) + e
        if isync:
            isyncs[name] = isyncs.get(name, 0) + isync * e
        kinds[0] += isync * e
        kinds[1] += sync * e
        kinds[2] += larx * e
    return per, entries, isyncs, kinds


def host_profile(prog, bench, iterations):
    """Host instructions per function of the benchmark's timed loop: callgrind
    dumps its counts when the loop starts and again when it ends, and the
    second dump is the loop."""
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "cg.out")
        # NETTLE_FAT_OVERRIDE set: the program does not start itself again
        # (bench/support.h), which valgrind would not follow.
        env = dict(os.environ, KVRL_BENCH_ITERATIONS=str(iterations), NETTLE_FAT_OVERRIDE="none")
        subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                        "--dump-after=benchmark::State::StartKeepRunning*",
                        "--dump-before=benchmark::State::FinishKeepRunning*", prog,
                        "--benchmark_filter=^%s(/iterations:[0-9]+)?$" % re.escape(bench),
                        "--benchmark_repetitions=1"],
                       check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        loop = None
        for name in sorted(os.listdir(d)):
            with open(os.path.join(d, name), errors="replace") as f:
                head = f.read(4096)
            if "FinishKeepRunning" in head and "Trigger" in head:
                loop = os.path.join(d, name)
        if loop is None:
            sys.exit("callgrind wrote no dump at the end of the timed loop")
        text = subprocess.run(["callgrind_annotate", "--threshold=100", "--inclusive=no", loop],
                              check=True, capture_output=True, text=True).stdout
    per = {}
    for line in text.splitlines():
        # The functions under way at a dump are shown with all of its cost.
        if "PROGRAM TOTALS" in line or "(100.0%)" in line:
            continue
        m = re.match(r"\s*([\d,]+)\s+\([^)]*\)\s+(?:\S+:)?(.+?)(?: \[[^]]*\])?$", line)
        if m and not line.strip().startswith("Ir"):
            name = short(m.group(2).strip())
            per[name] = per.get(name, 0) + int(m.group(1).replace(",", ""))
    return per


def qemu_cost(prog, bench, cpu, iterations):
    """Host instructions that qemu-ppc spends on the run (callgrind around
    qemu): in the translated code, in qemu's own code (the look-up of the
    next block after a return or a jump to another page, the main loop,
    the translator) and in the rest (the C library)."""
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "cg.out")
        env = dict(os.environ, KVRL_BENCH_ITERATIONS=str(iterations))
        subprocess.run(["valgrind", "--tool=callgrind", "--smc-check=all", "--callgrind-out-file=" + out,
                        "qemu-ppc", "-L", "/usr/powerpc-linux-gnu", "-cpu", cpu, prog,
                        "--benchmark_filter=^%s(/iterations:[0-9]+)?$" % re.escape(bench),
                        "--benchmark_repetitions=1"],
                       check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        text = subprocess.run(["callgrind_annotate", "--threshold=100", out], check=True, capture_output=True,
                              text=True).stdout
    parts = {"translated code": 0, "qemu": 0, "other": 0}
    for line in text.splitlines():
        m = re.match(r"\s*([\d,]+) \([^)]*\)\s+(.*)$", line)
        if not m or "PROGRAM TOTALS" in line:
            continue
        n = int(m.group(1).replace(",", ""))
        where = m.group(2)
        if where.endswith("[???]"):
            parts["translated code"] += n
        elif "qemu-ppc]" in where:
            parts["qemu"] += n
        else:
            parts["other"] += n
    return parts


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("build")
    ap.add_argument("program")
    ap.add_argument("benchmark")
    ap.add_argument("--plugin", default="/tmp/qemu-plugins/libblocks.so")
    ap.add_argument("--cpu", default="7450")
    ap.add_argument("--low", type=int, default=20)
    ap.add_argument("--high", type=int, default=120)
    ap.add_argument("--top", type=int, default=30)
    ap.add_argument("--json")
    ap.add_argument("--host", action="store_true")
    ap.add_argument("--callers", help="also list the callers of this function (as the table names it)")
    ap.add_argument("--qemu-cost", action="store_true",
                    help="instead: the host instructions qemu-ppc spends per operation (callgrind around qemu)")
    a = ap.parse_args()
    if a.qemu_cost:
        prog = static_program(a.build, a.program)
        lo = qemu_cost(prog, a.benchmark, a.cpu, a.low)
        hi = qemu_cost(prog, a.benchmark, a.cpu, a.high)
        per = {k: (hi[k] - lo[k]) / (a.high - a.low) for k in lo}
        print("%s: %.0f host instructions per operation under qemu-ppc -cpu %s (%s)" %
              (a.benchmark, sum(per.values()), a.cpu, ", ".join("%s %.0f" % kv for kv in per.items())))
        return
    if a.host:
        prog = os.path.join(a.build, "bench", a.program)
        lo, lo_e, lo_i, lo_k = host_profile(prog, a.benchmark, a.low), {}, {}, [0, 0, 0]
        hi, hi_e, hi_i, hi_k = host_profile(prog, a.benchmark, a.high), {}, {}, [0, 0, 0]
    else:
        prog = static_program(a.build, a.program)
        addrs, names, marks = symbols(prog, CROSS + "nm")
        lo_b = guest_profile(prog, a.benchmark, a.cpu, a.plugin, a.low, marks)
        hi_b = guest_profile(prog, a.benchmark, a.cpu, a.plugin, a.high, marks)
        lo, lo_e, lo_i, lo_k = attribute(lo_b, addrs, names)
        hi, hi_e, hi_i, hi_k = attribute(hi_b, addrs, names)
    ops = a.high - a.low
    per = {k: (hi.get(k, 0) - lo.get(k, 0)) / ops for k in set(lo) | set(hi)}
    per = {k: v for k, v in per.items() if abs(v) >= 0.5}
    calls = {k: (hi_e.get(k, 0) - lo_e.get(k, 0)) / ops for k in per}
    isyncs = {k: (hi_i.get(k, 0) - lo_i.get(k, 0)) / ops for k in per}
    kinds = [(h - l) / ops for l, h in zip(lo_k, hi_k)]
    total = sum(per.values())
    entered = sum(calls.values())
    where = "host x86-64 (callgrind)" if a.host else "qemu-ppc -cpu " + a.cpu
    print("%s: %.0f instructions per operation, %s" % (a.benchmark, total, where))
    if not a.host:
        print("function entries per operation: %.0f (%.1f instructions each)" %
              (entered, total / entered if entered else 0.0))
        print("per operation: %.0f isync (each a return to qemu's main loop), %.0f sync/lwsync, "
              "%.0f load-and-reserve" % tuple(kinds))
        print("%12s %6s %9s %7s  %s" % ("insns/op", "share", "entries", "isync", "function"))
    for k, v in sorted(per.items(), key=lambda kv: -kv[1])[:a.top]:
        share = 100.0 * v / total if total else 0.0
        if a.host:
            print("%12.0f %5.1f%%  %s" % (v, share, k))
        else:
            print("%12.0f %5.1f%% %9.0f %7.0f  %s" % (v, share, calls[k], isyncs[k], k))
    if a.callers and not a.host:
        lo_c = call_sites(lo_b, prog, addrs, names, a.callers)
        hi_c = call_sites(hi_b, prog, addrs, names, a.callers)
        print("callers of %s (calls per operation):" % a.callers)
        for k in sorted(set(lo_c) | set(hi_c), key=lambda k: lo_c.get(k, 0) - hi_c.get(k, 0)):
            v = (hi_c.get(k, 0) - lo_c.get(k, 0)) / ops
            if abs(v) >= 0.5:
                print("%12.1f  %s" % (v, k))
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"benchmark": a.benchmark, "where": where, "total": total, "functions": per,
                       "entries": calls, "isync": isyncs, "isync_sync_larx": kinds}, f,
                      indent=1, sort_keys=True)


if __name__ == "__main__":
    main()
