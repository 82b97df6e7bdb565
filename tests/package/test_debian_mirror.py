"""The package test's choice of Debian mirror from the machine's apt sources."""

import os
import tempfile
import unittest

import debian_mirror

DEB822 = """\
Types: deb
# a comment inside a stanza
URIs: http://mirror.corp.example/debian
Suites: bookworm bookworm-updates
Components: main contrib
Signed-By: /usr/share/keyrings/corp.gpg

Types: deb
URIs: http://mirror.corp.example/debian-security
Suites: bookworm-security
Components: main
"""


class FindMirror(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("deb822 stanza, keyring named", [("debian.sources", DEB822)],
             ("http://mirror.corp.example/debian", "/usr/share/keyrings/corp.gpg")),
            ("one-line entry with options",
             [("sources.list", "deb [arch=amd64 signed-by=/k.gpg] http://m.example/debian/ bookworm main\n")],
             ("http://m.example/debian", "/k.gpg")),
            ("options written with spaces",
             [("sources.list", "deb [ arch=amd64 ] http://m.example/debian bookworm main\n")],
             ("http://m.example/debian", None)),
            ("deb-src, comments, other suites and components passed over",
             [("sources.list", "# deb http://old.example/debian bookworm main\n"
                               "deb-src http://src.example/debian bookworm main\n"
                               "deb http://sec.example/debian-security bookworm-security main\n"
                               "deb http://contrib.example/debian bookworm contrib\n"
                               "deb http://m.example/debian bookworm main # the mirror\n")],
             ("http://m.example/debian", None)),
            ("disabled stanza and deb-src stanza passed over",
             [("a.sources", "Types: deb\nEnabled: no\nURIs: http://off.example/debian\n"
                            "Suites: bookworm\nComponents: main\n\n"
                            "Types: deb-src\nURIs: http://src.example/debian\n"
                            "Suites: bookworm\nComponents: main\n"),
              ("b.sources", "types: deb\nuris: http://on.example/debian\nsuites: bookworm\n"
                            "components: main\n")],
             ("http://on.example/debian", None)),
            ("values on continuation lines",
             [("a.sources", "Types: deb\nURIs:\n http://one.example/debian\n http://two.example/debian\n"
                            "Suites: bookworm\nComponents: main\n")],
             ("http://one.example/debian", None)),
            ("a key written into the stanza is no keyring file",
             [("a.sources", "Types: deb\nURIs: http://m.example/debian\nSuites: bookworm\n"
                            "Components: main\nSigned-By:\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n"
                            " abc\n -----END PGP PUBLIC KEY BLOCK-----\n")],
             ("http://m.example/debian", None)),
            ("first source in apt's order wins",
             [("sources.list", "deb http://first.example/debian bookworm main\n"),
              ("debian.sources", DEB822)],
             ("http://first.example/debian", None)),
            ("no source serves the suite",
             [("sources.list", "deb http://m.example/debian trixie main\n"),
              ("debian.sources", "Types: deb\nURIs: cdrom:[Debian]/\nSuites: bookworm\nComponents: main\n")],
             None),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                self.assertEqual(debian_mirror.find_mirror("bookworm", files), expected)

    def test_files_read_in_apts_order(self):
        with tempfile.TemporaryDirectory() as apt:
            os.makedirs(os.path.join(apt, "sources.list.d"))
            for name in ("sources.list", "sources.list.d/b.sources", "sources.list.d/a.list",
                         "sources.list.d/c.list.disabled", "sources.list.d/c.sources.save"):
                open(os.path.join(apt, name), "w").close()
            self.assertEqual([os.path.relpath(path, apt) for path in debian_mirror.source_files(apt)],
                             ["sources.list", "sources.list.d/a.list", "sources.list.d/b.sources"])


if __name__ == "__main__":
    unittest.main()
