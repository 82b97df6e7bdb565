#!/usr/bin/env python3
"""Prints the Debian mirror this machine's apt uses for a suite's main component, and the keyring
it checks that mirror with (or "-"), so that debootstrap fetches from where apt does: behind a
company mirror, the public archive may not be reachable at all.

usage: debian_mirror.py SUITE
Reads /etc/apt/sources.list, then /etc/apt/sources.list.d/*.list and *.sources in apt's order.
"""

import glob
import os
import sys

APT_DIR = "/etc/apt"


def one_line_entries(text):
    """(uri, suites, components, keyring) of each "deb" line of a sources.list file."""
    for line in text.splitlines():
        words = line.split("#", 1)[0].split()
        if not words or words[0] != "deb":
            continue
        words = words[1:]
        options = {}
        if words and words[0].startswith("["):
            closing = next((i for i, w in enumerate(words) if w.endswith("]")), None)
            if closing is None:
                continue
            for option in " ".join(words[:closing + 1]).strip("[]").split():
                key, _, value = option.partition("=")
                options[key.lower()] = value
            words = words[closing + 1:]
        if len(words) >= 3:
            yield words[0], [words[1]], words[2:], options.get("signed-by")


def deb822_entries(text):
    """(uri, suites, components, keyring) of each enabled "deb" stanza of a .sources file."""
    stanzas, fields, key = [], {}, None
    for line in text.splitlines() + [""]:
        if line.startswith("#"):
            continue
        if not line.strip():
            if fields:
                stanzas.append(fields)
            fields, key = {}, None
        elif line[0].isspace() and key:
            fields[key] += "\n" + line.strip()
        elif ":" in line:
            key, _, value = line.partition(":")
            key = key.strip().lower()
            fields[key] = value.strip()
    for fields in stanzas:
        if "deb" not in fields.get("types", "").split():
            continue
        if fields.get("enabled", "yes").lower() == "no":
            continue
        keyring = fields.get("signed-by")
        if keyring and "\n" in keyring:
            keyring = None  # a key written into the stanza, not a file debootstrap can read
        for uri in fields.get("uris", "").split():
            yield uri, fields.get("suites", "").split(), fields.get("components", "").split(), keyring


def source_files(apt_dir):
    main = os.path.join(apt_dir, "sources.list")
    parts = sorted(glob.glob(os.path.join(apt_dir, "sources.list.d", "*.list")) +
                   glob.glob(os.path.join(apt_dir, "sources.list.d", "*.sources")),
                   key=os.path.basename)
    return ([main] if os.path.isfile(main) else []) + parts


def find_mirror(suite, files):
    """The first (uri, keyring) serving suite's main component, from (name, text) pairs in apt's
    order; None when no source does."""
    for name, text in files:
        entries = deb822_entries(text) if name.endswith(".sources") else one_line_entries(text)
        for uri, suites, components, keyring in entries:
            if suite in suites and "main" in components and not uri.startswith("cdrom:"):
                return uri.rstrip("/"), keyring
    return None


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: debian_mirror.py SUITE")
    suite = sys.argv[1]
    files = []
    for path in source_files(APT_DIR):
        with open(path, encoding="utf-8", errors="replace") as f:
            files.append((path, f.read()))
    found = find_mirror(suite, files)
    if found is None:
        sys.exit(f"no apt source on this machine serves Debian {suite} main "
                 f"(read: {', '.join(path for path, _ in files) or 'nothing'})")
    uri, keyring = found
    print(uri, keyring or "-")


if __name__ == "__main__":
    main()
