#!/usr/bin/env python3
"""Runs the stages of tools/test.sh as a pipeline over a pool of job slots.

Every build is a stage, and so is every run of its tests; a test stage starts
as soon as its build is done, while the other builds go on.  KOVREL_JOBS
(default: the number of processors) slots are shared out: a stage that
starts takes a fair share of them (its ninja -j, ctest -j or the number of
fuzz targets at once) and gives them back when it ends.  A stage waits for
its fair share rather than starting on whatever single slot is free, so that
no run crawls along on one slot while the machine is idle later.

Each stage writes build/logs/<stage>.log.  A failing stage does not stop the
others (only the stages that need it are left out); at the end a summary
gives each stage's slots, start and time, and names every failed stage with
its log, and the command fails.
"""

import os
import subprocess
import sys
import time
from dataclasses import dataclass, field

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LOGS = os.path.join(TOP, "build", "logs")


@dataclass
class Stage:
    name: str
    what: str
    command: list  # "{jobs}" in an argument becomes the stage's slots
    needs: list = field(default_factory=list)
    env: dict = field(default_factory=dict)
    light: bool = False  # one slot is its fair share (a single process)
    weight: int = 1  # its share of the pool beside the others' (the longest chain weighs more)
    # Run state.
    slots: int = 0
    proc: object = None
    log: object = None
    start: float = 0.0
    end: float = 0.0
    cpu: float = 0.0
    status: str = "waiting"  # waiting, running, passed, FAILED, not run


def ctest(build, *extra):
    return ["ctest", "--test-dir", os.path.join(TOP, "build", build), "--output-on-failure", "-j", "{jobs}", *extra]


def stages():
    build = os.path.join(TOP, "tools", "build.sh")
    # Listed in the order they are preferred when slots are free: the runs
    # of tests before the builds (each ends a chain), and among the builds
    # the heads of the longest chains first (the PowerPC build's tests run
    # twice under qemu; the host build is the largest, its tests the
    # longest natively): those two weigh double.  The two PowerPC runs share one build directory,
    # where CTest lists each program's tests when it starts: one at a time.
    return [
        Stage("format", "layout (clang-format)", [os.path.join(TOP, "tools", "check_format.sh")], light=True),
        Stage("test-ppc-g4", "target-like (32-bit big-endian PowerPC, qemu-ppc -cpu 7450)", ctest("ppc"),
              needs=["build-ppc"], env={"KOVREL_QEMU_CPU": "7450"}, weight=2),
        Stage("test-ppc-g3", "target-like (32-bit big-endian PowerPC, qemu-ppc -cpu 750, no AltiVec)", ctest("ppc"),
              needs=["test-ppc-g4"], env={"KOVREL_QEMU_CPU": "750"}, weight=2),
        Stage("test-host", "host (x86-64, AddressSanitizer + UndefinedBehaviorSanitizer)", ctest("host"),
              needs=["build-host"], weight=2),
        Stage("test-ct", "constant time (valgrind memcheck, secrets marked undefined)", ctest("ct"),
              needs=["build-ct"]),
        Stage("test-tsan", "concurrency (clang, ThreadSanitizer)", ctest("tsan", "-L", "concurrency"),
              needs=["build-tsan"]),
        Stage("fuzz", "fuzzing (libFuzzer, every target for 20 seconds)",
              [os.path.join(TOP, "tools", "fuzz_run.sh"), "20"], needs=["build-fuzz"]),
        Stage("build-ppc", "build: ppc", [build, "ppc"], weight=2),
        Stage("build-host", "build: host", [build, "host"], weight=2),
        Stage("build-tsan", "build: tsan", [build, "tsan"]),
        Stage("build-fuzz", "build: fuzz", [build, "fuzz"]),
        Stage("build-ct", "build: ct", [build, "ct"]),
    ]


def clock(seconds):
    seconds = int(round(seconds))
    return f"{seconds // 60:d}:{seconds % 60:02d}"


def main():
    jobs_env = os.environ.get("KOVREL_JOBS", "")
    total = int(jobs_env) if jobs_env.isdigit() and int(jobs_env) > 0 else len(os.sched_getaffinity(0))
    only = sys.argv[1:]
    plan = stages()
    if only:
        unknown = [n for n in only if n not in {s.name for s in plan}]
        if unknown:
            print("unknown stage(s): " + " ".join(unknown) + "; stages: " + " ".join(s.name for s in plan),
                  file=sys.stderr)
            return 2
        # A chosen stage brings the stages it needs.
        chosen = set()
        todo = list(only)
        by_name = {s.name: s for s in plan}
        while todo:
            n = todo.pop()
            if n not in chosen:
                chosen.add(n)
                todo.extend(by_name[n].needs)
        plan = [s for s in plan if s.name in chosen]
    by_name = {s.name: s for s in plan}
    os.makedirs(LOGS, exist_ok=True)
    # At most this many stages share the pool at once (each on two slots or
    # more); a stage's fair share is the pool split by weight among the
    # stages running and the first waiting ones, up to that many.
    most_at_once = max(1, min(3, total // 2))
    least = 2 if total >= 2 * most_at_once else 1
    free = total
    t0 = time.monotonic()
    print(f"== {len(plan)} stages over {total} job slots (KOVREL_JOBS); logs in {LOGS}", flush=True)

    def ready(s):
        return s.status == "waiting" and all(by_name[n].status == "passed" for n in s.needs if n in by_name)

    while True:
        # Stages whose needs failed are not run.
        changed = True
        while changed:
            changed = False
            for s in plan:
                if s.status == "waiting" and any(by_name[n].status in ("FAILED", "not run") for n in s.needs):
                    s.status = "not run"
                    changed = True
                    print(f"-- {s.name}: not run ({', '.join(s.needs)} did not pass)", flush=True)
        running = [s for s in plan if s.status == "running"]
        waiting = [s for s in plan if ready(s)]
        # Start what a fair share allows, in the order of preference.
        for s in list(waiting):
            sharing = ([r for r in running if not r.light] + [w for w in waiting if not w.light])[:most_at_once]
            if s not in sharing and not s.light:
                sharing = sharing[:-1] + [s]
            weights = sum(x.weight for x in sharing)
            fair = 1 if s.light else max(least, round(total * s.weight / weights))
            if free < fair:
                if s.light:
                    continue
                # Its slots are kept for it: nothing after it starts first.
                break
            # Slots nobody else is waiting for go along too.
            others = [w for w in waiting if w is not s and not w.light]
            if s.light:
                give = 1
            elif not others:
                give = free
            else:
                give = fair
            give = min(give, free)
            s.slots = give
            free -= give
            s.start = time.monotonic()
            s.log = open(os.path.join(LOGS, s.name + ".log"), "w")
            env = dict(os.environ)
            env.update(s.env)
            env["KOVREL_JOBS"] = str(give)
            command = [a.replace("{jobs}", str(give)) for a in s.command]
            s.log.write("$ " + " ".join(command) + "\n")
            s.log.flush()
            s.proc = subprocess.Popen(command, stdout=s.log, stderr=subprocess.STDOUT, env=env, cwd=TOP)
            s.status = "running"
            running.append(s)
            waiting.remove(s)
            print(f"-- {clock(s.start - t0)} start {s.name} on {give} slot(s): {s.what}", flush=True)
        if not running:
            break
        # Wait for one stage to end (its processor time is its own and that
        # of every process under it).
        done = []
        while not done:
            for s in running:
                pid, status, usage = os.wait4(s.proc.pid, os.WNOHANG)
                if pid != 0:
                    s.proc.returncode = os.waitstatus_to_exitcode(status)
                    s.cpu = usage.ru_utime + usage.ru_stime
                    done.append(s)
            if not done:
                time.sleep(1)
        for s in done:
            s.end = time.monotonic()
            s.log.close()
            free += s.slots
            s.status = "passed" if s.proc.returncode == 0 else "FAILED"
            print(f"-- {clock(s.end - t0)} {s.status.lower() if s.status == 'passed' else s.status} {s.name} "
                  f"in {clock(s.end - s.start)}", flush=True)

    wall = time.monotonic() - t0
    cpu = sum(s.cpu for s in plan)
    print(f"\n== summary ({clock(wall)} in all on {total} slots; processor time {clock(cpu)}, "
          f"{cpu / wall if wall else 0:.1f} processors busy on average)")
    print(f"{'stage':<13} {'status':<8} {'slots':>5} {'start':>7} {'time':>7} {'cpu':>8}")
    for s in sorted(plan, key=lambda s: (s.status not in ("passed", "FAILED"), s.start)):
        if s.status in ("passed", "FAILED"):
            print(f"{s.name:<13} {s.status:<8} {s.slots:>5} {clock(s.start - t0):>7} {clock(s.end - s.start):>7} "
                  f"{clock(s.cpu):>8}")
        else:
            print(f"{s.name:<13} {s.status:<8}")
    failed = [s for s in plan if s.status == "FAILED"]
    skipped = [s for s in plan if s.status == "not run"]
    for s in failed:
        path = os.path.join(LOGS, s.name + ".log")
        print(f"\n== {s.name} FAILED ({s.what}); the end of {path}:")
        with open(path, errors="replace") as f:
            lines = f.readlines()
        sys.stdout.write("".join(lines[-40:]))
    if failed or skipped:
        print("\nFAILED: " + ", ".join(f"{s.name} (log: {os.path.join(LOGS, s.name + '.log')})" for s in failed) +
              ("; not run for want of them: " + ", ".join(s.name for s in skipped) if skipped else ""))
        return 1
    print("\nevery stage passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
