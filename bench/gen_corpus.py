#!/usr/bin/env python3
"""Writes a synthetic piuparts master tree to benchmark distill-alternatives on.

    bench/gen_corpus.py [--shape sections|archive] [--size SIZE] [--seed N] OUT
    bench/gen_corpus.py --shape same-links|many-links [--logs N] [--links N] [--seed N] OUT

The documented trees (seed 1; times on the project's 15-core machine):

    --size 200M                   "small": 3,811 logs, 208 MiB, 10 sections; a few s
    --size 3G                     "large": 53,846 logs, 3.0 GiB, 10 sections,
                                  largest directory 9,215 entries; 20-30 s
    --shape archive --size 9.6G   the whole archive's scale: 949,902 logs
                                  (1,011,758 files), 9.6 GiB, 17 sections,
                                  largest directory 93,308 entries, 56,786
                                  distinct links; about 6 minutes
    --shape same-links            300 short passing logs, about 700 MiB, that
                                  all hold the same 20,000 links (--logs,
                                  --links), in a different order and under a
                                  different tested package in each: the memory
                                  check, whose link set stays small while many
                                  readers hold records in flight; 3 s
    --shape many-links            1,000 short passing logs, 160 MiB, with
                                  1,000,000 distinct links between them (--logs,
                                  --links): the output phase at that many
                                  links, and out-of-memory reproductions; 2 s

The tree goes to OUT/master (the directory to hand to -logs_dir); OUT/summary.json
holds what was written: file and byte counts, the selected logs (regular files
ending in ".log"), the lines that hold "LOG-ALTERNATIVES: " and the number of
distinct links the tool must find in them. The same options always give
byte-identical trees.

Only the Python standard library is used. Speed comes from rendering pools of
command-output blocks once and splicing them into many logs, so that per log
only a few dozen lines (time stamps, temporary paths, the package's own lines)
are formatted.
"""

import argparse
import bisect
import collections
import json
import os
import random
import sys
import time

KIB = 1024
MIB = 1024 * KIB

# The pools of names and alternatives do not depend on --seed, so that the same
# links recur across corpora the way they recur across real suites.
POOL_SEED = 20240501

PREFIX = "LOG-ALTERNATIVES: "

# Suite, its target distribution, share of the logs, whether it runs the
# log-alternatives scripts.
SUITES = [
    ("sid", "sid", 0.20, True),
    ("sid-strict", "sid", 0.05, False),
    ("testing2sid", "sid", 0.09, False),
    ("trixie", "trixie", 0.14, False),
    ("bookworm", "bookworm", 0.16, True),
    ("bookworm2next", "trixie", 0.07, False),
    ("bullseye", "bullseye", 0.12, True),
    ("bullseye-security", "bullseye", 0.03, False),
    ("buster", "buster", 0.08, True),
    ("stretch2buster", "buster", 0.06, False),
]

# The whole master directory of an instance (--shape archive): more sections,
# smaller logs on average, about 10^6 of them at --size 9.6G. Its largest
# directory, sid/pass, holds about 98,000 entries; the same four sections run
# the log-alternatives scripts.
ARCHIVE_SUITES = [
    ("sid", "sid", 0.108, True),
    ("sid-strict", "sid", 0.06, False),
    ("sid-nodoc", "sid", 0.05, False),
    ("testing2sid", "sid", 0.07, False),
    ("trixie", "trixie", 0.08, False),
    ("trixie-rcmd", "trixie", 0.04, False),
    ("trixie2sid", "sid", 0.05, False),
    ("bookworm", "bookworm", 0.11, True),
    ("bookworm-rcmd", "bookworm", 0.04, False),
    ("bookworm-security", "bookworm", 0.02, False),
    ("bookworm2trixie", "trixie", 0.07, False),
    ("bullseye", "bullseye", 0.1, True),
    ("bullseye-security", "bullseye", 0.02, False),
    ("bullseye2bookworm", "bookworm", 0.06, False),
    ("buster", "buster", 0.07, True),
    ("buster2bullseye", "bullseye", 0.03, False),
    ("stretch2buster", "buster", 0.022, False),
]
DISTROS = sorted({distro for _, distro, _, _ in SUITES + ARCHIVE_SUITES})

# Outcome folder, share of a suite's logs.
FOLDERS = [
    ("pass", 0.86),
    ("fail", 0.06),
    ("bugged", 0.025),
    ("affected", 0.015),
    ("untestable", 0.02),
    ("reserved", 0.02),
]

MAX_LOG = 8 * MIB - 4 * KIB

SYLLABLES = (
    "ba ker lin mo tux gno me ka de qt zen py ru go da ta bus net sql ite pg sys fs tool kit "
    "core gtk vte jpeg png ssl cur zip ar chive perl tcl lua font tex mail dns http ftp ssh "
    "irc jab ber wave sound pulse alsa midi video gst kde plasma ark ok ul ra vi el an on "
    "ix ox ter mi no po li sa ro cha zo fu xi que wen dor gal bri ston vel mar tis ob eq "
    "graph plot calc math num stat geo map rad ion cell gen bio chem astro fits cube"
).split()

# Fictional maintainers; the non-ASCII ones keep readers honest about UTF-8.
MAINTAINERS = [
    "Jérôme Vallée <jerome@example.org>",
    "Søren Kjær <soren@example.net>",
    "Łucja Wróbel <lucja@example.com>",
    "Gülşen Aydın <gulsen@example.org>",
    "Ondřej Dvořák <ondrej@example.cz>",
    "Jörg Müller-Lüdenscheidt <joerg@example.de>",
    "Håkon Ødegård <hakon@example.no>",
    "Nuño Peñalver <nuno@example.es>",
    "Zoë Brontë <zoe@example.org>",
    "Michał Żółkiewski <michal@example.pl>",
    "Đorđe Petrović <djordje@example.rs>",
    "Ioana Ștefănescu <ioana@example.ro>",
    "Θεόδωρος Παππάς <theo@example.gr>",
    "Дмитрий Соколов <dmitry@example.ru>",
    "山田太郎 <taro@example.jp>",
    "Debian Foo Team <pkg-foo-devel@lists.example.org>",
    "Alex Smith <alex@example.org>",
    "Sam Taylor <sam@example.com>",
    "Robin Baker <robin@example.net>",
    "Chris Morgan <chris@example.org>",
]

MAN_LANGS = ["da", "de", "es", "fr", "it", "ja", "ko", "nl", "pl", "pt_BR", "ru", "sv", "tr",
             "zh_CN"]


def parse_size(text):
    units = {"": 1, "K": KIB, "M": MIB, "G": 1024 * MIB}
    text = text.strip().upper().removesuffix("IB").removesuffix("B")
    unit = text[-1:] if text[-1:] in "KMG" else ""
    number = text[: len(text) - len(unit)]
    try:
        return int(float(number) * units[unit])
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (try 200M or 3G)")


def stamp(t):
    minutes = int(t // 60)
    return "%dm%.1fs" % (minutes, t - 60 * minutes)


def py_list(words):
    return "[" + ", ".join(repr(w) for w in words) + "]"


# ---------------------------------------------------------------------------
# Names, versions and the pool of alternatives (fixed, independent of --seed).


def make_stem(rng):
    return "".join(rng.choice(SYLLABLES) for _ in range(rng.choice((1, 2, 2, 2, 3))))


# Forms of package names, by cumulative share; {soname}, {owner} and {part}
# each take a draw of their own.
NAME_FORMS = [
    (0.22, "{stem}"),
    (0.34, "lib{stem}{soname}"),
    (0.44, "lib{stem}-dev"),
    (0.53, "python3-{stem}"),
    (0.60, "golang-github-{owner}-{stem}-dev"),
    (0.65, "r-cran-{stem}"),
    (0.71, "node-{stem}"),
    (0.75, "ruby-{stem}"),
    (0.80, "librust-{stem}-dev"),
    (0.83, "libghc-{stem}-dev"),
    (0.86, "lib{stem}-perl"),
    (0.88, "fonts-{stem}"),
    (0.90, "texlive-{stem}"),
    (0.92, "lib{stem}-java"),
    (0.94, "php-{stem}"),
    (1.00, "{stem}-{part}"),
]


def make_package_name(rng):
    stem = make_stem(rng)
    r = rng.random()
    form = next(form for share, form in NAME_FORMS if r < share)
    return form.format(
        stem=stem,
        soname=rng.choice(["0", "1", "2", "3", "6", "2t64", "1t64", "-1.0-0"]) if "{soname}" in form else "",
        owner=make_stem(rng) if "{owner}" in form else "",
        part=rng.choice(["doc", "data", "common", "utils", "tools", "bin", "dbg"]) if "{part}" in form else "")


def make_version(rng, epoch_share=0.08):
    r = rng.random()
    if r < 0.35:
        upstream = f"{rng.randint(0, 9)}.{rng.randint(0, 30)}"
    elif r < 0.70:
        upstream = f"{rng.randint(0, 5)}.{rng.randint(0, 20)}.{rng.randint(0, 40)}"
    elif r < 0.78:
        upstream = f"{rng.randint(2015, 2025)}{rng.randint(1, 12):02d}{rng.randint(1, 28):02d}"
    elif r < 0.88:
        upstream = f"{rng.randint(0, 4)}.{rng.randint(0, 99)}+dfsg"
    else:
        upstream = f"{rng.randint(0, 3)}.{rng.randint(0, 9)}~rc{rng.randint(1, 4)}"
    revision = f"-{rng.randint(1, 6)}"
    r = rng.random()
    if r < 0.08:
        revision += f"+b{rng.randint(1, 3)}"
    elif r < 0.12:
        revision += f"+deb12u{rng.randint(1, 4)}"
    epoch = f"{rng.randint(1, 3)}:" if rng.random() < epoch_share else ""
    return epoch + upstream + revision


def man_slaves(name, target, langs, section="1"):
    slaves = [(f"/usr/share/man/man{section}/{name}.{section}.gz", f"{name}.{section}.gz",
               f"/usr/share/man/man{section}/{target}.{section}.gz")]
    for lang in langs:
        slaves.append((f"/usr/share/man/{lang}/man{section}/{name}.{section}.gz",
                       f"{name}.{lang}.{section}.gz",
                       f"/usr/share/man/{lang}/man{section}/{target}.{section}.gz"))
    return slaves


def install_args(link, name, path, prio, slaves):
    text = f"--install {link} {name} {path} {prio}"
    for s_link, s_name, s_path in slaves:
        text += f" --slave {s_link} {s_name} {s_path}"
    return text


def links_in(provider, words):
    """The links of one argument list, as the tool's link pattern finds them."""
    return [(provider, words[i + 1], words[i + 3]) for i, w in enumerate(words)
            if w in ("--install", "--slave") and i + 3 < len(words)]


class Pools:
    """Package names and the alternatives their maintainer scripts install."""

    def __init__(self, names_wanted, generated_providers=1500):
        rng = random.Random(POOL_SEED)
        self.alternatives = {}  # provider -> list of argument strings
        self.alt_names = []  # (link, name, path) for "update-alternatives: using" lines
        self._add_known(rng)
        providers = list(self.alternatives)
        seen = set(providers)
        self.names = list(providers)
        while len(self.names) < names_wanted:
            name = make_package_name(rng)
            if name not in seen:
                seen.add(name)
                self.names.append(name)
        self._add_generated(rng, generated_providers)
        # The real providers sit among the others, not all at the front.
        rng.shuffle(self.names)
        self.providers = sorted(self.alternatives)

    def _add(self, provider, link, name, path, prio, slaves, quiet=False):
        args = install_args(link, name, path, prio, slaves)
        self.alternatives.setdefault(provider, []).append(("--quiet " if quiet else "") + args)
        self.alt_names.append((link, name, path))

    def _add_known(self, rng):
        generic = [
            ("editor", [("nano", "/bin/nano", 40), ("vim-basic", "/usr/bin/vim.basic", 30),
                        ("vim-tiny", "/usr/bin/vim.tiny", 15), ("joe", "/usr/bin/joe", 70),
                        ("jed", "/usr/bin/jed", 0), ("mg", "/usr/bin/mg", 0),
                        ("neovim", "/usr/bin/nvim", 30), ("emacs-gtk", "/usr/bin/emacs", 0)]),
            ("pager", [("less", "/bin/less", 77), ("most", "/usr/bin/most", 60),
                       ("util-linux", "/bin/more", 50)]),
            ("awk", [("mawk", "/usr/bin/mawk", 5), ("gawk", "/usr/bin/gawk", 10),
                     ("original-awk", "/usr/bin/original-awk", 0)]),
            ("x-terminal-emulator", [("xterm", "/usr/bin/koi8rxterm", 20),
                                     ("gnome-terminal", "/usr/bin/gnome-terminal.wrapper", 40),
                                     ("konsole", "/usr/bin/konsole", 40),
                                     ("rxvt-unicode", "/usr/bin/urxvt", 20),
                                     ("kitty", "/usr/bin/kitty", 20),
                                     ("alacritty", "/usr/bin/alacritty", 20),
                                     ("foot", "/usr/bin/foot", 20)]),
            ("x-www-browser", [("firefox-esr", "/usr/bin/firefox-esr", 70),
                               ("chromium", "/usr/bin/chromium", 40),
                               ("epiphany-browser", "/usr/bin/epiphany", 85)]),
            ("www-browser", [("lynx", "/usr/bin/lynx", 25), ("w3m", "/usr/bin/w3m", 25),
                             ("elinks", "/usr/bin/elinks", 25)]),
            ("x-session-manager", [("xfce4-session", "/usr/bin/xfce4-session", 40),
                                   ("gnome-session-bin", "/usr/bin/gnome-session", 50)]),
            ("x-window-manager", [("openbox", "/usr/bin/openbox", 90),
                                  ("fluxbox", "/usr/bin/fluxbox", 50),
                                  ("icewm", "/usr/bin/icewm", 40)]),
            ("nc", [("netcat-openbsd", "/bin/nc.openbsd", 50),
                    ("netcat-traditional", "/bin/nc.traditional", 10)]),
            ("telnet", [("inetutils-telnet", "/usr/bin/inetutils-telnet", 100),
                        ("telnet-ssl", "/usr/bin/telnet-ssl", 150)]),
            ("ftp", [("tnftp", "/usr/bin/tnftp", 100), ("inetutils-ftp", "/usr/bin/inetutils-ftp", 50)]),
            ("rsh", [("openssh-client", "/usr/bin/ssh", 20), ("rsh-redone-client", "/usr/bin/rsh-redone-rsh", 100)]),
            ("pinentry", [("pinentry-curses", "/usr/bin/pinentry-curses", 50),
                          ("pinentry-gnome3", "/usr/bin/pinentry-gnome3", 90),
                          ("pinentry-qt", "/usr/bin/pinentry-qt", 80)]),
            ("iptables", [("iptables", "/usr/sbin/iptables-nft", 20)]),
            ("mt", [("cpio", "/bin/mt-gnu", 50), ("mt-st", "/bin/mt-st", 60)]),
        ]
        for name, candidates in generic:
            for provider, path, prio in candidates:
                base = path.rsplit("/", 1)[1]
                langs = rng.sample(MAN_LANGS, rng.randint(0, 6))
                self._add(provider, f"/usr/bin/{name}", name, path, prio,
                          man_slaves(name, base, langs), quiet=rng.random() < 0.2)
        # vim: one alternative per command, each with translated man pages.
        for variant, prio in [("basic", 30), ("gtk3", 50), ("motif", 40), ("nox", 40), ("tiny", 15)]:
            provider = f"vim-{variant}" if variant != "basic" else "vim"
            langs = ["da", "de", "fr", "it", "ja", "pl", "ru", "tr"]
            for cmd in ["vi", "view", "ex", "rvi", "rview", "vim", "vimdiff", "rvim"]:
                self._add(provider, f"/usr/bin/{cmd}", cmd, f"/usr/bin/vim.{variant}", prio,
                          man_slaves(cmd, "vim", langs))
        # xz-utils' lzma and fakeroot carry long slave lists.
        lz = ["unlzma", "lzcat", "lzmore", "lzless", "lzdiff", "lzcmp", "lzgrep", "lzegrep", "lzfgrep"]
        slaves = man_slaves("lzma", "xz", [])
        for cmd in lz:
            target = cmd.replace("lz", "xz").replace("unxzma", "unxz")
            slaves.append((f"/usr/bin/{cmd}", cmd, f"/usr/bin/{target}"))
            slaves += man_slaves(cmd, target, [])
        self._add("xz-utils", "/usr/bin/lzma", "lzma", "/usr/bin/xz", 20, slaves)
        for kind, prio in [("sysv", 50), ("tcp", 30)]:
            slaves = [("/usr/bin/faked", "faked", f"/usr/bin/faked-{kind}")]
            for lang in ["", "de", "es", "fr", "nl", "pt", "sv"]:
                d = f"/usr/share/man/{lang + '/' if lang else ''}man1"
                suffix = f".{lang}" if lang else ""
                slaves.append((f"{d}/fakeroot.1.gz", f"fakeroot.1{suffix}.gz",
                               f"{d}/fakeroot-{kind}.1.gz"))
                slaves.append((f"{d}/faked.1.gz", f"faked.1{suffix}.gz", f"{d}/faked-{kind}.1.gz"))
            self._add("fakeroot", "/usr/bin/fakeroot", "fakeroot", f"/usr/bin/fakeroot-{kind}",
                      prio, slaves, quiet=True)
        # Java tool chains: one alternative per tool.
        jre = ["java", "jexec", "jpackage", "keytool", "rmiregistry", "jfr"]
        jdk = ["jar", "jarsigner", "javac", "javadoc", "javap", "jcmd", "jdb", "jdeprscan", "jdeps",
               "jhsdb", "jimage", "jinfo", "jlink", "jmap", "jmod", "jps", "jrunscript", "jshell",
               "jstack", "jstat", "jstatd", "serialver"]
        for v in (11, 17, 21, 25):
            home = f"/usr/lib/jvm/java-{v}-openjdk-amd64"
            for provider, tools in [(f"openjdk-{v}-jre-headless", jre), (f"openjdk-{v}-jdk-headless", jdk)]:
                for tool in tools:
                    self._add(provider, f"/usr/bin/{tool}", tool, f"{home}/bin/{tool}", v * 100 + 11,
                              [(f"/usr/share/man/man1/{tool}.1.gz", f"{tool}.1.gz",
                                f"{home}/man/man1/{tool}.1.gz")])
        # MPI: one alternative with dozens of slaves.
        tools = ["mpicc", "mpic++", "mpicxx", "mpiCC", "mpif77", "mpif90", "mpifort", "mpirun",
                 "mpiexec", "ompi_info", "orterun", "oshcc", "oshfort", "oshrun", "shmemcc",
                 "shmemrun"]
        for provider, flavour, prio in [("libopenmpi-dev", "openmpi", 50), ("libmpich-dev", "mpich", 40)]:
            arch = "/usr/lib/x86_64-linux-gnu"
            slaves = [("/usr/include/x86_64-linux-gnu/mpi", "mpi-x86_64-linux-gnu-include",
                       f"{arch}/{flavour}/include")]
            for tool in tools:
                slaves.append((f"/usr/bin/{tool}", tool, f"/usr/bin/{tool}.{flavour}"))
                slaves.append((f"/usr/share/man/man1/{tool}.1.gz", f"{tool}.1.gz",
                               f"/usr/share/man/man1/{tool}.{flavour}.1.gz"))
            for lib in ["libmpi.so", "libmpi++.so", "libmpi_mpifh.so", "libmpi_usempif08.so"]:
                slaves.append((f"{arch}/{lib}", lib, f"{arch}/{flavour}/lib/{lib}"))
            self._add(provider, "/usr/bin/mpi", "mpi", f"/usr/bin/mpicc.{flavour}", prio, slaves)
        # BLAS and LAPACK back ends.
        arch = "/usr/lib/x86_64-linux-gnu"
        for provider, sub, prio in [("libblas3", "blas", 10), ("libopenblas0-pthread", "openblas-pthread", 100),
                                    ("libopenblas0-openmp", "openblas-openmp", 95),
                                    ("libblis4-pthread", "blis-pthread", 80), ("libatlas3-base", "atlas", 35)]:
            self._add(provider, f"{arch}/libblas.so.3", "libblas.so.3-x86_64-linux-gnu",
                      f"{arch}/{sub}/libblas.so.3", prio, [])
            self._add(provider, f"{arch}/liblapack.so.3", "liblapack.so.3-x86_64-linux-gnu",
                      f"{arch}/{sub}/liblapack.so.3", prio, [])

    def _add_generated(self, rng, wanted):
        count = 0
        for name in list(self.names):
            if count >= wanted:
                break
            if name in self.alternatives or rng.random() > 0.25:
                continue
            count += 1
            stem = name.split("-")[0].removeprefix("lib").removeprefix("python3")
            stem = stem or name.replace("-", "")
            for k in range(rng.choice((1, 1, 1, 2, 2, 3))):
                cmd = stem if k == 0 else f"{stem}-{rng.choice(['run', 'config', 'gui', 'cli', 'server', str(k)])}"
                r = rng.random()
                if r < 0.6:
                    path = f"/usr/bin/{cmd}.{rng.choice(['real', 'gnu', 'bsd', 'py3', 'x11', 'nox', name])}"
                elif r < 0.85:
                    path = f"/usr/lib/{name}/bin/{cmd}"
                else:
                    path = f"/usr/libexec/{name}/{cmd}"
                prio = rng.choice((0, 10, 20, 25, 30, 40, 50, 60, 80, 100, 200, 1000))
                link = f"/usr/bin/{cmd}" if rng.random() < 0.9 else f"/usr/sbin/{cmd}"
                target = path.rsplit("/", 1)[1]
                slaves = []
                r = rng.random()
                if r < 0.25:
                    pass
                elif r < 0.95:
                    slaves = man_slaves(cmd, target, rng.sample(MAN_LANGS, rng.choice((0, 0, 1, 2, 4))),
                                        rng.choice("1118"))
                    if rng.random() < 0.3:
                        slaves.append((f"/usr/share/bash-completion/completions/{cmd}", f"{cmd}.bash",
                                       f"/usr/share/{name}/completions/{cmd}.bash"))
                else:  # a whole tool set behind one switch
                    for t in range(rng.randint(10, 40)):
                        tool = f"{cmd}-{make_stem(rng)}{t}"
                        slaves.append((f"/usr/bin/{tool}", tool, f"/usr/lib/{name}/bin/{tool}"))
                self._add(name, link, cmd, path, prio, slaves, quiet=rng.random() < 0.15)


# ---------------------------------------------------------------------------
# Pools of rendered command output: each entry is (words for the command's
# Python list, the indented output as bytes).


class Blocks:
    def __init__(self, rng, pools, total_bytes):
        self.rng = rng
        self.pools = pools
        self.count = max(200, min(1500, total_bytes // (200 * KIB)))
        # Sorted by size, so that a small log can get a small install step.
        self.install = sorted((self._install() for _ in range(self.count)), key=lambda b: len(b[1]))
        self.install_sizes = [len(b[1]) for b in self.install]
        self.purge = [self._purge() for _ in range(self.count // 2)]
        self.files = [self._file_list() for _ in range(self.count // 3)]
        self.update = {d: [self._apt_update(d) for _ in range(4)] for d in DISTROS}
        self.debsums = [self._debsums() for _ in range(self.count // 4)]
        self.progress = [self._progress() for _ in range(12)]
        self.wget = [self._wget() for _ in range(16)]

    def _pkgs(self, lo, hi):
        rng = self.rng
        return [(rng.choice(self.pools.names), make_version(rng, 0.05))
                for _ in range(rng.randint(lo, hi))]

    @staticmethod
    def _wrap(words, width=78):
        lines, line = [], " "
        for w in words:
            if len(line) + 1 + len(w) > width:
                lines.append(line)
                line = " "
            line += " " + w
        lines.append(line)
        return "\n".join("  " + l for l in lines) + "\n"

    def _reading_db(self, files):
        steps = "".join(f"(Reading database ... {p}%\r" for p in range(5, 100, 5))
        return f"  (Reading database ... \r{steps}(Reading database ... {files} files and directories currently installed.)\n"

    def _install(self):
        rng = self.rng
        pkgs = self._pkgs(1, rng.choice((5, 20, 60, 150)))
        names = [n for n, _ in pkgs]
        out = ["  Reading package lists...\n  Building dependency tree...\n  Reading state information...\n"]
        if len(pkgs) > 1:
            out.append("  The following additional packages will be installed:\n")
            out.append(self._wrap(names[1:]))
        if rng.random() < 0.4:
            out.append("  Suggested packages:\n" + self._wrap([n + "-doc" for n in names[: rng.randint(1, 8)]]))
        out.append("  The following NEW packages will be installed:\n" + self._wrap(names))
        size = rng.randint(20, 90000)
        out.append(f"  0 upgraded, {len(pkgs)} newly installed, 0 to remove and 0 not upgraded.\n"
                   f"  Need to get {size} kB of archives.\n"
                   f"  After this operation, {size * 3} kB of additional disk space will be used.\n")
        for i, (n, v) in enumerate(pkgs, 1):
            out.append(f"  Get:{i} http://deb.debian.org/debian sid/main amd64 {n} amd64 {v} "
                       f"[{rng.randint(1, 9999)}.{rng.randint(0, 9)} kB]\n")
        out.append("  debconf: delaying package configuration, since apt-utils is not installed\n"
                   f"  Fetched {size} kB in {rng.randint(0, 9)}s ({rng.randint(1, 90)}.{rng.randint(0, 9)} MB/s)\n")
        files = rng.randint(8000, 40000)
        for n, v in pkgs:
            out.append(f"  Selecting previously unselected package {n}:amd64.\n")
            out.append(self._reading_db(files))
            files += rng.randint(5, 400)
            plain = v.split(":", 1)[-1]
            out.append(f"  Preparing to unpack .../{n}_{plain}_amd64.deb ...\n  Unpacking {n}:amd64 ({v}) ...\n")
        for n, v in pkgs:
            out.append(f"  Setting up {n}:amd64 ({v}) ...\n")
            r = rng.random()
            if r < 0.05:
                link, name, path = rng.choice(self.pools.alt_names)
                out.append(f"  update-alternatives: using {path} to provide {link} ({name}) in auto mode\n")
            elif r < 0.08:
                out.append(f"  Created symlink /etc/systemd/system/multi-user.target.wants/{n}.service "
                           f"\u2192 /lib/systemd/system/{n}.service.\n")
            elif r < 0.09:
                out.append(f"  [ESC][1;31mWarning:[ESC][0m {n}: no configuration found, using defaults\n")
        for trig in rng.sample(["man-db (2.12.0-4)", "libc-bin (2.37-15)", "mailcap (3.70+nmu1)",
                                "hicolor-icon-theme (0.17-2)", "fontconfig (2.15.0-1)",
                                "shared-mime-info (2.4-1)", "desktop-file-utils (0.27-2)"],
                               rng.randint(0, 4)):
            out.append(f"  Processing triggers for {trig} ...\n")
        return (["apt-get", "-y", "install"] + [f"{n}={v}" for n, v in pkgs[:1]],
                "".join(out).encode())

    def _purge(self):
        rng = self.rng
        pkgs = self._pkgs(2, rng.choice((10, 40, 200)))
        files = rng.randint(8000, 40000)
        out = [self._reading_db(files)]
        for n, v in pkgs:
            out.append(f"  Removing {n}:amd64 ({v}) ...\n")
        for n, v in pkgs:
            if rng.random() < 0.5:
                out.append(f"  Purging configuration files for {n}:amd64 ({v}) ...\n")
        if rng.random() < 0.3:
            out.append("  Processing triggers for man-db (2.12.0-4) ...\n")
        return (["dpkg", "--purge"] + [n for n, _ in pkgs], "".join(out).encode())

    def _file_list(self):
        rng = self.rng
        out = []
        for _ in range(rng.choice((5, 40, 300, 1500))):
            n = rng.choice(self.pools.names)
            r = rng.random()
            if r < 0.4:
                path = f"/usr/share/doc/{n}/{rng.choice(['changelog.Debian.gz', 'copyright', 'README.md', 'NEWS.gz', 'examples/'])}"
            elif r < 0.7:
                path = f"/usr/lib/x86_64-linux-gnu/{n}/{make_stem(rng)}.so.{rng.randint(0, 9)}"
            elif r < 0.85:
                path = f"/usr/share/{n}/{make_stem(rng)}/{make_stem(rng)}.{rng.choice(['xml', 'json', 'png', 'svg', 'py'])}"
            else:
                path = f"/etc/{n}/{make_stem(rng)}.conf"
            owner = f"owned by: {n}" if rng.random() < 0.8 else "not owned"
            out.append(f"  {path}\t {owner}\n")
        return (["dpkg", "-S"], "".join(out).encode())

    def _apt_update(self, distro):
        rng = self.rng
        out = [f"  Get:1 http://deb.debian.org/debian {distro} InRelease [{rng.randint(90, 200)} kB]\n"]
        for i, comp in enumerate(["main amd64 Packages", "main Translation-en", "main amd64 Contents (deb)",
                                  "main Sources", "contrib amd64 Packages", "non-free-firmware amd64 Packages"], 2):
            out.append(f"  Get:{i} http://deb.debian.org/debian {distro}/{comp} [{rng.randint(1, 19999)} kB]\n")
        out.append(f"  Fetched {rng.randint(9, 60)}.{rng.randint(0, 9)} MB in {rng.randint(2, 20)}s "
                   f"({rng.randint(2, 20)}.{rng.randint(0, 9)} MB/s)\n  Reading package lists...\n")
        return (["apt-get", "update"], "".join(out).encode())

    def _debsums(self):
        rng = self.rng
        out = []
        for _ in range(rng.choice((3, 30, 200))):
            n = rng.choice(self.pools.names)
            r = rng.random()
            if r < 0.5:
                out.append(f"  {n}: {rng.choice(['missing-copyright-file', 'broken-symlink', 'bin-or-sbin-binary-requires-usr-lib-library', 'py-file-not-bytecompiled', 'undefined-symbol'])} "
                           f"/usr/{rng.choice(['bin', 'lib/x86_64-linux-gnu', 'share/doc'])}/{n}{rng.choice(['', '.so.1', '/copyright'])}\n")
            else:
                out.append(f"  debsums: changed file /usr/share/{n}/{make_stem(rng)}.dat (from {n} package)\n")
        return (["adequate", "--root", "/"], "".join(out).encode())

    def _progress(self):
        # Download progress with "\r" for "\n": one line of hundreds of KiB.
        rng = self.rng
        target = rng.randint(100 * KIB, 900 * KIB)
        total = rng.randint(200, 1900)
        name = rng.choice(["android-ndk-r21e-linux-x86_64.zip", "adobe-flashplugin.tar.gz",
                           "ttf-mscorefonts.tar.gz", "sdk-tools-linux-4333796.zip"])
        parts = [f"  Downloading {name} ...\r"]
        size, done = len(parts[0]), 0.0
        while size < target:
            done = min(total, done + rng.random() * 0.4)
            piece = (f"  {int(100 * done / total):3d}% [{'=' * int(30 * done / total):<30}] "
                     f"{done:7.1f}M/{total}M {rng.randint(100, 9999)}kB/s eta {rng.randint(0, 59)}m{rng.randint(0, 59)}s\r")
            parts.append(piece)
            size += len(piece)
        parts.append("  done.\n")
        return (["sh", "-c", "/usr/lib/installer/download"], "".join(parts).encode())

    def _wget(self):
        rng = self.rng
        out = []
        for k in range(rng.randint(200, 4000)):
            out.append(f"  {k * 50:6d}K .......... .......... .......... .......... .......... "
                       f"{min(99, k // 40):2d}% {rng.randint(1, 99)}.{rng.randint(0, 9)}M {rng.randint(0, 9)}s\n")
        return (["wget", "-q", "https://downloads.example.com/archive.tar.gz"], "".join(out).encode())


# ---------------------------------------------------------------------------
# One log.


def temp_dir(rng):
    return "/srv/piuparts.debian.org/tmp/tmp" + "".join(rng.choice("abcdefghijklmnopqrstuvwxyz0123456789_")
                                                        for _ in range(8))


class Log:
    """A piuparts log as it is written: each line's time stamp a random step
    after the one before; commands run in the chroot at temp."""

    def __init__(self, rng, temp):
        self.rng = rng
        self.chroot = ["chroot", temp]
        self.t = rng.uniform(0, 0.2)
        self.out = []

    def info(self, msg, level="INFO", dt=0.1):
        self.t += self.rng.random() * dt
        self.out.append(f"{stamp(self.t)} {level}: {msg}\n".encode())

    def command(self, words, body, dt=2.0, failed=False):
        self.info(f"Starting command: {py_list(self.chroot + words)}", "DEBUG")
        self.info("", "DUMP", dt)
        self.out.append(body)
        if failed:
            self.info(f"Command failed (status=1): {py_list(self.chroot + words)}", "ERROR")
            self.out.append(body)
        else:
            self.info(f"Command ok: {py_list(self.chroot + words)}", "DEBUG")


class LogWriter:
    def __init__(self, rng, pools, blocks, stats):
        self.rng = rng
        self.pools = pools
        self.blocks = blocks
        self.stats = stats

    def _stanza(self, pkg, ver, distro):
        rng = self.rng
        deps = ", ".join(f"{rng.choice(self.pools.names)} (>= {make_version(rng, 0)})"
                         for _ in range(rng.randint(1, 6)))
        return (f"Package: {pkg}\nVersion: {ver}\nArchitecture: amd64\n"
                f"Maintainer: {rng.choice(MAINTAINERS)}\nInstalled-Size: {rng.randint(10, 90000)}\n"
                f"Depends: libc6 (>= 2.34), {deps}\nSection: {rng.choice(['utils', 'libs', 'python', 'devel', 'x11', 'net', 'doc'])}\n"
                f"Priority: optional\nHomepage: https://{pkg}.example.org/\n"
                f"Description: {make_stem(rng)} tool for {make_stem(rng)} {make_stem(rng)}\n"
                f"Filename: pool/main/{pkg[0]}/{pkg}/{pkg}_{ver.split(':')[-1]}_amd64.deb\n\n")

    def alternatives_lines(self, pkg, ver):
        """The cat of /tmp/log-alternatives.log after the install step."""
        rng = self.rng
        callers = []
        if pkg in self.pools.alternatives:
            callers.append(pkg)
        for _ in range(rng.choice((0, 1, 1, 2, 3)) if callers else rng.choice((1, 1, 2, 3))):
            callers.append(rng.choice(self.pools.providers))
        lines = []
        for caller in callers:
            dpkg = caller if rng.random() > 0.01 else ""  # a call from outside maintainer scripts
            head = f"  {PREFIX}dpkg={dpkg}: piuparts={pkg}={ver}: /usr/bin/update-alternatives "
            for args in self.pools.alternatives[caller]:
                words = args.split()
                at = 1 if words[0] == "--quiet" else 0  # where "--install" stands
                name, path = words[at + 2], words[at + 3]
                r = rng.random()
                if r < 0.03:
                    lines.append(head + f"--remove {name} {path}.old\n")
                elif r < 0.04:
                    lines.append(head + rng.choice([f"--auto {name}\n", f"--remove-all {name}\n",
                                                    f"--query {name}\n"]))
                lines.append(head + args + "\n")
                if dpkg:
                    self.stats.links.update(links_in(dpkg, words))
                if r > 0.985:
                    lines.append(head + f"--set {name} {path}\n")
        return "".join(lines)

    def render(self, pkg, ver, suite, distro, folder, runs_scripts, target):
        rng = self.rng
        blocks = self.blocks
        start = 1700000000 + rng.randint(0, 60000000)
        temp = temp_dir(rng)
        log = Log(rng, temp)
        prefix_lines = 0

        if folder == "reserved":
            return b"", 0
        scripts = " --scriptsdir /etc/piuparts/scripts-log-alternatives" if runs_scripts else ""
        head = (f"Start: {time.strftime('%Y-%m-%d %H:%M:%S', time.gmtime(start))} UTC\n\n"
                + self._stanza(pkg, ver, distro)
                + (self._stanza(pkg, ver, distro) if "2" in suite else "")
                + f"Executing: sudo env PYTHONPATH=/srv/piuparts.debian.org/lib/python3/dist-packages "
                  f"timeout -s INT -k 5m 80m /srv/piuparts.debian.org/sbin/piuparts --arch amd64 "
                  f"-b /srv/piuparts.debian.org/slave/basetgz/{distro}_amd64.tar.gz -d {distro} "
                  f"--mirror http://deb.debian.org/debian --warn-on-others --skip-logrotatefiles-test"
                  f"{scripts} --apt {pkg}={ver}\n")
        log.out.append(head.encode())
        banner = ["-" * 78, "To quickly glance what went wrong, scroll down to the bottom of this logfile.",
                  "FAQ available at https://wiki.debian.org/piuparts/FAQ",
                  "The FAQ also explains how to contact us in case you think piuparts is wrong.", "-" * 78]
        for line in banner:
            log.info(line, dt=0)
        log.info("piuparts version 1.1.7 starting up.")
        log.info(f"Command line arguments: /srv/piuparts.debian.org/sbin/piuparts --arch amd64 -d {distro}{scripts} --apt {pkg}={ver}")
        log.info(f"Running on: Linux piu-slave-{rng.randint(1, 4):02d} 6.1.0-{rng.randint(10, 28)}-amd64 #1 SMP "
             f"PREEMPT_DYNAMIC Debian 6.1.{rng.randint(60, 130)}-1 x86_64")
        log.info(f"Created temporary directory {temp}", "DEBUG")
        log.info(f"Unpacking /srv/piuparts.debian.org/slave/basetgz/{distro}_amd64.tar.gz into {temp}", "DEBUG")
        log.info(f"Starting command: {py_list(['tar', '-C', temp, '--auto-compress', '-xf', f'/srv/piuparts.debian.org/slave/basetgz/{distro}_amd64.tar.gz'])}", "DEBUG", 2)
        log.info(f"Command ok: {py_list(['tar', '-C', temp, '--auto-compress', '-xf', f'/srv/piuparts.debian.org/slave/basetgz/{distro}_amd64.tar.gz'])}", "DEBUG")
        words, body = rng.choice(blocks.update[distro])
        log.command(words, body)

        if folder == "untestable":
            log.info(f"Cannot install {pkg}: dependency {rng.choice(self.pools.names)} cannot be satisfied", "ERROR")
            log.info("piuparts run ends.")
            log.out.append(f"ret=1\nEnd: {time.strftime('%Y-%m-%d %H:%M:%S', time.gmtime(start + 30))} UTC\n".encode())
            return b"".join(log.out), 0

        if runs_scripts:
            log.info("Running scripts pre_install")
            log.command(["tmp/scripts/pre_install_log_alternatives"],
                    b"  Adding 'local diversion of /usr/bin/update-alternatives to /usr/bin/update-alternatives.orig'\n", 0.3)
        fits = max(1, bisect.bisect_right(blocks.install_sizes, target // 2))
        _, body = blocks.install[rng.randrange(fits)]
        words = ["apt-get", "-y", "install", f"{pkg}={ver}"]
        fail_here = folder != "pass" and rng.random() < 0.5
        if runs_scripts:
            log.command(words, body)
            log.info("Running scripts post_install")
            text = "  Removing 'local diversion of /usr/bin/update-alternatives to /usr/bin/update-alternatives.orig'\n"
            if rng.random() < 1 / 8:
                alt = self.alternatives_lines(pkg, ver)
                text += alt
                prefix_lines = alt.count("\n")
            failed = fail_here and prefix_lines and rng.random() < 0.5
            if failed:
                prefix_lines *= 2
            log.command(["tmp/scripts/post_install_log_alternatives"], text.encode(), 0.3, failed)
        else:
            log.command(words, body, failed=fail_here)

        # Grow the log to its drawn size with more command output, as the
        # install, purge, upgrade and check steps of a real run would.
        size = sum(len(p) for p in log.out)
        kinds = [(blocks.install, 3), (blocks.purge, 2), (blocks.files, 1), (blocks.debsums, 1)]
        while size < target:
            if target > 2 * MIB and rng.random() < 0.3:
                group = blocks.wget if rng.random() < 0.7 else blocks.progress
            else:
                group = rng.choices([k for k, _ in kinds], [w for _, w in kinds])[0]
            words, body = rng.choice(group)
            if size + len(body) > target + max(2 * KIB, target // 4):
                continue
            before = len(log.out)
            log.command(words, body)
            log.info(rng.choice(["Installation of ['%s'] ok" % pkg, "Checking for leftover files",
                             "Running adequate", "Testing purging", "No broken symlinks as far as we can find."]))
            size += sum(len(p) for p in log.out[before:])
        if rng.random() < 0.002:
            # An odd byte that is not UTF-8: maintainer scripts print what they like.
            log.out.append(b"  warning: locale \xe9t\xe9 not supported\n")
        if rng.random() < 0.003:
            words, body = rng.choice(blocks.progress)
            log.command(words, body)
        if folder == "pass":
            log.info("PASS: All tests.")
        else:
            log.info("FAIL: Package purging left files on system:", "ERROR")
            words, body = rng.choice(blocks.files)
            log.out.append(body)
        log.info("piuparts run ends.")
        log.out.append(f"ret={0 if folder == 'pass' else 1}\n"
                       f"End: {time.strftime('%Y-%m-%d %H:%M:%S', time.gmtime(start + int(log.t) + 5))} UTC\n".encode())
        return b"".join(log.out), prefix_lines


# ---------------------------------------------------------------------------


class Stats:
    def __init__(self):
        self.files = 0
        self.bytes = 0
        self.logs = 0
        self.log_bytes = 0
        # Only logs hold them: the count in the selected logs is the count in
        # every regular file (what grep sees) too.
        self.prefix_lines = 0
        self.links = set()

    def add(self, size, is_log, prefix_lines=0):
        self.files += 1
        self.bytes += size
        if is_log:
            self.logs += 1
            self.log_bytes += size
        self.prefix_lines += prefix_lines

    def summary(self):
        return {"files": self.files, "bytes": self.bytes, "log_files": self.logs, "log_bytes": self.log_bytes,
                "alternatives_lines": self.prefix_lines, "prefix_lines_all_files": self.prefix_lines,
                "distinct_links": len(self.links)}


# What a tree is made of: its sections, how large its logs are drawn, how many
# packages provide alternatives.
Shape = collections.namedtuple("Shape", [
    "suites",
    "folder_shares",  # of FOLDERS, in its order
    "log_mean",  # bytes per log, to size the name pool
    "big_share",  # logs of 1 to 8 MiB
    "pass_size",  # (mu, sigma) of the lognormal size of a passing log
    "fail_size",
    "providers",  # generated packages that install alternatives
])


SHAPES = {
    # A few sections of a test instance; median passing log about 12.5 KiB.
    "sections": Shape(SUITES, [w for _, w in FOLDERS], 50 * KIB, 0.002, (9.45, 1.5), (10.2, 1.4), 1500),
    # The whole master directory: many more small logs, fewer failures (whose
    # file lists make the long tail), and the links of more suites' packages.
    "archive": Shape(ARCHIVE_SUITES, [0.895, 0.04, 0.015, 0.01, 0.025, 0.015], 10 * KIB, 0.0002, (7.6, 0.9), (8.3, 1.0), 8000),
}


def log_size(rng, folder, shape):
    if folder == "untestable":
        return 0
    if rng.random() < shape.big_share:
        return rng.randint(MIB, MAX_LOG)  # installers, or a run that loops on an error
    if folder == "pass":
        size = rng.lognormvariate(*shape.pass_size)
    else:
        size = rng.lognormvariate(*shape.fail_size)  # failing runs go on longer
    return int(min(size, MAX_LOG))


def write_file(path, data, stats, is_log, prefix_lines=0):
    with open(path, "wb") as f:
        f.write(data)
    stats.add(len(data), is_log, prefix_lines)


def generate(out_dir, size, seed, shape_name="sections"):
    shape = SHAPES[shape_name]
    rng = random.Random(seed)
    expected_logs = max(200, size // shape.log_mean)
    pools = Pools(max(20000, int(expected_logs * 0.35)), shape.providers)
    blocks = Blocks(rng, pools, size)
    stats = Stats()
    writer = LogWriter(rng, pools, blocks, stats)
    master = os.path.join(out_dir, "master")
    os.makedirs(master)

    suites = []
    for name, distro, share, runs_scripts in shape.suites:
        path = os.path.join(master, name)
        for folder, _ in FOLDERS + [("recycle", 0), ("archive/pass", 0), ("archive/fail", 0)]:
            os.makedirs(os.path.join(path, folder))
        order = list(pools.names)
        random.Random(f"{seed}/{name}").shuffle(order)
        suites.append({"name": name, "distro": distro, "path": path, "scripts": runs_scripts, "order": order,
                       "next": 0, "written": [], "share": share})

    folder_names = [f for f, _ in FOLDERS]
    folder_weights = shape.folder_shares
    suite_weights = [s["share"] for s in suites]
    while stats.bytes < size:
        suite = rng.choices(suites, suite_weights)[0]
        if suite["next"] < len(suite["order"]):
            pkg = suite["order"][suite["next"]]
        else:
            pkg = f"{suite['order'][suite['next'] % len(suite['order'])]}-r{suite['next'] // len(suite['order'])}"
        suite["next"] += 1
        ver = make_version(rng)
        folder = rng.choices(folder_names, folder_weights)[0]
        data, lines = writer.render(pkg, ver, suite["name"], suite["distro"], folder, suite["scripts"],
                                    log_size(rng, folder, shape))
        write_file(os.path.join(suite["path"], folder, f"{pkg}_{ver}.log"), data, stats, True, lines)
        suite["written"].append((folder, pkg, ver, lines))
        if folder in ("fail", "bugged", "affected"):
            base = os.path.join(suite["path"], folder, f"{pkg}_{ver}")
            if rng.random() < 0.5:
                write_file(base + ".kpr", f"{pkg}_{ver}.log pre-depends-error\n".encode(), stats, False)
            if rng.random() < 0.2:
                write_file(base + ".bug", f"#{rng.randint(900000, 1099999)}\n".encode(), stats, False)
        if rng.random() < 0.02:
            kind = "fail" if folder != "pass" else "pass"
            blob = rng.randbytes(rng.randint(200, 6000))
            write_file(os.path.join(suite["path"], "archive", kind, f"{pkg}_{make_version(rng)}.log.xz"),
                       blob, stats, False)

    for suite in suites:
        written = suite["written"]
        # Logs waiting to be tested again: hard links, read once per name.
        for folder, pkg, ver, lines in written[:: max(1, len(written) // 20 or 1)][:20]:
            name = f"{pkg}_{ver}.log"
            os.link(os.path.join(suite["path"], folder, name), os.path.join(suite["path"], "recycle", name))
            stats.add(os.path.getsize(os.path.join(suite["path"], "recycle", name)), True, lines)
        master_log = []
        for folder, pkg, ver, _ in written:
            when = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(1700000000 + rng.randint(0, 60000000)))
            master_log.append(f"[{when}] connected\n>> status\n<< ok\n>> {folder} {pkg} {ver}\n<< ok\n")
        write_file(os.path.join(suite["path"], "master.log"), "".join(master_log).encode(), stats, True)
        write_file(os.path.join(suite["path"], "master.lock"), b"", stats, False)
        write_file(os.path.join(suite["path"], "submissions.txt"),
                   "".join(f"2024-05-01 10:00:00, {p}, {v}, {f}\n" for f, p, v, _ in written[:500]).encode(),
                   stats, False)
        counts = {f: sum(1 for w in written if w[0] == f) for f in folder_names}
        write_file(os.path.join(suite["path"], "counts.txt"),
                   ("date," + ",".join(folder_names) + "\n20240501," +
                    ",".join(str(counts[f]) for f in folder_names) + "\n").encode(), stats, False)
        passed = [w for w in written if w[0] == "pass"]
        if passed:
            _, pkg, ver, _ = passed[0]
            os.symlink(f"pass/{pkg}_{ver}.log", os.path.join(suite["path"], "latest.log"))

    # A directory named like a log holds a log that is read like any other.
    weird = os.path.join(master, "sid", "weird.log")
    os.makedirs(weird)
    data, lines = writer.render("weirdpkg", "1.0-1", "sid", "sid", "pass", True, 8 * KIB)
    write_file(os.path.join(weird, "weirdpkg_1.0-1.log"), data, stats, True, lines)

    summary = {"seed": seed, "size_target": size, **stats.summary(), "logs_dir": master}
    if shape_name != "sections":  # the default's summary stays as it always was
        summary["shape"] = shape_name
        summary["made_by"] = (f"bench/gen_corpus.py --shape {shape_name} --size {size} --seed {seed} "
                              f"{os.path.abspath(out_dir)}")
    return summary


# ---------------------------------------------------------------------------
# Trees of short passing logs with chosen links: the same in every log
# (same-links) or each log's own (many-links).

# --logs and --links of each, by default.
LINK_SHAPES = {"same-links": (300, 20000), "many-links": (1000, 1000000)}
# Only these suites run the log-alternatives scripts.
SCRIPT_SUITES = [(name, distro) for name, distro, _, scripts in SUITES if scripts]


def clauses(words):
    """An argument list cut before each --install and --slave."""
    cuts = [i for i, w in enumerate(words) if w in ("--install", "--slave")]
    return [words[a:b] for a, b in zip([0] + cuts, cuts + [len(words)]) if a < b]


def same_links(wanted, seed, pools):
    """Providers and argument lists from the pool that hold exactly `wanted`
    distinct links between them."""
    extra = random.Random(f"{seed}/same-links")

    def held():
        return len({l for p, lines in pools.alternatives.items() for a in lines for l in links_in(p, a.split())})

    # The pool alone holds about 11,000 links: more generated providers until
    # it holds enough, the way a larger archive would.
    while held() < wanted:
        before = len(pools.alternatives)
        pools._add_generated(extra, 500)
        if len(pools.alternatives) == before:
            sys.exit(f"gen_corpus: the pool holds only {held()} links, fewer than {wanted}")
    providers = sorted(pools.alternatives)
    extra.shuffle(providers)
    links, groups = set(), []
    for provider in providers:
        lines = []
        for args in pools.alternatives[provider]:
            # The argument list up to the clause whose link would be one too many.
            kept = []
            for clause in clauses(args.split()):
                new = set(links_in(provider, clause)) - links
                if new and len(links) == wanted:
                    break
                links |= new
                kept += clause
            lines.append(" ".join(kept))
            if len(links) == wanted:
                break
        groups.append((provider, lines))
        if len(links) == wanted:
            return groups
    raise AssertionError("the pool was checked to hold enough links")


def own_links(pkg, count):
    """count links that no other log holds: commands of pkg's own, each with
    its manual page."""
    lines = []
    for j in range(0, count, 2):
        cmd = f"{pkg}-{j // 2}"
        line = f"--install /usr/bin/{cmd} {cmd} /usr/lib/{pkg}/bin/{cmd} 50"
        if j + 1 < count:
            line += f" --slave /usr/share/man/man1/{cmd}.1.gz {cmd}.1.gz /usr/lib/{pkg}/man/{cmd}.1.gz"
        lines.append(line)
    return [(pkg, lines)]


def render_passing(rng, pkg, ver, distro, groups):
    """A short passing run whose post_install block holds the argument lists
    of groups, the providers in an order of the log's own."""
    temp = temp_dir(rng)
    start = 1700000000 + rng.randint(0, 60000000)
    log = Log(rng, temp)
    scripts = "--scriptsdir /etc/piuparts/scripts-log-alternatives"
    log.out.append(f"Start: {time.strftime('%Y-%m-%d %H:%M:%S', time.gmtime(start))} UTC\n\n"
                   f"Package: {pkg}\nVersion: {ver}\nArchitecture: amd64\n"
                   f"Maintainer: {rng.choice(MAINTAINERS)}\n\n"
                   f"Executing: sudo env PYTHONPATH=/srv/piuparts.debian.org/lib/python3/dist-packages "
                   f"timeout -s INT -k 5m 80m /srv/piuparts.debian.org/sbin/piuparts --arch amd64 -d {distro} "
                   f"{scripts} --apt {pkg}={ver}\n".encode())
    for text in ["-" * 78, "To quickly glance what went wrong, scroll down to the bottom of this logfile.",
                 "-" * 78, "piuparts version 1.1.7 starting up.",
                 f"Command line arguments: /srv/piuparts.debian.org/sbin/piuparts --arch amd64 -d {distro} "
                 f"{scripts} --apt {pkg}={ver}"]:
        log.info(text, dt=0)
    log.info("Running scripts pre_install")
    log.command(["tmp/scripts/pre_install_log_alternatives"],
                b"  Adding 'local diversion of /usr/bin/update-alternatives to /usr/bin/update-alternatives.orig'\n", 0.3)
    log.command(["apt-get", "-y", "install", f"{pkg}={ver}"],
                f"  Reading package lists...\n  Building dependency tree...\n  Setting up {pkg}:amd64 ({ver}) ...\n"
                .encode(), 20)
    log.info("Running scripts post_install")
    block = ["  Removing 'local diversion of /usr/bin/update-alternatives to /usr/bin/update-alternatives.orig'\n"]
    order = list(groups)
    rng.shuffle(order)
    for provider, lines in order:
        head = f"  {PREFIX}dpkg={provider}: piuparts={pkg}={ver}: /usr/bin/update-alternatives "
        block.extend(head + args + "\n" for args in lines)
    log.command(["tmp/scripts/post_install_log_alternatives"], "".join(block).encode(), 0.3)
    log.info("PASS: All tests.")
    log.info("piuparts run ends.")
    log.out.append(f"ret=0\nEnd: {time.strftime('%Y-%m-%d %H:%M:%S', time.gmtime(start + int(log.t) + 5))} UTC\n"
                   .encode())
    return b"".join(log.out), len(block) - 1


def generate_links(out_dir, shape_name, logs, wanted, seed):
    pools = Pools(20000)
    shared = same_links(wanted, seed, pools) if shape_name == "same-links" else None
    names = pools.names
    rng = random.Random(seed)
    master = os.path.join(out_dir, "master")
    stats = Stats()
    for k in range(logs):
        suite, distro = SCRIPT_SUITES[k % len(SCRIPT_SUITES)]
        folder = os.path.join(master, suite, "pass")
        os.makedirs(folder, exist_ok=True)
        # No epoch, so that the tree stays the one earlier records were made on.
        pkg = names[k % len(names)] + (f"-r{k // len(names)}" if k >= len(names) else "")
        ver = make_version(rng, epoch_share=0)
        # Each log's links are its own since its package, their provider, is.
        groups = shared or own_links(pkg, wanted // logs + (1 if k < wanted % logs else 0))
        data, lines = render_passing(rng, pkg, ver, distro, groups)
        write_file(os.path.join(folder, f"{pkg}_{ver}.log"), data, stats, True, lines)
        if shared is None or k == 0:
            stats.links.update(link for provider, arg_lists in groups for args in arg_lists
                               for link in links_in(provider, args.split()))
    return {"made_by": f"bench/gen_corpus.py --shape {shape_name} --logs {logs} --links {wanted} --seed {seed} "
                       f"{os.path.abspath(out_dir)}", "seed": seed, **stats.summary(), "logs_dir": master}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--shape", choices=[*SHAPES, *LINK_SHAPES], default="sections",
                        help="sections: a few suites, median log 12.5 KiB (default); archive: the whole master "
                             "directory, 17 suites of smaller logs (1.01 million logs at 9.6G); same-links, "
                             "many-links: short passing logs holding --links links")
    parser.add_argument("--size", type=parse_size, help="sections, archive: target total bytes, e.g. 200M or 3G (200M)")
    parser.add_argument("--logs", type=int, help="same-links, many-links: the number of logs (300; 1000)")
    parser.add_argument("--links", type=int,
                        help="same-links: the distinct links of every log (20000); many-links: of all (1000000)")
    parser.add_argument("--seed", type=int, default=1, help="random seed (default 1)")
    parser.add_argument("out", help="directory to create; the tree goes to OUT/master")
    args = parser.parse_args()
    if args.shape in LINK_SHAPES:
        if args.size is not None:
            parser.error(f"--size does not apply to --shape {args.shape}: --logs and --links do")
        logs, links = (default if given is None else given
                       for given, default in zip((args.logs, args.links), LINK_SHAPES[args.shape]))
        if logs < 1 or links < 1:
            parser.error("--logs and --links must be at least 1")
    elif args.logs is not None or args.links is not None:
        parser.error("--logs and --links apply to --shape same-links and many-links")
    if os.path.exists(args.out) and os.listdir(args.out):
        sys.exit(f"gen_corpus: {args.out} exists and is not empty")
    os.makedirs(args.out, exist_ok=True)
    began = time.monotonic()
    if args.shape in LINK_SHAPES:
        s = generate_links(args.out, args.shape, logs, links, args.seed)
    else:
        s = generate(args.out, args.size or parse_size("200M"), args.seed, args.shape)
    with open(os.path.join(args.out, "summary.json"), "w") as f:
        json.dump(s, f, indent=1)
        f.write("\n")
    print(f"files {s['files']} bytes {s['bytes']} log_files {s['log_files']} log_bytes {s['log_bytes']} "
          f"alternatives_lines {s['alternatives_lines']} distinct_links {s['distinct_links']} "
          f"seconds {time.monotonic() - began:.1f}")
    print(f"logs_dir {s['logs_dir']}")


if __name__ == "__main__":
    main()
