"""Checks the list of unit test files the tsan build compiles: runs every unit test of the other
files with thread_start_log preloaded, and fails naming each file whose tests start a thread, since
ThreadSanitizer would never see those threads.

Usage: threaded_unit_tests.py UNIT_TESTS THREAD_START_LOG [LISTED_FILE...]"""

import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

unit_tests, thread_start_log, *listed = sys.argv[1:]
listed = {os.path.basename(name) for name in listed}

with tempfile.TemporaryDirectory() as folder:
    listing = os.path.join(folder, "tests.xml")
    subprocess.run([unit_tests, "--gtest_list_tests", f"--gtest_output=xml:{listing}"],
                   check=True, stdout=subprocess.DEVNULL)
    file_of = {}
    for suite in ElementTree.parse(listing).getroot().iter("testsuite"):
        for case in suite.iter("testcase"):
            file_of[f"{suite.get('name')}.{case.get('name')}"] = os.path.basename(case.get("file"))

if not file_of:
    sys.exit("GoogleTest listed no tests")
unlisted = sorted(test for test, name in file_of.items() if name not in listed)
run = subprocess.run([unit_tests, "--gtest_filter=" + ":".join(unlisted)],
                     env={**os.environ, "LD_PRELOAD": thread_start_log},
                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=False)
threaded = set()
test = None
for line in run.stdout.splitlines():
    if line.startswith("[ RUN      ] "):
        test = line.split()[-1]
    elif line == "@@ thread started" and test is not None:
        threaded.add(file_of[test])
if run.returncode != 0:
    print(run.stdout)
    sys.exit(f"the unit tests failed: {run.returncode}")
if threaded:
    sys.exit("tests in these files start threads, so the tsan build must compile them "
             "(THREADED_UNIT_TEST_SOURCES in tests/CMakeLists.txt): " + " ".join(sorted(threaded)))
print(f"{len(unlisted)} unit tests outside the list start no thread")
