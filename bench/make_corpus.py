#!/usr/bin/env python3
"""Writes the benchmark corpora, the same bytes for the same seed.

usage: make_corpus.py DEST [--tiny] [--seed N] [--real-from DIR ...]
                           [--real-extensions LIST]

DEST/small   about 200,000 files of 0.2-8 KiB in about 9,800 directories
             8 levels deep; half match rs,txt,svg in mixed case, the rest
             are decoys (other extensions, no dot, dot-names, x.rs.bak,
             directories named x.rs)
DEST/real    a copy of real source trees of this machine (by default
             /usr/include and /usr/src/googletest, those of them present),
             one directory each, every file of them
DEST/deep    a narrow tree 500 levels deep holding 2,000 files
DEST/deeper  a chain of 2,000 directories, a file in each: memory by depth
DEST/empty   1,000,000 empty files in 1,000 directories: memory by count
DEST/size-1k ... DEST/size-1g  one file each, of 1 KiB, 64 KiB, 1 MiB,
             4 MiB, 16 MiB, 256 MiB and 1 GiB of ASCII text: every size
             against cat
DEST/big     4 files of 256 MiB of ASCII text
DEST/one     one file of 0.2-8 KiB, and DEST/ten ten of them: the fixed
             costs of a run
DEST/hundreds  300 such files in one directory: just enough for threads
DEST/NAME.json  what DEST/NAME holds and the extension list that fits it
             (h,hpp,cc,c for real, rs,txt,svg for the others)
With --tiny every corpus is a few hundred files and a few MiB, for CI.
A corpus already there is kept as it is, and the ones made beside it get the
bytes they get in a fresh run.

The copy of a real tree keeps its links that stay inside the tree (as
relative links) and puts a copy of what a link outside it leads to in the
link's place; it leaves out dangling links, links that lead to a directory
holding them (collect would report the loop), entries that are neither
files nor directories, files with a listed extension that are not UTF-8
(collect reads only UTF-8: it would stop there) and links to what it left
out.
"""
import argparse
import json
import math
import os
import random
import shutil

WORDS = ("alpha beta gamma delta fn let mut impl struct enum match return self "
         "vector string path walk bundle header block line text file tree node "
         "value result error kind open read write close 0 1 2 42 { } ( ) ; = ->").split()

REAL_SOURCES = ["/usr/include", "/usr/src/googletest"]
REAL_EXTENSIONS = "h,hpp,cc,c"
# --tiny copies at most this many files of the real trees.
TINY_REAL_FILES = 300


def text_pool(rng, size):
    lines, total = [], 0
    while total < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(2, 12))) + "\n"
        lines.append(line)
        total += len(line)
    return "".join(lines).encode()


def mixed_case(rng, ext):
    return "".join(c.upper() if rng.random() < 0.3 else c for c in ext)


def file_name(rng, index):
    if rng.random() < 0.5:
        return f"f{index}.{mixed_case(rng, rng.choice(['rs', 'txt', 'svg']))}"
    kind = rng.randrange(5)
    if kind == 0:
        return f"f{index}.{rng.choice(['md', 'c', 'json', 'png', 'toml'])}"
    if kind == 1:
        return f"f{index}"
    if kind == 2:
        return f".f{index}"
    if kind == 3:
        return f"f{index}.rs.bak"
    return f"f{index}.{rng.choice(['rsx', 'tx', 'svgz'])}"


def write_file(path, pool, rng, low, high, write=True):
    size = int(math.exp(rng.uniform(math.log(low), math.log(high))))
    start = rng.randrange(0, len(pool) - size)
    if write:
        with open(path, "wb") as out:
            out.write(pool[start:start + size])


def make_small(dest, rng, pool, files, branching, depth, write=True):
    """With write false, only makes the random draws of the corpus."""
    dirs = []

    def grow(path, level):
        dirs.append(path)
        if level == depth:
            return
        for i in range(branching):
            name = f"d{i}.rs" if rng.random() < 0.05 else f"d{i}"
            child = os.path.join(path, name)
            if write:
                os.mkdir(child)
            grow(child, level + 1)

    if write:
        os.makedirs(dest)
    grow(dest, 0)
    for index in range(files):
        write_file(os.path.join(rng.choice(dirs), file_name(rng, index)), pool, rng, 200, 8192, write)


def make_big(dest, pool, count, size):
    os.makedirs(dest)
    for i in range(count):
        with open(os.path.join(dest, f"big{i}.txt"), "wb") as out:
            left = size
            while left > 0:
                piece = pool[:min(left, len(pool))]
                out.write(piece)
                left -= len(piece)


def make_deep(dest, rng, pool, depth, files):
    os.makedirs(dest)
    fd = os.open(dest, os.O_RDONLY | os.O_DIRECTORY)
    per_level = max(1, files // depth)
    for level in range(depth):
        for i in range(per_level):
            name = f"l{level}_{i}.{mixed_case(rng, rng.choice(['rs', 'txt', 'svg']))}"
            size = int(math.exp(rng.uniform(math.log(200), math.log(8192))))
            start = rng.randrange(0, len(pool) - size)
            out = os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
            os.write(out, pool[start:start + size])
            os.close(out)
        os.mkdir("next", dir_fd=fd)
        child = os.open("next", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = child
    os.close(fd)


def make_empty(dest, directories, per_directory):
    os.makedirs(dest)
    for d in range(directories):
        below = os.path.join(dest, f"d{d}")
        os.mkdir(below)
        for i in range(per_directory):
            os.close(os.open(os.path.join(below, f"e{i}.txt"), os.O_WRONLY | os.O_CREAT, 0o644))


def make_few(dest, rng, pool, count):
    os.makedirs(dest)
    for index in range(count):
        write_file(os.path.join(dest, f"f{index}.rs"), pool, rng, 200, 8192)


def listed(name, extensions):
    """collect's rule: what follows the last dot, unless it starts the name."""
    dot = name.rfind(".")
    return dot > 0 and name[dot + 1:].lower() in extensions


def inside(path, tree):
    return os.path.commonpath([path, tree]) == tree


class RealCopy:
    """Copies real trees under the rules in the module's text."""

    def __init__(self, extensions, limit):
        self.extensions = extensions
        self.limit = limit
        self.files = self.dirs = self.links = self.bytes = self.matching = 0
        self.left_out = []

    def full(self):
        return self.limit is not None and self.files >= self.limit

    def copy_tree(self, source, dest, tree, chain):
        """Copies the directory source to dest; links are judged against
        tree (the real tree the entries belong to); chain holds the real
        paths of the directories being copied, for loops."""
        os.mkdir(dest)
        self.dirs += 1
        try:
            names = sorted(os.listdir(source))
        except OSError as error:
            self.left_out.append(f"{source} ({error.strerror})")
            return
        for name in names:
            if self.full():
                return
            self.copy_entry(os.path.join(source, name), os.path.join(dest, name), tree, chain)

    def copy_entry(self, path, dest, tree, chain):
        if os.path.islink(path):
            target = os.path.realpath(path)
            if not os.path.exists(target):
                self.left_out.append(f"{path} (dangling link)")
            elif target in chain or (os.path.isdir(target)
                                     and inside(os.path.realpath(os.path.dirname(path)), target)):
                self.left_out.append(f"{path} (a link to a directory holding it)")
            elif inside(target, tree):
                os.symlink(os.path.relpath(target, os.path.realpath(os.path.dirname(path))), dest)
                self.links += 1
            elif os.path.isdir(target):
                # Outside the tree: a copy of what it leads to, a tree of its own.
                self.copy_tree(target, dest, target, chain | {target})
            else:
                self.copy_file(target, dest)
        elif os.path.isdir(path):
            self.copy_tree(path, dest, tree, chain | {os.path.realpath(path)})
        elif os.path.isfile(path):
            self.copy_file(path, dest)
        else:
            self.left_out.append(f"{path} (not a file or a directory)")

    def copy_file(self, path, dest):
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError as error:
            self.left_out.append(f"{path} ({error.strerror})")
            return
        if listed(os.path.basename(dest), self.extensions):
            try:
                data.decode("utf-8")
            except UnicodeDecodeError:
                self.left_out.append(f"{path} (not UTF-8)")
                return
            self.matching += 1
        with open(dest, "wb") as out:
            out.write(data)
        self.files += 1
        self.bytes += len(data)


def make_real(dest, sources, extensions, tiny):
    sources = [os.path.realpath(s) for s in sources if os.path.isdir(s)]
    if not sources:
        return
    copy = RealCopy({e.strip().lower() for e in extensions.split(",") if e.strip()},
                    TINY_REAL_FILES if tiny else None)
    os.makedirs(dest)
    taken, copied = [], []
    for source in sources:
        if copy.full():
            break
        name = os.path.basename(source)
        while name in taken:
            name += "_"
        taken.append(name)
        copied.append(source)
        copy.copy_tree(source, os.path.join(dest, name), source, frozenset([source]))
    # A link whose target was left out (or not reached, with --tiny) goes too.
    for root, dirs, files in os.walk(dest):
        for name in dirs + files:
            path = os.path.join(root, name)
            if os.path.islink(path) and not os.path.exists(path):
                os.remove(path)
                copy.links -= 1
                copy.left_out.append(f"{os.path.relpath(path, dest)} (a link to what was left out)")
    about = (f"a copy of {' and '.join(copied)}{' (the first files)' if tiny else ''}: "
             f"{copy.files:,} files ({copy.matching:,} of them {extensions}), "
             f"{copy.bytes / 1048576:.{0 if copy.bytes >= 10 << 20 else 1}f} MiB, {copy.dirs:,} directories, {copy.links:,} links"
             + (f"; left out: {', '.join(copy.left_out)}" if 0 < len(copy.left_out) <= 3
                else f"; left out: {len(copy.left_out)} entries" if copy.left_out else ""))
    with open(dest.rstrip("/") + ".json", "w") as out:
        json.dump({"about": about, "extensions": extensions, "sources": copied,
                   "left_out": copy.left_out}, out, indent=1)
        out.write("\n")


def about(name, tiny):
    """What the generated corpus name holds, for the benchmark's tables."""
    if tiny:
        return {"small": "300 files of 0.2-8 KiB in 15 directories 3 levels deep, half of them "
                         "listed, the rest decoys",
                "deep": "40 files of 0.2-8 KiB in a chain of 20 directories",
                "deeper": "40 files of 0.2-8 KiB in a chain of 40 directories, one in each",
                "empty": "1,000 empty files in 10 directories",
                "big": "2 files of 2 MiB of ASCII text"}.get(name) or sized_about(name)
    return {"small": "200,000 files of 0.2-8 KiB in 9,841 directories 8 levels deep, half of them "
                     "listed (in mixed case), the rest decoys",
            "deep": "2,000 files of 0.2-8 KiB in a chain of 500 directories",
            "deeper": "2,000 files of 0.2-8 KiB in a chain of 2,000 directories, one in each",
            "empty": "1,000,000 empty files in 1,000 directories",
            "big": "4 files of 256 MiB of ASCII text"}.get(name) or sized_about(name)


# One file of each size, against cat.
SIZES = {"1k": 1 << 10, "64k": 64 << 10, "1m": 1 << 20, "4m": 4 << 20, "16m": 16 << 20,
         "256m": 256 << 20, "1g": 1 << 30}
TINY_SIZES = ("1k", "64k", "1m")


def sized_about(name):
    if not name.startswith("size-"):
        return None
    size = SIZES[name[len("size-"):]]
    shown = f"{size >> 30} GiB" if size >= 1 << 30 else f"{size >> 20} MiB" if size >= 1 << 20 \
        else f"{size >> 10} KiB"
    return f"one file of {shown} of ASCII text"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dest")
    parser.add_argument("--tiny", action="store_true")
    parser.add_argument("--seed", type=int, default=20261222)
    parser.add_argument("--real-from", action="append", metavar="DIR",
                        help="a real tree to copy (repeatable; default: "
                        + " and ".join(REAL_SOURCES) + ")")
    parser.add_argument("--real-extensions", default=REAL_EXTENSIONS)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    pool = text_pool(rng, 1 << 20)
    # Each corpus is made once: one already there is kept. small and deep
    # draw from one generator in that order, so small's draws are made even
    # where it is kept: deep gets the same bytes as in a fresh run.
    small = (300, 2, 3) if args.tiny else (200_000, 3, 8)
    makers = {
        "small": (lambda d: make_small(d, rng, pool, *small),
                  lambda d: make_small(d, rng, pool, *small, write=False)),
        "real": (lambda d: make_real(d, args.real_from or REAL_SOURCES, args.real_extensions,
                                     args.tiny), None),
        "deep": (lambda d: make_deep(d, rng, pool, 20, 40) if args.tiny
                 else make_deep(d, rng, pool, 500, 2000), None),
        "big": (lambda d: make_big(d, pool, 2, 2 << 20) if args.tiny
                else make_big(d, pool, 4, 256 << 20), None),
        # The fixed costs of a run.
        "one": (lambda d: make_few(d, random.Random(args.seed + 1), pool, 1), None),
        "ten": (lambda d: make_few(d, random.Random(args.seed + 10), pool, 10), None),
        # Just past where threads start.
        "hundreds": (lambda d: make_few(d, random.Random(args.seed + 300), pool, 300), None),
        "deeper": (lambda d: make_deep(d, random.Random(args.seed + 2000), pool,
                                       *((40, 40) if args.tiny else (2000, 2000))), None),
        "empty": (lambda d: make_empty(d, *((10, 100) if args.tiny else (1000, 1000))), None),
    }
    for label, size in SIZES.items():
        if not args.tiny or label in TINY_SIZES:
            makers["size-" + label] = (lambda d, size=size: make_big(d, pool, 1, size), None)
    for name, (make, draws_only) in makers.items():
        path = os.path.join(args.dest, name)
        if not os.path.exists(path):
            # A corpus half made by an interrupted run is made again.
            partial = path + ".partial"
            shutil.rmtree(partial, ignore_errors=True)
            if os.path.exists(partial + ".json"):
                os.remove(partial + ".json")
            make(partial)
            if os.path.exists(partial):
                if os.path.exists(partial + ".json"):
                    os.replace(partial + ".json", path + ".json")
                os.replace(partial, path)
        elif draws_only:
            draws_only(path)
        # Beside each corpus, what it holds and the extension list that fits it.
        text = {"one": "one file of 0.2-8 KiB", "ten": "ten files of 0.2-8 KiB",
                "hundreds": "300 files of 0.2-8 KiB in one directory"}.get(name) \
            or about(name, args.tiny)
        if text and os.path.isdir(path) and not os.path.exists(path + ".json"):
            with open(path + ".json", "w") as out:
                json.dump({"about": text, "extensions": "rs,txt,svg"}, out, indent=1)
                out.write("\n")


if __name__ == "__main__":
    main()
