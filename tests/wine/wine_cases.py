#!/usr/bin/env python3
"""Whole-program cases of collect.exe under Wine that only the host can set
up: a console on a pseudo-terminal, an unprivileged user with entries it
may not open, and the companion collect-diagnose.exe naming those entries. Each compares
the exact status and the exact bytes of both streams and of the bundle.

usage: wine_cases.py COLLECT_EXE CASE    (CASE: console, unprivileged, diagnose)
Exits 0 when the case holds, 1 when it does not, 77 when this machine cannot
run it, with the reason on standard error.
"""
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
BUNDLE = "collect_data_time.clt"


class Skip(Exception):
    """This machine cannot run the case; the message says why."""


def wine_env(prefix, home=None):
    env = dict(os.environ)
    env.update(WINEPREFIX=prefix, WINEDEBUG="-all", LC_ALL="C.UTF-8")
    if home:
        env["HOME"] = home
    return env


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def expect(what, got, want):
    if got != want:
        print(f"{what}:\n  got  {got!r}\n  want {want!r}")
        return False
    return True


def make_tree(root):
    os.makedirs(os.path.join(root, "in", "sub"))
    with open(os.path.join(root, "in", "a.rs"), "w") as f:
        f.write("fn a() {}\n")
    with open(os.path.join(root, "in", "sub", "b.rs"), "w") as f:
        f.write("b")


def console(exe, prefix):
    """The outcome line reaches a console through WriteConsoleW when the
    console's code page is not UTF-8 (here Wine's default for a C locale)."""
    if not shutil.which("script"):
        raise Skip("script (util-linux) is not installed")
    with tempfile.TemporaryDirectory() as root:
        make_tree(root)
        env = wine_env(prefix)
        env["LC_ALL"] = "C"
        inner = f"stty cols 1000; wine {exe} in out rs false; echo status=$?"
        run = subprocess.run(["script", "-qec", inner, "/dev/null"], cwd=root, env=env,
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        text = run.stdout.decode("utf-8", "replace")
        # The terminal's own escape sequences and carriage returns go.
        text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07|\x1b[=>]", "", text).replace("\r", "")
        if not expect("terminal", text, "Collected 2 files into 'out\\collect_data_time.clt'.\nstatus=0\n"):
            return False
        with open(os.path.join(root, "out", BUNDLE)) as f:
            bundle = f.read()
        blocks = ["fn a() {}\n\n\n", "b\n\n"]
        return expect("bundle", bundle in (blocks[0] + blocks[1], blocks[1] + blocks[0]), True)


def unreachable(as_nobody, path):
    """Why the user nobody cannot reach path, or None when it can."""
    parts = path.split("/")
    for end in range(2, len(parts) + 1):
        directory = "/".join(parts[:end])
        if subprocess.run(as_nobody + ["test", "-x", directory]).returncode != 0:
            return f"the user nobody cannot reach {path}: it may not search {directory}"
    return None


def as_nobody_in_a_root(exes, runs):
    """Calls runs(copies, root, as_nobody, nobody, env) with copies of exes
    that the user nobody may run, in a root of its own, and a Wine prefix,
    home and TMPDIR of that user's."""
    if os.geteuid() != 0:
        raise Skip("needs root to run the program as another user")
    if not shutil.which("setpriv"):
        raise Skip("setpriv (util-linux) is not installed")
    nobody = pwd.getpwnam("nobody")
    as_nobody = ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups"]
    with tempfile.TemporaryDirectory() as root:
        os.chmod(root, 0o755)
        why = unreachable(as_nobody, root)
        if why:
            raise Skip(f"{why} (set TMPDIR to a folder it can reach)")
        home = os.path.join(root, "home")
        # Wine keeps its server's socket under TMPDIR, which the user must be
        # able to write; the programs are copied to where the user may run them.
        own_tmp = os.path.join(home, "tmp")
        os.makedirs(own_tmp, mode=0o700)
        for path in (home, own_tmp):
            os.chown(path, nobody.pw_uid, nobody.pw_gid)
        copies = []
        for exe in exes:
            copies.append(os.path.join(root, os.path.basename(exe)))
            shutil.copyfile(exe, copies[-1])
            os.chmod(copies[-1], 0o755)
        env = wine_env(os.path.join(home, "prefix"), home)
        env["TMPDIR"] = own_tmp
        try:
            boot = subprocess.run(as_nobody + ["wineboot", "-i"], env=env, capture_output=True, timeout=300)
            if boot.returncode != 0:
                print(f"wineboot ended with {boot.returncode}:\n{boot.stderr.decode(errors='replace')}",
                      file=sys.stderr)
            return runs(copies, root, as_nobody, nobody, env)
        finally:
            subprocess.run(as_nobody + ["wineserver", "-k"], env=env, capture_output=True, timeout=60)


def unprivileged(exe, prefix):
    """As a user that may not open them: a directory whose status open is
    refused is still walked into (its record in the parent's listing says it
    is one) and then its listing fails with 5; an input that may not be read
    fails its open with 5, after the blocks before it."""
    return as_nobody_in_a_root([exe], lambda copies, *rest: unprivileged_runs(copies[0], *rest))


def diagnose(exe, prefix):
    """collect-diagnose.exe names the entry where collect.exe stops, for
    what only the host can make: a file the user may not read and a
    directory it may not list, at the start, in the middle and at the end
    of the walk. (FIFOs and links that lead nowhere Wine shows as files or
    hides; the not-UTF-8 file and the loop are in the end-to-end tests.)"""
    companion = os.path.join(os.path.dirname(exe), "collect-diagnose.exe")
    return as_nobody_in_a_root([exe, companion], diagnose_runs)


def diagnose_runs(copies, root, as_nobody, nobody, env):
    """The runs of diagnose(), in its prepared root."""
    collect, companion = copies
    denied = 'Error: Os { code: 5, kind: PermissionDenied, message: "Access denied." }\n'

    def unreadable(path):
        with open(path, "w") as f:
            f.write("secret\n")
        os.chmod(path, 0)

    def unlistable(path):
        os.makedirs(path)
        with open(os.path.join(path, "inside.txt"), "w") as f:
            f.write("inside\n")
        os.chmod(path, 0)

    kinds = [("unreadable", "secret.txt", unreadable, False), ("unlistable", "locked", unlistable, True)]
    ok = True
    for kind, name, make, walk_fails in kinds:
        for position in (0, 2, 4):
            work = os.path.join(root, f"{kind}-{position}")
            for i in range(5):
                for j in range(2):
                    os.makedirs(os.path.join(work, "in", f"d{i}"), exist_ok=True)
                    with open(os.path.join(work, "in", f"d{i}", f"f{j}.txt"), "w") as f:
                        f.write(f"d{i}/f{j}\n")
            for path in [work] + [os.path.join(d, n) for d, ns, fs in os.walk(work) for n in ns + fs]:
                os.chown(path, nobody.pw_uid, nobody.pw_gid)
            directory = os.listdir(os.path.join(work, "in"))[position]
            bad = os.path.join(work, "in", directory, name)
            make(bad)

            def wine(program, *operands):
                return subprocess.run(as_nobody + ["wine", program, *operands], cwd=work, env=env,
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=120)

            where = f"{kind} in the directory at {position}"
            run = wine(collect, "in", "out", "txt")
            ok = expect(f"{where}: collect's status", run.returncode, 1) and ok
            ok = expect(f"{where}: collect's error", run.stderr.decode(), denied) and ok
            named = wine(companion, "in", "txt")
            ok = expect(f"{where}: status", named.returncode, 1) and ok
            ok = expect(f"{where}: path", named.stdout.decode(), f"in\\{directory}\\{name}\n") and ok
            ok = expect(f"{where}: error", named.stderr.decode(), denied) and ok
            if walk_fails:
                ok = expect(f"{where}: nothing made", os.path.exists(os.path.join(work, "out")), False) and ok
                continue
            # Readable, the same tree gives every block: the failed run's
            # bundle is all of them before the named file's.
            os.chmod(bad, 0o644)
            whole = wine(collect, "in", "whole", "txt")
            ok = expect(f"{where}: readable", whole.returncode, 0) and ok
            with open(os.path.join(work, "whole", BUNDLE)) as f:
                blocks = f.read()
            header = "--- \\\\?\\" + windows_path(bad) + " ---\n"
            with open(os.path.join(work, "out", BUNDLE)) as f:
                ok = expect(f"{where}: bundle", f.read(), blocks[: blocks.index(header) - 44]) and ok
    return ok


def unprivileged_runs(exe, root, as_nobody, nobody, env):
    """The runs of unprivileged(), in its prepared root."""
    work = os.path.join(root, "work")
    os.makedirs(work)
    make_tree(work)
    for path in [work] + [os.path.join(d, n) for d, ns, fs in os.walk(work) for n in ns + fs]:
        os.chown(path, nobody.pw_uid, nobody.pw_gid)
    os.makedirs(os.path.join(work, "in", "sub", "locked"))
    with open(os.path.join(work, "in", "sub", "locked", "c.rs"), "w") as f:
        f.write("c")
    os.chmod(os.path.join(work, "in", "sub", "locked"), 0)
    run = subprocess.run(as_nobody + ["wine", exe, "in", "out", "rs"], cwd=work, env=env,
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    denied = 'Error: Os { code: 5, kind: PermissionDenied, message: "Access denied." }\n'
    ok = expect("listing status", run.returncode, 1) and expect("listing error", run.stderr.decode(), denied)
    ok = ok and expect("nothing made", os.path.exists(os.path.join(work, "out")), False)

    os.chmod(os.path.join(work, "in", "sub", "locked"), 0o755)
    shutil.rmtree(os.path.join(work, "in", "sub", "locked"))
    secret = os.path.join(work, "in", "secret.rs")
    with open(secret, "w") as f:
        f.write("secret")
    os.chown(secret, nobody.pw_uid, nobody.pw_gid)
    # Readable, it shows where the walk meets it; the bundle must then
    # keep the blocks before it.
    command = as_nobody + ["wine", exe, "in", "whole", "rs", "false"]
    run = subprocess.run(command, cwd=work, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    ok = ok and expect("readable status", run.returncode, 0)
    with open(os.path.join(work, "whole", BUNDLE)) as f:
        whole = f.read()
    before = whole[: whole.index("secret\n\n")]
    os.chmod(secret, 0)
    run = subprocess.run(as_nobody + ["wine", exe, "in", "out2", "rs", "false"], cwd=work, env=env,
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    ok = ok and expect("input status", run.returncode, 1) and expect("input error", run.stderr.decode(), denied)
    with open(os.path.join(work, "out2", BUNDLE)) as f:
        ok = ok and expect("bundle", f.read(), before)
    os.chmod(secret, 0o644)
    return ok


def main():
    exe, case = os.path.abspath(sys.argv[1]), sys.argv[2]
    if not shutil.which("wine"):
        print("skipped: wine is not installed", file=sys.stderr)
        sys.exit(SKIP)
    prefix = os.environ.get("COLLECT_WINEPREFIX", os.path.join(tempfile.gettempdir(), "collect-wine-case"))
    # The shared prefix is set up by the build's own runner, under its lock.
    subprocess.run([os.path.join(os.path.dirname(__file__), "..", "..", "cmake", "wine-run.sh"), "cmd", "/c", "exit"],
                   env=dict(os.environ, COLLECT_WINEPREFIX=prefix), capture_output=True, timeout=300)
    try:
        cases = {"console": console, "unprivileged": unprivileged, "diagnose": diagnose}
        result = cases[case](exe, prefix)
    except Skip as reason:
        print(f"skipped: {reason}", file=sys.stderr)
        sys.exit(SKIP)
    sys.exit(0 if result else 1)


if __name__ == "__main__":
    main()
