"""Lists the test classes of end-to-end test modules, "module.Class" a line, as unittest would run
them, so that ctest runs each class as a test of its own. A module that cannot be imported is
listed whole: running it shows why."""

import importlib
import os
import sys
import unittest

here = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(here, "e2e"), os.path.join(here, "support")]
sys.dont_write_bytecode = True

for path in sys.argv[1:]:
    name = os.path.splitext(os.path.basename(path))[0]
    try:
        module = importlib.import_module(name)
    except Exception:  # noqa: BLE001 - any failure is the test's to show
        print(name)
        continue
    for suite in unittest.defaultTestLoader.loadTestsFromModule(module):
        cases = list(suite)
        if cases:
            print(f"{name}.{type(cases[0]).__name__}")
