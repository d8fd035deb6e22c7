#!/usr/bin/env python3
"""Runs collect side by side with the floor and with the peers a user would
pick instead, and prints a table per corpus.

usage: run.py --collect BIN --floor BIN --corpus DIR [--corpus DIR ...]
              [--rounds N] [--extensions LIST] [--out DIR]

Commands run in alternating rounds (collect, floor, peers, collect, ...),
every other round in the reverse order, so drift of the machine reaches
each of them alike; the table shows medians.
Wall time is measured around each run, CPU time (user + system, children
included) comes from wait4.
"""
import argparse
import os
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


DROP_CACHES = "/proc/sys/vm/drop_caches"


def drop_caches():
    os.sync()
    with open(DROP_CACHES, "w") as f:
        f.write("3\n")


def run_once(argv, cold=False):
    if cold:
        drop_caches()
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if proc.returncode != 0:
        raise SystemExit(f"failed ({proc.returncode}): {shlex.join(argv)}\n{err}")
    return wall, usage.ru_utime + usage.ru_stime


def peak_rss_kib(argv):
    if not shutil.which("/usr/bin/time") and not os.path.exists("/usr/bin/time"):
        return None
    out = subprocess.run(["/usr/bin/time", "-v"] + argv, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True, check=True).stderr
    match = re.search(r"Maximum resident set size \(kbytes\): (\d+)", out)
    return int(match.group(1)) if match else None


def syscalls(argv):
    if not shutil.which("strace"):
        return None
    with tempfile.NamedTemporaryFile("r") as log:
        subprocess.run(["strace", "-c", "-f", "-o", log.name] + argv, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        text = log.read()
    # The closing line: % time, seconds, usecs/call, calls, [errors,] total.
    for line in reversed(text.splitlines()):
        fields = line.split()
        if fields and fields[-1] == "total":
            return int(fields[3])
    return None


def largest_file(corpus):
    largest = 0
    for root, _, files in os.walk(corpus, followlinks=True):
        for name in files:
            try:
                largest = max(largest, os.stat(os.path.join(root, name)).st_size)
            except OSError:
                pass
    return largest


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--collect", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--corpus", action="append", required=True)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--extensions", default="rs,txt,svg")
    parser.add_argument("--out", default="/dev/shm/collect-bench")
    parser.add_argument("--plain", help="a launcher that makes collect read plainly (no io_uring)")
    parser.add_argument("--cold", action="store_true", help="drop the page cache before every run")
    args = parser.parse_args()
    if args.cold and not os.access(DROP_CACHES, os.W_OK):
        print(f"cold mode drops the page cache through {DROP_CACHES}, which needs root: skipped")
        return

    os.makedirs(args.out, exist_ok=True)
    exts = args.extensions.split(",")
    for corpus in args.corpus:
        corpus = os.path.abspath(corpus)
        out = args.out
        bundle = os.path.join(out, "collect", "collect_data_time.clt")
        floor_bundle = os.path.join(out, "floor.clt")
        iname = " -o ".join(f"-iname '*.{e}'" for e in exts)
        find = f"find -L {shlex.quote(corpus)} -type f \\( {iname} \\) -print0"
        commands = {
            "collect": [args.collect, corpus, os.path.join(out, "collect"), args.extensions],
        }
        if args.plain:
            # Plain reads start through a launcher: collect is started the
            # same way beside them, refused nothing, for their ratio.
            commands["collect, launched"] = [args.plain, "--none", args.collect, "collect", corpus,
                                             os.path.join(out, "launched"), args.extensions]
            commands["collect, plain reads"] = [args.plain, args.collect, "collect", corpus,
                                                os.path.join(out, "plain"), args.extensions]
        commands.update({
            "floor": [args.floor, corpus, floor_bundle, args.extensions],
            "find/xargs tail": ["sh", "-c", f"{find} | xargs -0 tail -n +1 > {out}/tail.out"],
            "find/xargs cat": ["sh", "-c", f"{find} | xargs -0 cat > {out}/cat.out"],
        })
        if shutil.which("rg"):
            globs = " ".join(f"--iglob '*.{e}'" for e in exts)
            commands["rg"] = ["sh", "-c", f"RIPGREP_CONFIG_PATH= rg -uuu -a -L -N --heading {globs} '' "
                                          f"{shlex.quote(corpus)} > {out}/rg.out"]
            # Reads every byte of every file on every core, and prints a count.
            commands["rg -c"] = ["sh", "-c", f"RIPGREP_CONFIG_PATH= rg -uu -L {globs} -c '' "
                                             f"{shlex.quote(corpus)} > {out}/rg-c.out"]
        # A warm-up round fills the page cache (a cold run empties it first).
        warm_up = {name: run_once(argv, args.cold) for name, argv in commands.items()}
        # Runs this short drift by more than they differ: more pairs. The
        # warm-up may have met a cold cache, so a second run is asked too.
        rounds = args.rounds
        shortest = min(warm_up["collect"][0], run_once(commands["collect"], args.cold)[0])
        if rounds > 1 and shortest < 0.1:
            rounds = max(rounds, 41)
        samples = {name: [] for name in commands}
        # Every other round runs in the reverse order, so that no command
        # always follows the same one.
        for round_index in range(rounds):
            order = list(commands.items())
            if round_index % 2:
                order.reverse()
            for name, argv in order:
                samples[name].append(run_once(argv, args.cold))

        with open(bundle, "rb") as a, open(floor_bundle, "rb") as b:
            floor_bytes = b.read()
            same = a.read() == floor_bytes
        if args.plain:
            for way in ("plain", "launched"):
                with open(os.path.join(out, way, "collect_data_time.clt"), "rb") as p:
                    same = same and p.read() == floor_bytes
        summary = subprocess.run(commands["collect"], capture_output=True, text=True, check=True).stdout
        collected = int(re.search(r"Collected (\d+) files", summary).group(1))

        wall = {name: statistics.median(s[0] for s in runs) for name, runs in samples.items()}
        cpu = {name: statistics.median(s[1] for s in runs) for name, runs in samples.items()}

        # Ratios taken pair by pair within a round, then their median: each
        # pair shares the machine's state of that moment.
        def paired(name, other, field=0):
            return statistics.median(a[field] / b[field] if b[field] > 0 else float("nan")
                                     for a, b in zip(samples[name], samples[other]))
        peers = [name for name in commands if not name.startswith("collect") and name != "floor"]
        best_peer = min(peers, key=lambda name: wall[name])
        mode = ", cold cache" if args.cold else ""
        print(f"\n### {os.path.basename(corpus)}: {collected} files collected, {rounds} rounds{mode}\n")
        print("| command | median wall s | median CPU s | wall / collect, pair by pair |")
        print("|---|---:|---:|---:|")
        for name in commands:
            print(f"| {name} | {wall[name]:.3f} | {cpu[name]:.3f} | {paired(name, 'collect'):.2f} |")
        print()
        print(f"- collect / floor, pair by pair: {paired('collect', 'floor'):.3f} (wall), "
              f"{paired('collect', 'floor', 1):.3f} (CPU)")
        if "collect, plain reads" in commands:
            print(f"- collect / plain reads, both started through the launcher, pair by pair: "
                  f"{paired('collect, launched', 'collect, plain reads'):.3f} (wall), "
                  f"{paired('collect, launched', 'collect, plain reads', 1):.3f} (CPU)")
        if "rg -c" in commands:
            print(f"- collect / rg -c, pair by pair: {paired('collect', 'rg -c'):.3f} (wall), "
                  f"{paired('collect', 'rg -c', 1):.3f} (CPU)")
        print(f"- collect / best peer ({best_peer}), pair by pair: "
              f"{paired('collect', best_peer):.3f}")
        rss = peak_rss_kib(commands["collect"])
        floor_rss = peak_rss_kib(commands["floor"])
        largest = largest_file(corpus)
        if rss is not None:
            print(f"- peak resident memory: collect {rss / 1024:.1f} MiB, floor {floor_rss / 1024:.1f} MiB, "
                  f"largest input {largest / 1048576:.1f} MiB (budget {largest / 1048576 + 64:.1f} MiB)")
        calls = syscalls(commands["collect"])
        floor_calls = syscalls(commands["floor"])
        if calls is not None and collected:
            print(f"- system calls per collected file: collect {calls / collected:.2f}, "
                  f"floor {floor_calls / collected:.2f}")
        print(f"- collect's bundles equal the floor's: {'yes' if same else 'NO'}")
        if not same:
            sys.exit(1)


if __name__ == "__main__":
    main()
