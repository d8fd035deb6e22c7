#!/usr/bin/env python3
"""Runs collect side by side with the floor, its own plain reads, rg and
(on big) cat, and prints a Markdown table per corpus and mode, then a
summary.

usage: run.py --collect BIN --floor BIN [--plain LAUNCHER]
              --corpus DIR [EXTENSIONS] [--corpus DIR [EXTENSIONS] ...]
              [--warm] [--tmpfs] [--cold] [--rounds N] [--cold-rounds N]
              [--extensions LIST] [--out DIR] [--state TEXT]

Modes (--warm when none is given):
  --warm   the corpora where they are, page cache warm: one unmeasured run of
           every command first
  --tmpfs  each corpus copied to a tmpfs this script mounts (as root; else a
           directory under /dev/shm), warm; the copy is removed after it
  --cold   the corpora where they are, the page cache dropped before every
           run (needs root; skipped with a note without it, and where the
           corpus lies on tmpfs)

Every round runs each command once (collect; collect through the launcher
refusing nothing; plain reads, collect through the launcher refusing it
threads; the floor; rg; cat on a corpus named big), every other round in the
reverse order, so that drift of the machine reaches each of them alike and
no command always follows the same one. Each table shows medians of wall
time (around each run) and CPU time (user + system, from wait4), and each
ratio is the median of the ratios of the two commands' runs in one round.
Rounds: --rounds (10) warm, --cold-rounds (5) cold, and at least 41 where
collect takes under 100 ms (a single round stays one). Every output is
removed before each run and after it; bundles are compared with the floor's
in the last round. A corpus DIR with a DIR.json beside it (make_corpus.py
writes one for real) takes its extension list and description from it.
Tables go to standard output, progress to standard error.
"""
import argparse
import glob
import hashlib
import json
import os
import platform
import re
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

DROP_CACHES = "/proc/sys/vm/drop_caches"
BUNDLE = "collect_data_time.clt"
SHORT_RUN = 0.1
SHORT_ROUNDS = 41


def note(text):
    print(text, file=sys.stderr, flush=True)


def fs_type(path):
    """The type of the file system holding path, from the mount table."""
    path = os.path.realpath(path)
    best, kind = "", "unknown"
    with open("/proc/self/mountinfo") as table:
        for line in table:
            fields = line.split()
            point = fields[4].encode().decode("unicode_escape")
            after = fields[fields.index("-") + 1]
            if (path == point or path.startswith(point.rstrip("/") + "/")) and len(point) >= len(best):
                best, kind = point, after
    return kind


def page_cache_drops():
    with open("/proc/vmstat") as stats:
        for line in stats:
            if line.startswith("drop_pagecache "):
                return int(line.split()[1])
    return None


def mem_available():
    with open("/proc/meminfo") as info:
        for line in info:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def tree_bytes(path):
    total = 0
    for root, _, files in os.walk(path):
        for name in files:
            try:
                total += os.lstat(os.path.join(root, name)).st_size
            except OSError:
                pass
    return total


def largest_file(corpus):
    largest = 0
    for root, _, files in os.walk(corpus, followlinks=True):
        for name in files:
            try:
                largest = max(largest, os.stat(os.path.join(root, name)).st_size)
            except OSError:
                pass
    return largest


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while piece := f.read(1 << 22):
            h.update(piece)
    return h.hexdigest()


def remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def seconds(value):
    if value != value:
        return "n/a"
    if value >= 1:
        return f"{value:.2f} s"
    if value >= 0.1:
        return f"{value:.3f} s"
    if value >= 0.01:
        return f"{value * 1000:.1f} ms"
    return f"{value * 1000:.2f} ms"


def ratio(value):
    return "n/a" if value is None or value != value else f"{value:.2f}"


def mib(kib):
    return "n/a" if kib is None else f"{kib / 1024:.1f} MiB"


def size(count):
    if count >= 1 << 20:
        return f"{count / 1048576:.1f} MiB"
    return f"{count / 1024:.1f} KiB"


def plural(count, word):
    return f"{count:,} {word}{'' if count == 1 else 's'}"


class Command:
    def __init__(self, name, label, writes, argv, output, stdout=None, bundle=False, ok=(0,)):
        self.name = name          # key
        self.label = label        # Markdown for the table
        self.writes = writes      # what it writes, for the table
        self.argv = argv
        self.output = output      # the file it writes, removed around each run
        self.stdout = stdout
        self.bundle = bundle      # compared with the floor's bundle
        self.ok = ok
        self.last_code = None


class Tmpfs:
    """A tmpfs for the corpus copies: mounted here as root, else /dev/shm."""

    def __init__(self):
        self.path = None
        self.mounted = False
        self.why_not = None

    def get(self):
        if self.path or self.why_not:
            return self.path
        if os.geteuid() == 0 and shutil.which("mount"):
            path = tempfile.mkdtemp(prefix="collect-bench-tmpfs.", dir="/tmp")
            done = subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "collect-bench", path],
                                  stderr=subprocess.PIPE, text=True)
            if done.returncode == 0:
                self.path, self.mounted = path, True
                return path
            os.rmdir(path)
        if os.path.isdir("/dev/shm") and fs_type("/dev/shm") == "tmpfs":
            self.path = tempfile.mkdtemp(prefix="collect-bench-corpus.", dir="/dev/shm")
            return self.path
        self.why_not = "no tmpfs: mounting one needs root, and /dev/shm is none"
        return None

    def where(self):
        return "a tmpfs mounted by the benchmark" if self.mounted else "/dev/shm (tmpfs)"

    def release(self):
        if not self.path:
            return
        if self.mounted:
            subprocess.run(["umount", self.path], check=False)
            os.rmdir(self.path)
        else:
            shutil.rmtree(self.path, ignore_errors=True)
        self.path = None


class Bench:
    def __init__(self, args):
        self.args = args
        self.out = tempfile.mkdtemp(prefix="collect-bench-out.", dir=args.out)
        self.err = os.path.join(self.out, "stderr")
        self.env = {k: v for k, v in os.environ.items() if k != "RIPGREP_CONFIG_PATH"}
        self.rg = shutil.which("rg")
        self.time = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None
        self.strace = shutil.which("strace")
        self.cat = shutil.which("cat")
        self.drops = 0
        self.summary = []
        self.mismatch = False
        self.tmpfs = Tmpfs()

    # --- running ---------------------------------------------------------
    def drop_caches(self):
        os.sync()
        with open(DROP_CACHES, "w") as f:
            f.write("3\n")
        self.drops += 1

    def can_drop(self):
        if not os.access(DROP_CACHES, os.W_OK):
            return False
        try:
            self.drop_caches()
            return True
        except OSError:
            return False

    def run(self, command, cold):
        """One timed run: (wall seconds, CPU seconds)."""
        if command.output:
            remove(command.output)
        if cold:
            self.drop_caches()
        flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC
        actions = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
                   (os.POSIX_SPAWN_OPEN, 1, command.stdout or os.devnull, flags, 0o644),
                   (os.POSIX_SPAWN_OPEN, 2, self.err, flags, 0o644)]
        start = time.perf_counter()
        pid = os.posix_spawn(command.argv[0], command.argv, self.env, file_actions=actions)
        _, status, usage = os.wait4(pid, 0)
        wall = time.perf_counter() - start
        code = os.waitstatus_to_exitcode(status)
        command.last_code = code
        if code not in command.ok:
            with open(self.err, errors="replace") as f:
                raise SystemExit(f"failed ({code}): {shlex.join(command.argv)}\n{f.read()}")
        return wall, usage.ru_utime + usage.ru_stime

    def measured(self, argv, cold, ok=(0,)):
        """collect's summary line and peak resident memory (KiB) of argv."""
        if cold:
            self.drop_caches()
        prefix = [self.time, "-v"] if self.time else []
        done = subprocess.run(prefix + argv, capture_output=True, text=True, env=self.env)
        if done.returncode not in ok:
            raise SystemExit(f"failed ({done.returncode}): {shlex.join(argv)}\n{done.stderr}")
        match = re.search(r"Maximum resident set size \(kbytes\): (\d+)", done.stderr)
        return done.stdout, int(match.group(1)) if match else None

    def syscalls(self, argv):
        with tempfile.NamedTemporaryFile("r", dir=self.out) as log:
            subprocess.run([self.strace, "-c", "-f", "-o", log.name] + argv, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=True)
            text = log.read()
        # The closing line: % time, seconds, usecs/call, calls, [errors,] total.
        for line in reversed(text.splitlines()):
            fields = line.split()
            if fields and fields[-1] == "total":
                return int(fields[3])
        return None

    # --- one corpus --------------------------------------------------------
    def commands(self, corpus, name, exts):
        out, a = self.out, self.args
        commands = [Command("collect", "`collect`", "the bundle",
                            [a.collect, corpus, os.path.join(out, "collect"), exts],
                            os.path.join(out, "collect", BUNDLE), bundle=True)]
        if a.plain:
            commands += [
                Command("launched", "`no_threads --none collect`", "the bundle",
                        [a.plain, "--none", a.collect, "collect", corpus, os.path.join(out, "launched"), exts],
                        os.path.join(out, "launched", BUNDLE), bundle=True),
                Command("plain", "plain reads: `no_threads collect`", "the bundle",
                        [a.plain, a.collect, "collect", corpus, os.path.join(out, "plain"), exts],
                        os.path.join(out, "plain", BUNDLE), bundle=True)]
        commands.append(Command("floor", "`floor`", "the bundle",
                                [a.floor, corpus, os.path.join(out, "floor.clt"), exts],
                                os.path.join(out, "floor.clt"), bundle=True))
        if self.rg:
            globs = [arg for e in exts.split(",") if e.strip() for arg in ("--iglob", f"*.{e.strip()}")]
            shown = " ".join(f"--iglob '*.{e.strip()}'" for e in exts.split(",") if e.strip())
            commands.append(Command("rg", f"`rg -uu -L -c '' {shown}`",
                                    "no bundle, a line count per file",
                                    [self.rg, "-uu", "-L", "-c", ""] + globs + [corpus],
                                    os.path.join(out, "rg.out"), stdout=os.path.join(out, "rg.out"),
                                    ok=(0, 1, 2)))
        if (name == "big" or name.startswith("size-")) and self.cat:
            files = sorted(p for p in glob.glob(os.path.join(corpus, "*")) if os.path.isfile(p))
            commands.append(Command("cat", f"`cat {name}/* > out`", "the files' bytes, no headers",
                                    [self.cat] + files, os.path.join(out, "cat.out"),
                                    stdout=os.path.join(out, "cat.out")))
        return commands

    def corpus(self, corpus, exts, about, mode, fs, where):
        name = os.path.basename(corpus.rstrip("/"))
        cold = mode == "cold"
        commands = self.commands(corpus, name, exts)
        for command in commands:
            os.makedirs(os.path.dirname(command.output), exist_ok=True)
        drops_before = page_cache_drops()
        own_before = self.drops
        started = time.perf_counter()

        if cold:
            rounds = self.args.cold_rounds
            shortest = self.run(commands[0], cold)[0]
        else:
            rounds = self.args.rounds
            # One unmeasured run of each fills the page cache; the first may
            # have met a cold one, so collect's time is taken from a second.
            for command in commands:
                self.run(command, cold)
            shortest = self.run(commands[0], cold)[0]
        if rounds > 1 and shortest < SHORT_RUN:
            rounds = max(rounds, SHORT_ROUNDS)
        note(f"{name}, {mode}, {fs}: {plural(rounds, 'round')} of {len(commands)} commands")

        samples = {c.name: [] for c in commands}
        digests = {}
        rg_files = None
        for index in range(rounds):
            order = commands if index % 2 == 0 else commands[::-1]
            for command in order:
                samples[command.name].append(self.run(command, cold))
                if index == rounds - 1:
                    if command.bundle:
                        digests[command.name] = digest(command.output)
                    elif command.name == "rg":
                        with open(command.output, "rb") as f:
                            rg_files = sum(1 for _ in f)
                remove(command.output)

        summary_line, rss = self.measured(commands[0].argv, cold)
        remove(commands[0].output)
        floor_rss = self.measured(next(c for c in commands if c.name == "floor").argv, cold)[1]
        remove(os.path.join(self.out, "floor.clt"))
        rg_command = next((c for c in commands if c.name == "rg"), None)
        rg_rss = self.measured(rg_command.argv, cold, rg_command.ok)[1] if rg_command else None
        match = re.search(r"Collected (\d+) files", summary_line)
        collected = int(match.group(1)) if match else 0
        calls = floor_calls = None
        # Under strace a run of small takes tens of seconds: counted once, warm
        # where the corpus lies (the counts hardly depend on the file system).
        if self.strace and mode == "warm" and where == "where it lies":
            calls = self.syscalls(commands[0].argv)
            floor_calls = self.syscalls(next(c for c in commands if c.name == "floor").argv)
            remove(commands[0].output)
            remove(os.path.join(self.out, "floor.clt"))
        drops_after = page_cache_drops()
        elapsed = time.perf_counter() - started

        wall = {n: statistics.median(s[0] for s in runs) for n, runs in samples.items()}
        cpu = {n: statistics.median(s[1] for s in runs) for n, runs in samples.items()}

        def paired(a, b, field):
            if a not in samples or b not in samples:
                return None
            return statistics.median(x[field] / y[field] if y[field] > 0 else float("nan")
                                     for x, y in zip(samples[a], samples[b]))

        # Plain reads against collect started through the same launcher.
        against = {"launched": "collect", "plain": "launched"}
        same = all(digests[n] == digests["floor"] for n in digests)
        self.mismatch |= not same

        print(f"\n### {name}: {mode}, {fs}\n")
        print(f"{about}. `{corpus}` ({where}), extensions `{exts}`: "
              f"{plural(collected, 'file')} collected, {plural(rounds, 'round')}"
              + (", the page cache dropped before every run" if cold
                 else " after one unmeasured run of each command") + ".")
        print()
        print("| command | writes | median wall | median CPU | collect / it, wall | collect / it, CPU |")
        print("|---|---|---:|---:|---:|---:|")
        for c in commands:
            base = against.get(c.name, "collect")
            cells = ("", "") if c.name == "collect" else (ratio(paired(base, c.name, 0)),
                                                          ratio(paired(base, c.name, 1)))
            mark = " ¹" if c.name == "plain" else ""
            print(f"| {c.label} | {c.writes} | {seconds(wall[c.name])} | {seconds(cpu[c.name])} "
                  f"| {cells[0]}{mark if cells[0] else ''} | {cells[1]}{mark if cells[1] else ''} |")
        print()
        lines = []
        if "plain" in samples:
            lines.append("¹ collect through `no_threads --none` / plain reads (`no_threads` refuses "
                         "it threads: each file read at its turn on one thread), one launcher for both.")
        if not self.rg:
            lines.append("rg is not installed here: its column is left out.")
        lines.append(f"Peak resident memory: collect {mib(rss)}, floor {mib(floor_rss)}"
                     + (f", rg {mib(rg_rss)}" if rg_rss is not None else "")
                     + f"; the largest input is {size(largest_file(corpus))}.")
        if calls is not None and collected:
            lines.append(f"System calls per collected file (`strace -c -f`): collect "
                         f"{calls / collected:.2f}, floor {floor_calls / collected:.2f}.")
        if rg_files is not None:
            lines.append(f"rg counted the lines of {plural(rg_files, 'file')} (it lists no empty file).")
        if rg_command and rg_command.last_code == 2:
            lines.append("rg ended with status 2: it could not read every file (a path longer "
                         "than the system takes, say), and its figures are for what it read.")
        lines.append("Bundles (collect, through the launcher, plain reads) byte for byte the floor's: "
                     + ("yes." if same else "**NO**."))
        if drops_before is not None and drops_after is not None:
            changed = drops_after - drops_before
            others = changed - (self.drops - own_before)
            if cold:
                lines.append(f"Page cache dropped {changed:,} times during this corpus "
                             f"(`drop_pagecache` {drops_before} → {drops_after}), "
                             f"{changed - others:,} of them by the benchmark.")
            else:
                lines.append("Page cache dropped meanwhile: "
                             + (f"**yes**, {others} times (`drop_pagecache` {drops_before} → "
                                f"{drops_after}): some warm runs may have read from the disk."
                                if others else
                                f"no (`drop_pagecache` {drops_before} before and after)."))
        else:
            lines.append("`drop_pagecache` is not in /proc/vmstat here: drops of the page cache "
                         "by others cannot be told.")
        lines.append(f"This corpus took {elapsed:.1f} s.")
        print("\n".join(f"- {line}" if not line.startswith("¹") else line for line in lines))

        self.summary.append({
            "corpus": name, "mode": f"{mode}, {fs}", "collected": collected,
            "wall": wall["collect"], "cpu": cpu["collect"],
            "rg": (paired("collect", "rg", 0), paired("collect", "rg", 1)),
            "floor": (paired("collect", "floor", 0), paired("collect", "floor", 1)),
            "plain": (paired("launched", "plain", 0), paired("launched", "plain", 1)),
            "cat": (paired("collect", "cat", 0), paired("collect", "cat", 1)),
            "rss": rss,
        })

    # --- modes -------------------------------------------------------------
    def mode(self, mode, corpora):
        cold = mode == "cold"
        if cold and not self.can_drop():
            print(f"\n_Cold runs skipped: dropping the page cache through {DROP_CACHES} "
                  "needs root._")
            return
        for corpus, exts, about in corpora:
            fs = fs_type(corpus)
            if mode == "tmpfs":
                self.on_tmpfs(corpus, exts, about)
            elif cold and fs == "tmpfs":
                print(f"\n_{os.path.basename(corpus)}, cold: skipped, the corpus lies on tmpfs, "
                      "which the page cache is._")
            else:
                self.corpus(corpus, exts, about, "cold" if cold else "warm", fs, "where it lies")

    def on_tmpfs(self, corpus, exts, about):
        name = os.path.basename(corpus.rstrip("/"))
        where = self.tmpfs.get()
        if where is None:
            print(f"\n_{name}, tmpfs: skipped, {self.tmpfs.why_not}._")
            return
        total = tree_bytes(corpus)
        # The copy, one output at a time as large as the corpus, and room. The
        # others on the machine may hold memory a while: waited for a minute.
        need = 2 * total + (1 << 30)
        for _ in range(60):
            if mem_available() >= need:
                break
            time.sleep(1)
        else:
            print(f"\n_{name}, tmpfs: skipped, memory is too tight for a copy of {size(total)} "
                  f"beside its outputs ({size(mem_available())} available)._")
            return
        copy = os.path.join(where, name)
        note(f"{name}: copying {size(total)} to tmpfs")
        subprocess.run(["cp", "-a", corpus, copy], check=True)
        try:
            self.corpus(copy, exts, about, "warm", fs_type(copy), f"a copy on {self.tmpfs.where()}")
        finally:
            shutil.rmtree(copy, ignore_errors=True)

    def print_summary(self):
        if not self.summary:
            return
        print("\n## Summary\n")
        print("Ratios are collect's time over the other's, pair by pair, wall (CPU); below 1 is "
              "faster. Plain reads are against collect started through the same launcher.\n")
        print("| corpus | mode | collected | collect wall | collect CPU | / rg | / floor "
              "| / plain reads | / cat | peak RSS |")
        print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
        for s in self.summary:
            def both(pair):
                return "" if pair[0] is None else f"{ratio(pair[0])} ({ratio(pair[1])})"
            print(f"| {s['corpus']} | {s['mode']} | {s['collected']:,} | {seconds(s['wall'])} "
                  f"| {seconds(s['cpu'])} | {both(s['rg'])} | {both(s['floor'])} | {both(s['plain'])} "
                  f"| {both(s['cat'])} | {mib(s['rss'])} |")

    def close(self):
        self.tmpfs.release()
        shutil.rmtree(self.out, ignore_errors=True)


def describe(corpus, exts, default_exts):
    """The extension list and description of a corpus (from DIR.json if there)."""
    about = f"`{os.path.basename(corpus)}`"
    sidecar = corpus.rstrip("/") + ".json"
    if os.path.exists(sidecar):
        with open(sidecar) as f:
            meta = json.load(f)
        about = meta.get("about", about)
        exts = exts or meta.get("extensions")
    return exts or default_exts, about[:1].upper() + about[1:]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--collect", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--plain", help="the no_threads launcher (tests/fault/no_threads.c)")
    parser.add_argument("--corpus", action="append", nargs="+", required=True, metavar="DIR [EXTENSIONS]")
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--cold-rounds", type=int, default=5)
    parser.add_argument("--extensions", default="rs,txt,svg")
    parser.add_argument("--out", default="/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir(),
                        help="where a directory for the outputs is made (and removed)")
    parser.add_argument("--warm", action="store_true")
    parser.add_argument("--tmpfs", action="store_true")
    parser.add_argument("--cold", action="store_true")
    parser.add_argument("--state", help="what was built, for the heading")
    args = parser.parse_args()
    for option in ("collect", "floor", "plain"):
        if getattr(args, option):
            setattr(args, option, os.path.abspath(getattr(args, option)))
    modes = [m for m in ("warm", "tmpfs", "cold") if getattr(args, m)] or ["warm"]
    corpora = []
    for entry in args.corpus:
        path = os.path.abspath(entry[0])
        if not os.path.isdir(path):
            note(f"{path}: no such corpus, skipped")
            continue
        corpora.append((path, *describe(path, entry[1] if len(entry) > 1 else None, args.extensions)))

    # A signal ends the run through the clean-up below.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda number, _: sys.exit(128 + number))
    bench = Bench(args)
    try:
        started = time.perf_counter()
        rg = subprocess.run([bench.rg, "--version"], capture_output=True, text=True).stdout.split("\n")[0] \
            if bench.rg else "rg is not installed"
        print("# collect side by side\n")
        print(f"- collect: `{args.collect}`" + (f", {args.state}" if args.state else ""))
        print(f"- machine: {os.cpu_count()} cores, {os.sysconf('SC_PHYS_PAGES') * os.sysconf('SC_PAGE_SIZE') / 2**30:.0f} GiB, "
              f"Linux {platform.release()}, load {os.getloadavg()[0]:.1f} at the start; {rg}")
        named = {"warm": "warm where the corpora lie", "tmpfs": "warm on a copy on tmpfs",
                 "cold": "cold where the corpora lie"}
        print(f"- modes: {', '.join(named[m] for m in modes)}; rounds: {args.rounds} warm, {args.cold_rounds} cold, "
              f"at least {SHORT_ROUNDS} where collect takes under {SHORT_RUN * 1000:.0f} ms")
        print("- wall time around each run, CPU time user + system from wait4; each ratio the "
              "median of the ratios within each round; every output to "
              f"{fs_type(bench.out)} (`{args.out}`)")
        for mode in modes:
            bench.mode(mode, corpora)
        bench.print_summary()
        print(f"\nThe whole run took {time.perf_counter() - started:.0f} s.")
    finally:
        bench.close()
    if bench.mismatch:
        note("a bundle differs from the floor's")
        sys.exit(1)


if __name__ == "__main__":
    main()
