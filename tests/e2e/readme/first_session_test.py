#!/usr/bin/env python3
"""Runs the commands of the README's "A first session" against the real
tovak_es (default configuration, free loopback port) and checks that each
prints what the README shows, up to the numbers: the front page of the
project cannot drift from what the programs do.

A line "..." in an expected output means "more lines follow"; numbers in the
README stand for any number (joint positions, image statistics and pose
coordinates depend on when the command runs). A "python3" step runs its
">>>" lines in one interpreter with the library the build generated."""

import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

BIN = os.environ.get("TOVAK_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../../build/bin"))
README = os.environ.get("TOVAK_README", os.path.join(os.path.dirname(__file__), "../../../README.md"))
PYTHONPATH = os.environ.get("TOVAK_PYTHONPATH", os.path.join(BIN, "..", "python"))
PYTHON_STEP = "PYTHONPATH=build/python python3"
WAIT_S = 30.0

NUMBER = re.compile(r"-?\d+(?:\.\d+)?")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def first_session(readme_text):
    """The (command, expected lines) pairs of the console blocks under
    "## A first session", in order."""
    m = re.search(r"^## A first session\n(.*?)(?=^## )", readme_text, re.S | re.M)
    if not m:
        raise AssertionError("README.md has no '## A first session' section")
    steps = []
    for block in re.findall(r"```console\n(.*?)```", m.group(1), re.S):
        for line in block.splitlines():
            if line.startswith("$ "):
                steps.append((line[2:], []))
            elif steps:
                steps[-1][1].append(line)
    return steps


def shape(line):
    """A pattern for one expected output line: its words as written, any
    number where the README shows one, any run of spaces where it shows one."""
    parts = []
    pos = 0
    for n in NUMBER.finditer(line):
        parts.append(re.escape(line[pos:n.start()]))
        parts.append(r"-?\d+(?:\.\d+)?")
        pos = n.end()
    parts.append(re.escape(line[pos:]))
    pattern = "".join(parts)
    pattern = re.sub(r"(\\ )+", r"\\s+", pattern)
    return re.compile("^" + pattern.strip() + r"\s*$")


class ShapeTest(unittest.TestCase):
    """The matcher itself: a README that drifted must fail."""

    def test_numbers_match_any_number_words_do_not(self):
        cases = [
            ("colour  640x480  U8C3 (8-bit, 3 channels)  900.0 KiB          colour.png",
             "colour  1280x720  U8C3 (8-bit, 3 channels)  2.6 KiB  colour.png", True),
            ("ok: moving 2 joint(s)", "ok: moving 12 joint(s)", True),
            ("ok: camera started", "ok: camera stopped", False),
            ("L_HAND in PELVIS_S: x -0.1303  y 0.2400", "L_HAND in PELVIS_S: x 0.5  y -1", True),
            ("L_HAND in PELVIS_S: x -0.1303  y 0.2400", "R_HAND in PELVIS_S: x 0.5  y -1", False),
        ]
        for expected, actual, matches in cases:
            with self.subTest(expected=expected, actual=actual):
                self.assertEqual(bool(shape(expected).match(actual)), matches)

    def test_the_readme_has_a_session_to_run(self):
        with open(README) as f:
            steps = first_session(f.read())
        self.assertGreaterEqual(len(steps), 4)
        self.assertTrue(all(cmd.startswith("build/bin/tovakctl ") or cmd == PYTHON_STEP for cmd, _ in steps), steps)


class FirstSessionTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tovak_readme_test_")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        port = free_port()
        with open(os.path.join(BIN, "config", "pelmo_robot.xml")) as f:
            xml = f.read()
        xml = re.sub(r'port="\d+"', f'port="{port}"', xml)
        xml = re.sub(r'<Logger dir="[^"]*"', f'<Logger dir="{self.tmp}/logs"', xml)
        cfg = os.path.join(self.tmp, "robot.xml")
        with open(cfg, "w") as f:
            f.write(xml)
        self.address = f"127.0.0.1:{port}"
        self.server = subprocess.Popen([os.path.join(BIN, "tovak_es"), cfg], stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT, text=True)
        self.addCleanup(self.stop_server)
        ready = threading.Event()
        self.log = []

        def read():
            for line in self.server.stdout:
                self.log.append(line)
                if "Server listening on" in line:
                    ready.set()

        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()
        if not ready.wait(WAIT_S):
            raise AssertionError("tovak_es did not start: " + "".join(self.log)[-2000:])

    def stop_server(self):
        self.server.terminate()
        try:
            self.server.wait(15)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()
        self.reader.join(5)
        self.server.stdout.close()

    def test_every_command_prints_what_the_readme_shows(self):
        with open(README) as f:
            steps = first_session(f.read())
        for cmd, expected in steps:
            with self.subTest(command=cmd):
                if cmd == PYTHON_STEP:
                    run = self.python_session(expected)
                    expected = [line for line in expected if not line.startswith(">>> ")]
                else:
                    args = shlex.split(cmd, comments=True)
                    args = [os.path.join(BIN, "tovakctl"), "--address", self.address] + args[1:]
                    run = subprocess.run(args, cwd=self.tmp, capture_output=True, text=True, timeout=WAIT_S)
                self.assertEqual(run.returncode, 0, f"{cmd}\n{run.stdout}{run.stderr}")
                actual = run.stdout.splitlines()
                open_ended = "..." in expected
                want = expected[:expected.index("...")] if open_ended else expected
                if open_ended:
                    self.assertGreaterEqual(len(actual), len(want), run.stdout)
                else:
                    self.assertEqual(len(actual), len(want), f"{cmd}:\n{run.stdout}")
                for e, a in zip(want, actual):
                    self.assertRegex(a, shape(e), f"{cmd}: README shows {e!r}")
                for name in re.findall(r"-o (\S+)", cmd):
                    self.assertTrue(os.path.exists(os.path.join(self.tmp, name)), f"{cmd} wrote no {name}")


    def python_session(self, lines):
        """The ">>>" lines fed to one interactive interpreter, as typed."""
        code = "\n".join(line[4:] for line in lines if line.startswith(">>> "))
        code = code.replace("localhost:50051", self.address) + "\n"
        env = dict(os.environ, PYTHONPATH=PYTHONPATH)
        return subprocess.run([sys.executable, "-q", "-i"], input=code, cwd=self.tmp, env=env, capture_output=True,
                              text=True, timeout=WAIT_S * 2)


if __name__ == "__main__":
    unittest.main()
