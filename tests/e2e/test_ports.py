"""The ports tests give the relays and servers they start: none that an outgoing connection may
take before it is bound, and none given to two tests at once."""

import subprocess
import sys
import unittest

from relay_process import PORT_LOCKS, free_port

HOLDERS = 6
PORTS_EACH = 50
# Takes its ports and holds them until its standard input closes.
HOLDER = (f"import sys, relay_process; "
          f"print(*(relay_process.free_port() for _ in range({PORTS_EACH})), flush=True); "
          f"sys.stdin.read()")


def ephemeral_ports():
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low, high = map(int, f.read().split())
    return range(low, high + 1)


class FreePorts(unittest.TestCase):
    def test_no_port_is_ephemeral_nor_given_twice(self):
        holders = [subprocess.Popen([sys.executable, "-c", HOLDER], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True) for _ in range(HOLDERS)]
        try:
            given = [int(port) for holder in holders for port in holder.stdout.readline().split()]
            given += [free_port() for _ in range(PORTS_EACH)]
        finally:
            for holder in holders:
                holder.stdin.close()
                holder.wait(timeout=10)
        self.assertEqual(len(given), (HOLDERS + 1) * PORTS_EACH)
        self.assertEqual(len(set(given)), len(given), "a port given twice")
        ephemeral = ephemeral_ports()
        self.assertEqual([port for port in given if port in ephemeral], [], PORT_LOCKS)


if __name__ == "__main__":
    unittest.main()
