#!/usr/bin/env python3
"""Writes the benchmark corpora, the same bytes for the same seed.

usage: make_corpus.py DEST [--tiny] [--seed N]

DEST/small   about 200,000 files of 0.2-8 KiB in about 9,800 directories
             8 levels deep; half match rs,txt,svg in mixed case, the rest
             are decoys (other extensions, no dot, dot-names, x.rs.bak,
             directories named x.rs)
DEST/large   4 files of 256 MiB of ASCII text
DEST/deep    a narrow tree 500 levels deep holding 2,000 files
DEST/one     one file of 0.2-8 KiB, and DEST/ten ten of them: the fixed
             costs of a run
With --tiny every corpus is a few hundred files and a few MiB, for CI.
A corpus already there is kept as it is.
"""
import argparse
import math
import os
import random

WORDS = ("alpha beta gamma delta fn let mut impl struct enum match return self "
         "vector string path walk bundle header block line text file tree node "
         "value result error kind open read write close 0 1 2 42 { } ( ) ; = ->").split()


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


def write_file(path, pool, rng, low, high):
    size = int(math.exp(rng.uniform(math.log(low), math.log(high))))
    start = rng.randrange(0, len(pool) - size)
    with open(path, "wb") as out:
        out.write(pool[start:start + size])


def make_small(dest, rng, pool, files, branching, depth):
    dirs = []

    def grow(path, level):
        dirs.append(path)
        if level == depth:
            return
        for i in range(branching):
            name = f"d{i}.rs" if rng.random() < 0.05 else f"d{i}"
            child = os.path.join(path, name)
            os.mkdir(child)
            grow(child, level + 1)

    os.makedirs(dest)
    grow(dest, 0)
    for index in range(files):
        write_file(os.path.join(rng.choice(dirs), file_name(rng, index)), pool, rng, 200, 8192)


def make_large(dest, pool, count, size):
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


def make_few(dest, rng, pool, count):
    os.makedirs(dest)
    for index in range(count):
        write_file(os.path.join(dest, f"f{index}.rs"), pool, rng, 200, 8192)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dest")
    parser.add_argument("--tiny", action="store_true")
    parser.add_argument("--seed", type=int, default=20261222)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    pool = text_pool(rng, 1 << 20)
    # Each corpus is made once: one already there is kept.
    makers = {
        "small": lambda d: make_small(d, rng, pool, 300, 2, 3) if args.tiny
        else make_small(d, rng, pool, 200_000, 3, 8),
        "large": lambda d: make_large(d, pool, 2, 2 << 20) if args.tiny
        else make_large(d, pool, 4, 256 << 20),
        "deep": lambda d: make_deep(d, rng, pool, 20, 40) if args.tiny
        else make_deep(d, rng, pool, 500, 2000),
        "one": lambda d: make_few(d, random.Random(args.seed + 1), pool, 1),
        "ten": lambda d: make_few(d, random.Random(args.seed + 10), pool, 10),
    }
    for name, make in makers.items():
        path = os.path.join(args.dest, name)
        if not os.path.exists(path):
            make(path)


if __name__ == "__main__":
    main()
