"""The simulated Mac's tests pass from a checkout below a directory that only
root may enter (mode 0700, like /root).

Users other than root run the fake macOS tools there (anyone may run
`norvale-ctl status`), so nothing they run may live in the checkout itself.
Copies the tracked files (working-tree edits included) and the built control
tool into such a directory and runs, from there, the tests that have users
other than root call the tools.

Runs on the host, as root:
    /usr/bin/python3 tests/checkout/private_checkout_test.py SOURCE_DIR NORVALE_CTL
"""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

NOBODY = 65534


def copy_checkout(src, dst):
    """The files git tracks in src, as a fresh clone would lay them out."""
    names = subprocess.run(["git", "-C", src, "ls-files", "-z"], check=True,
                           stdout=subprocess.PIPE).stdout.decode().split("\0")
    for name in filter(None, names):
        from_path = os.path.join(src, name)
        if not os.path.lexists(from_path):
            continue  # deleted in the working tree
        to_path = os.path.join(dst, name)
        os.makedirs(os.path.dirname(to_path), exist_ok=True)
        shutil.copy2(from_path, to_path, follow_symlinks=False)


class PrivateCheckout(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="norvale-private-")
        os.chmod(cls.top, 0o700)
        cls.checkout = os.path.join(cls.top, "checkout")
        copy_checkout(SOURCE, cls.checkout)
        # Only the control tool comes from the build; the tests below install
        # it into the simulated Mac themselves.
        cls.build = os.path.join(cls.checkout, "build")
        ctl = os.path.join(cls.build, "cmd", "norvale-ctl", "norvale-ctl")
        os.makedirs(os.path.dirname(ctl))
        shutil.copy2(CTL, ctl)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top, ignore_errors=True)

    def run_in_sim(self, *argv):
        cmd = [os.path.join(self.checkout, "sim", "run"), "--", "/usr/bin/python3"] + list(argv)
        res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             timeout=300, cwd=self.checkout)
        return res.returncode, res.stdout

    def test_checkout_is_out_of_reach(self):
        # The fixture itself: another user cannot even see the fake tools'
        # script in this checkout.
        script = os.path.join(self.checkout, "sim", "faketools.py")
        res = subprocess.run(["/usr/bin/test", "-r", script], user=NOBODY)
        self.assertNotEqual(res.returncode, 0)

    def test_sim_tests_pass(self):
        cases = {
            "sim formats": [os.path.join(self.checkout, "sim", "tests", "formats_test.py")],
            "sim launchd": [os.path.join(self.checkout, "sim", "tests", "launchd_test.py")],
            "ctl status": [os.path.join(self.checkout, "tests", "ctl", "status_test.py"),
                           self.build],
        }
        results = {}

        def run(name, argv):
            results[name] = self.run_in_sim(*argv)

        # Each runs in a simulated Mac of its own, so they may run at once.
        threads = [threading.Thread(target=run, args=item) for item in cases.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for name in cases:
            with self.subTest(name):
                code, out = results.get(name, (None, "did not run"))
                self.assertEqual(code, 0, "%s failed:\n%s" % (name, out[-6000:]))


if __name__ == "__main__":
    if os.geteuid() != 0:
        sys.exit("private_checkout_test.py: must run as root (sim/run needs it)")
    if len(sys.argv) < 3:
        sys.exit("usage: %s SOURCE_DIR NORVALE_CTL [unittest args]" % sys.argv[0])
    SOURCE = os.path.abspath(sys.argv.pop(1))
    CTL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
