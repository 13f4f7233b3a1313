#!/usr/bin/env python3
"""Writes a piuparts tree whose logs all hold the same links, for a memory check.

    bench/gen_same_links.py [--logs 300] [--links 20000] [--seed 1] OUT

Every log is a short passing piuparts run with a log-alternatives block of
LINKS distinct links (package, link path, target), the same links in each log,
in a different order per log and each under its own tested package. Reading it
with many readers at once puts the most records in flight while the link set
stays at LINKS: whatever grows with the readers shows in the peak RSS.

The tree goes to OUT/master; OUT/summary.json holds the counts run-bench checks
(log_files, log_bytes, prefix_lines_all_files, distinct_links) and the command
that made it. The alternatives come from gen_corpus.py's pool, so the lines
look like those of the synthetic corpora. The same options give byte-identical
trees.
"""

import argparse
import json
import os
import random
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_corpus  # noqa: E402

PREFIX = gen_corpus.PREFIX
# Only these suites run the log-alternatives scripts.
SUITES = [(name, distro) for name, distro, _, scripts in gen_corpus.SUITES if scripts]


def clause_links(provider, words):
    """The links of one argument list, as the tool's link pattern finds them."""
    return [(provider, words[i + 1], words[i + 3]) for i, w in enumerate(words)
            if w in ("--install", "--slave") and i + 3 < len(words)]


def alternatives(wanted, seed):
    """Provider and argument strings holding exactly `wanted` distinct links, and the pools."""
    pools = gen_corpus.Pools(20000)
    extra = random.Random(f"{seed}/same-links")

    def held():
        return len({l for p, lines in pools.alternatives.items() for a in lines for l in clause_links(p, a.split())})

    # The pool alone holds about 11,000 links: more generated providers until
    # it holds enough, the way a larger archive would.
    while held() < wanted:
        before = len(pools.alternatives)
        pools._add_generated(extra, 500)
        if len(pools.alternatives) == before:
            sys.exit(f"gen_same_links: the pool holds only {held()} links, fewer than {wanted}")
    providers = sorted(pools.alternatives)
    extra.shuffle(providers)
    links, groups = set(), []
    for provider in providers:
        lines = []
        for args in pools.alternatives[provider]:
            words = args.split()
            new = set(clause_links(provider, words)) - links
            if len(links) + len(new) > wanted:
                # Cut the slave list where the count is reached.
                keep, counted, cut = wanted - len(links), set(), []
                for i, w in enumerate(words):
                    if w in ("--install", "--slave"):
                        link = (provider, words[i + 1], words[i + 3])
                        if link not in links and link not in counted:
                            if len(counted) == keep:
                                break
                            counted.add(link)
                    cut.append(w)
                words, new = cut, counted
            links |= new
            lines.append(" ".join(words))
            if len(links) == wanted:
                break
        groups.append((provider, lines))
        if len(links) == wanted:
            return groups, links, pools
    raise AssertionError("the pool was checked to hold enough links")


def render(rng, pkg, ver, distro, groups):
    temp = "/srv/piuparts.debian.org/tmp/tmp" + "".join(rng.choice("abcdefghijklmnopqrstuvwxyz0123456789_")
                                                        for _ in range(8))
    start = 1700000000 + rng.randint(0, 60000000)
    t = rng.uniform(0, 0.2)
    out = []

    def line(msg, level="INFO", dt=0.1):
        nonlocal t
        t += rng.random() * dt
        out.append(f"{gen_corpus.stamp(t)} {level}: {msg}\n")

    def command(words, body, dt=2.0):
        line(f"Starting command: {gen_corpus.py_list(['chroot', temp] + words)}", "DEBUG")
        line("", "DUMP", dt)
        out.append(body)
        line(f"Command ok: {gen_corpus.py_list(['chroot', temp] + words)}", "DEBUG")

    scripts = "--scriptsdir /etc/piuparts/scripts-log-alternatives"
    out.append(f"Start: {time.strftime('%Y-%m-%d %H:%M:%S', time.gmtime(start))} UTC\n\n"
               f"Package: {pkg}\nVersion: {ver}\nArchitecture: amd64\n"
               f"Maintainer: {rng.choice(gen_corpus.MAINTAINERS)}\n\n"
               f"Executing: sudo env PYTHONPATH=/srv/piuparts.debian.org/lib/python3/dist-packages "
               f"timeout -s INT -k 5m 80m /srv/piuparts.debian.org/sbin/piuparts --arch amd64 -d {distro} "
               f"{scripts} --apt {pkg}={ver}\n")
    for text in ["-" * 78, "To quickly glance what went wrong, scroll down to the bottom of this logfile.",
                 "-" * 78, "piuparts version 1.1.7 starting up.",
                 f"Command line arguments: /srv/piuparts.debian.org/sbin/piuparts --arch amd64 -d {distro} "
                 f"{scripts} --apt {pkg}={ver}"]:
        line(text, dt=0)
    line("Running scripts pre_install")
    command(["tmp/scripts/pre_install_log_alternatives"],
            "  Adding 'local diversion of /usr/bin/update-alternatives to /usr/bin/update-alternatives.orig'\n", 0.3)
    command(["apt-get", "-y", "install", f"{pkg}={ver}"],
            "  Reading package lists...\n  Building dependency tree...\n"
            f"  Setting up {pkg}:amd64 ({ver}) ...\n", 20)
    line("Running scripts post_install")
    block = ["  Removing 'local diversion of /usr/bin/update-alternatives to /usr/bin/update-alternatives.orig'\n"]
    order = list(groups)
    rng.shuffle(order)
    for provider, lines in order:
        head = f"  {PREFIX}dpkg={provider}: piuparts={pkg}={ver}: /usr/bin/update-alternatives "
        block.extend(head + args + "\n" for args in lines)
    command(["tmp/scripts/post_install_log_alternatives"], "".join(block), 0.3)
    line("PASS: All tests.")
    line("piuparts run ends.")
    out.append(f"ret=0\nEnd: {time.strftime('%Y-%m-%d %H:%M:%S', time.gmtime(start + int(t) + 5))} UTC\n")
    return "".join(out).encode(), len(block) - 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--logs", type=int, default=300, help="number of logs (300)")
    parser.add_argument("--links", type=int, default=20000, help="distinct links, the same in every log (20000)")
    parser.add_argument("--seed", type=int, default=1, help="random seed (1)")
    parser.add_argument("out", help="directory to create; the tree goes to OUT/master")
    args = parser.parse_args()
    if args.logs < 1 or args.links < 1:
        sys.exit("gen_same_links: --logs and --links must be at least 1")
    if os.path.exists(args.out) and os.listdir(args.out):
        sys.exit(f"gen_same_links: {args.out} exists and is not empty")
    began = time.monotonic()
    groups, links, pools = alternatives(args.links, args.seed)
    rng = random.Random(args.seed)
    master = os.path.join(args.out, "master")
    names = pools.names
    log_bytes = prefix_lines = 0
    for k in range(args.logs):
        suite, distro = SUITES[k % len(SUITES)]
        folder = os.path.join(master, suite, "pass")
        os.makedirs(folder, exist_ok=True)
        # No epoch, so that the tree stays the one earlier records were made on.
        pkg, ver = names[k % len(names)], gen_corpus.make_version(rng, epoch_share=0)
        data, lines = render(rng, pkg, ver, distro, groups)
        with open(os.path.join(folder, f"{pkg}_{ver}.log"), "wb") as f:
            f.write(data)
        log_bytes += len(data)
        prefix_lines += lines
    made_by = f"bench/gen_same_links.py --logs {args.logs} --links {args.links} --seed {args.seed} {args.out}"
    summary = {"made_by": made_by, "seed": args.seed, "files": args.logs, "bytes": log_bytes,
               "log_files": args.logs, "log_bytes": log_bytes, "alternatives_lines": prefix_lines,
               "prefix_lines_all_files": prefix_lines, "distinct_links": len(links), "logs_dir": master}
    with open(os.path.join(args.out, "summary.json"), "w") as f:
        json.dump(summary, f, indent=1)
        f.write("\n")
    print(f"log_files {args.logs} log_bytes {log_bytes} alternatives_lines {prefix_lines} "
          f"distinct_links {len(links)} seconds {time.monotonic() - began:.1f}")
    print(f"logs_dir {master}")


if __name__ == "__main__":
    main()
