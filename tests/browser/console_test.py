#!/usr/bin/env python3
"""The web console in a real (headless) Chromium against the real tovak_es
and tovak_web on free loopback ports. Each test starts its own server,
console and browser and stops all three.

Server-side facts are read with tovakctl --json, never from the page, so a
page that only pretends to work fails."""

import base64
import glob
import hashlib
import json
import os
import re
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

BIN = os.environ.get("TOVAK_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../build/bin"))
ARTIFACTS = os.environ.get("TOVAK_ARTIFACT_DIR", tempfile.gettempdir())
# Generous: the suite runs on a loaded 2-core machine.
WAIT_S = 30.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, cond, timeout=WAIT_S, every=0.05):
    """Polls cond() until it returns a true value; fails naming `what`."""
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        try:
            last = cond()
            if last:
                return last
        except Exception as e:  # a page element not there yet
            last = e
        time.sleep(every)
    raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what} (last: {last!r})")


class Proc:
    """A child process whose output is read on a thread until a line appears."""

    def __init__(self, args, ready, cwd=None, env=None):
        self.p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, cwd=cwd, env=env)
        self.lines = []
        self.ready = threading.Event()
        self.t = threading.Thread(target=self._read, args=(ready,), daemon=True)
        self.t.start()
        if not self.ready.wait(WAIT_S):
            self.stop()
            raise AssertionError(f"{args[0]} did not print {ready!r}: {''.join(self.lines)[-2000:]}")

    def _read(self, ready):
        for line in self.p.stdout:
            self.lines.append(line)
            if ready in line:
                self.ready.set()

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.t.join(5)
        self.p.stdout.close()


class Ws:
    """A raw WebSocket client: frames as a page sends them, or as an attacker does."""

    def __init__(self, port, origin=None, host=None, tls=None, handshake=True, auto_pong=True):
        self.port = port
        self.auto_pong = auto_pong  # as a browser does
        self.replies = {}
        self.host = host or f"127.0.0.1:{port}"
        self.origin = origin if origin is not None else f"{'https' if tls else 'http'}://127.0.0.1:{port}"
        self.s = socket.create_connection(("127.0.0.1", port), timeout=WAIT_S)
        if tls:
            self.s = tls.wrap_socket(self.s, server_hostname="localhost")
        self.buf = b""
        self.next_id = 1
        if handshake:
            self.status = self.upgrade()

    def upgrade(self):
        key = base64.b64encode(os.urandom(16)).decode()
        origin = f"Origin: {self.origin}\r\n" if self.origin else ""
        self.s.sendall((f"GET /ws HTTP/1.1\r\nHost: {self.host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n{origin}\r\n").encode())
        while b"\r\n\r\n" not in self.buf:
            d = self.s.recv(4096)
            if not d:
                break
            self.buf += d
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        return int(head.split(b" ")[1]) if head else 0

    def send(self, payload, op=1, fin=True, mask=True):
        if isinstance(payload, str):
            payload = payload.encode()
        b = bytes([(0x80 if fin else 0) | op])
        n = len(payload)
        m = 0x80 if mask else 0
        if n < 126:
            b += bytes([m | n])
        elif n < 65536:
            b += bytes([m | 126]) + struct.pack(">H", n)
        else:
            b += bytes([m | 127]) + struct.pack(">Q", n)
        if mask:
            k = os.urandom(4)
            b += k
            payload = bytes(c ^ k[i % 4] for i, c in enumerate(payload))
        self.s.sendall(b + payload)

    def _need(self, n):
        while len(self.buf) < n:
            d = self.s.recv(65536)
            if not d:
                raise EOFError("the console closed the socket")
            self.buf += d

    def frame(self):
        """(opcode, payload) of the next frame from the console."""
        while True:
            op, payload = self._frame()
            if op == 9 and self.auto_pong:
                self.send(payload, op=10)
                continue
            return op, payload

    def _frame(self):
        self._need(2)
        op, n = self.buf[0] & 0x0F, self.buf[1] & 0x7F
        h = 2
        if n == 126:
            self._need(4)
            n, h = struct.unpack(">H", self.buf[2:4])[0], 4
        elif n == 127:
            self._need(10)
            n, h = struct.unpack(">Q", self.buf[2:10])[0], 10
        self._need(h + n)
        payload, self.buf = self.buf[h:h + n], self.buf[h + n:]
        return op, payload

    def close_code(self):
        """The code of the console's close frame (skipping other frames)."""
        while True:
            op, p = self.frame()
            if op == 8:
                return struct.unpack(">H", p[:2])[0], p[2:].decode()

    def call(self, name, lane="control", **args):
        i = self.next_id
        self.next_id += 1
        self.send(json.dumps(dict(id=i, call=name, lane=lane, **args)))
        return i

    def reply(self, i):
        while i not in self.replies:
            op, p = self.frame()
            if op == 1:
                m = json.loads(p)
                if m.get("re") is not None:
                    self.replies[m["re"]] = m
        return self.replies.pop(i)

    def hello(self, token=""):
        r = self.reply(self.call("hello", token=token))
        assert r["ok"], r
        return r

    def close(self):
        self.s.close()


def make_pki(folder):
    """A test CA and a certificate for 127.0.0.1/localhost signed by it."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run = lambda *a: subprocess.run(["openssl", *a], cwd=folder, check=True, capture_output=True)
    run("req", "-x509", *ec, "-days", "2", "-subj", "/CN=tovak-test-ca", "-keyout", "ca.key", "-out", "ca.crt")
    run("req", *ec, "-subj", "/CN=localhost", "-keyout", "web.key", "-out", "web.csr")
    with open(os.path.join(folder, "web.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("x509", "-req", "-days", "2", "-in", "web.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
        "-extfile", "web.ext", "-out", "web.crt")
    run("req", "-x509", *ec, "-days", "2", "-subj", "/CN=other", "-keyout", "other.key", "-out", "other.crt")
    return {k: os.path.join(folder, k) for k in ["ca.crt", "web.crt", "web.key", "other.key"]}


# Tests that need the robot to ask for tokens, or the console on HTTPS.
AUTH_TESTS = {"test_login_form_then_each_user_with_their_role"}
HTTPS_TESTS = {"test_https_console_with_a_test_ca"}


class ConsoleTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tovak_web_test_")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        name = self._testMethodName
        port = free_port()
        with open(os.path.join(BIN, "config", "pelmo_robot.xml")) as f:
            xml = f.read()
        xml = re.sub(r'port="\d+"', f'port="{port}"', xml)
        xml = re.sub(r'<Logger dir="[^"]*"', f'<Logger dir="{self.tmp}/logs"', xml)
        # The hands keep the abstract cylinder between their fingers (no Hand in
        # the World element): the finger sliders then always press on something.
        xml = re.sub(r'\s*<Hand id="[^"]*" link="[^"]*"/>', '', xml)
        self.tokens = {}
        self.ctl_env = dict(os.environ)
        self.ctl_env.pop("TOVAK_TOKEN", None)
        if name in AUTH_TESTS:
            self.tokens = {"operator": "op-" + os.urandom(16).hex(), "viewer": "view-" + os.urandom(16).hex()}
            tokens = os.path.join(self.tmp, "tokens.txt")
            with open(os.open(tokens, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
                f.write(f"operator control {self.tokens['operator']}\nviewer observe {self.tokens['viewer']}\n")
            xml = re.sub(r'<gRPCServer port="(\d+)"\s*/>', r'<gRPCServer port="\1"><Auth tokens="tokens.txt"/></gRPCServer>', xml)
            self.assertIn("<Auth", xml)
            self.ctl_env["TOVAK_TOKEN"] = self.tokens["operator"]
        cfg = os.path.join(self.tmp, "robot.xml")
        with open(cfg, "w") as f:
            f.write(xml)
        self.address = f"127.0.0.1:{port}"
        self.server = Proc([os.path.join(BIN, "tovak_es"), cfg], "Server listening on")
        self.addCleanup(self.server.stop)
        self.web_port = web_port = free_port()
        extra, scheme = [], "http"
        self.tls = None
        if name in HTTPS_TESTS:
            self.pki = make_pki(self.tmp)
            extra = ["--https-cert", self.pki["web.crt"], "--https-key", self.pki["web.key"]]
            scheme = "https"
            self.tls = ssl.create_default_context(cafile=self.pki["ca.crt"])
        env = dict(os.environ)
        env.pop("TOVAK_TOKEN", None)
        self.console = Proc([os.path.join(BIN, "tovak_web"), "--address", self.address,
                             "--listen", f"127.0.0.1:{web_port}", *extra], "console on http", env=env)
        self.addCleanup(self.console.stop)
        self.url = f"{scheme}://127.0.0.1:{web_port}/"
        self.downloads = os.path.join(self.tmp, "downloads")
        os.makedirs(self.downloads)
        chrome_env = dict(os.environ)
        if name in HTTPS_TESTS:
            # Chromium trusts the NSS database in $HOME/.pki/nssdb: a fresh one
            # holding only the test CA.
            home = os.path.join(self.tmp, "home")
            nssdb = os.path.join(home, ".pki", "nssdb")
            os.makedirs(nssdb)
            subprocess.run(["certutil", "-N", "-d", f"sql:{nssdb}", "--empty-password"], check=True, capture_output=True)
            subprocess.run(["certutil", "-A", "-d", f"sql:{nssdb}", "-n", "tovak-test-ca", "-t", "C,,", "-i",
                            self.pki["ca.crt"]], check=True, capture_output=True)
            chrome_env["HOME"] = home
        opts = Options()
        opts.binary_location = os.environ.get("TOVAK_CHROMIUM", "/usr/bin/chromium")
        for a in ["--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--disable-dev-shm-usage", f"--user-data-dir={self.tmp}/chromium",
                  "--window-size=1500,2600"]:
            opts.add_argument(a)
        service = Service(os.environ.get("TOVAK_CHROMEDRIVER", "/usr/bin/chromedriver"), env=chrome_env)
        self.driver = webdriver.Chrome(service=service, options=opts)
        self.addCleanup(self.driver.quit)
        self.driver.set_script_timeout(WAIT_S)
        self.driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": self.downloads})

    # ---- helpers -------------------------------------------------------
    def ctl(self, *args):
        out = subprocess.run([os.path.join(BIN, "tovakctl"), "--address", self.address, "--json", *args],
                             capture_output=True, text=True, timeout=WAIT_S, env=self.ctl_env)
        self.assertEqual(out.returncode, 0, f"tovakctl {' '.join(args)}: {out.stdout}{out.stderr}")
        return json.loads(out.stdout.strip().splitlines()[-1])

    def open_page(self):
        self.driver.get(self.url)
        wait_for("the page to list the devices", lambda: self.js("return document.body.dataset.ready") == "1")

    def page_served(self):
        """The console still answers a page load and a new page's hello."""
        with urllib.request.urlopen(self.url, timeout=WAIT_S, context=self.tls) as r:
            self.assertEqual(r.status, 200)
            self.assertIn(b"Stop all", r.read())
        w = Ws(self.web_port, tls=self.tls)
        self.assertEqual(w.status, 101)
        w.hello()
        self.assertTrue(w.reply(w.call("ping"))["ok"])
        w.close()

    def threads_and_rss(self, pid):
        with open(f"/proc/{pid}/status") as f:
            st = f.read()
        return (int(re.search(r"^Threads:\s+(\d+)", st, re.M).group(1)),
                int(re.search(r"^VmRSS:\s+(\d+)", st, re.M).group(1)) // 1024)

    def js(self, code, *args):
        return self.driver.execute_script(code, *args)

    def text(self, element_id):
        return self.driver.find_element(By.ID, element_id).text

    def server_threads(self):
        with open(f"/proc/{self.server.p.pid}/status") as f:
            return int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))

    def joint(self, name):
        for js in self.ctl("robot", "joints", "humanoid")["state"]:
            if name in js["name"]:
                i = js["name"].index(name)
                return js["position"][i], js["velocity"][i]
        raise AssertionError(f"no joint {name} in getJointState")

    def canvas_digest(self, canvas_id):
        url = self.js(f"return document.getElementById('{canvas_id}').toDataURL('image/png')")
        return hashlib.sha1(base64.b64decode(url.split(",", 1)[1])).hexdigest()

    # ---- tests ---------------------------------------------------------
    def test_page_lists_every_device(self):
        self.open_page()
        expected = {d["device_id"] for d in self.ctl("system", "status")["device_list"]}
        self.assertGreaterEqual(len(expected), 8)
        rows = {r.get_attribute("data-device") for r in self.driver.find_elements(By.CSS_SELECTOR, "#devices tr[data-device]")}
        self.assertEqual(rows, expected)
        # Each device of a kind the console drives has its own panel section.
        for section in ["cam-head_camera", "cam-chest_camera", "robot-humanoid", "hand-left_hand",
                        "hand-right_hand", "head-head", "speaker-speaker", "mic-microphone"]:
            self.assertTrue(self.driver.find_element(By.ID, section).is_displayed(), section)
        self.assertTrue(self.driver.find_element(By.ID, "stop-all").is_displayed())
        wait_for("system figures", lambda: "MB" in self.text("sys-status"))

    def test_live_camera_view_advances_and_snapshot_downloads(self):
        self.open_page()
        for cam in ["head_camera", "chest_camera"]:
            self.driver.find_element(By.XPATH, f"//div[@id='cam-{cam}']//button[text()='Start']").click()
        for canvas in ["cam-head_camera-rgb", "cam-chest_camera-rgb", "cam-chest_camera-depth"]:
            wait_for(f"{canvas} to show frames",
                     lambda: int(self.js(f"return document.getElementById('{canvas}').dataset.frames || 0")) > 3)
        # The colour-only camera says so instead of showing an empty depth view.
        wait_for("the UVC camera's depth view to hide",
                 lambda: not self.driver.find_element(By.ID, "cam-head_camera-depth").is_displayed())
        before = {c: (self.canvas_digest(c), int(self.js(f"return document.getElementById('{c}').dataset.frames")))
                  for c in ["cam-head_camera-rgb", "cam-chest_camera-rgb", "cam-chest_camera-depth"]}
        start = time.monotonic()
        for c, (digest, frames) in before.items():
            # Over 2 s the picture (a clock, moving balls) must change and frames keep coming.
            wait_for(f"{c} to change", lambda: self.canvas_digest(c) != digest and
                     int(self.js(f"return document.getElementById('{c}').dataset.frames")) > frames + 5)
        self.assertLess(time.monotonic() - start, WAIT_S)
        self.driver.find_element(By.XPATH, "//div[@id='cam-head_camera']//button[text()='Snapshot']").click()
        png = wait_for("the snapshot download", lambda: [p for p in glob.glob(os.path.join(self.downloads, "head_camera-*.png"))])
        with open(png[0], "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        # Every panel live: the picture for the docs and the test artifacts.
        self.js("document.getElementById('hand-right_hand-slider-3').value = 0;"
                "document.getElementById('hand-right_hand-slider-3').dispatchEvent(new Event('change'))")
        wait_for("the tactile map", lambda: int(self.js(
            "return document.getElementById('tactile-right_hand-index_finger').dataset.max || 0")) > 0)
        self.driver.save_screenshot(os.path.join(ARTIFACTS, "tovak_web_console.png"))

    def test_held_jog_moves_joint_and_release_stops_it(self):
        self.open_page()
        joint = "L_SHOULDER_P"
        button = wait_for("the jog button", lambda: self.driver.find_element(By.ID, f"jog-{joint}-minus"))
        start_pos, _ = self.joint(joint)
        for release in ["pointer", "blur"]:
            ActionChains(self.driver).click_and_hold(button).perform()
            held_from = self.joint(joint)[0]
            wait_for(f"{joint} to move while held", lambda: self.joint(joint)[0] < held_from - 0.15)
            if release == "pointer":
                ActionChains(self.driver).release(button).perform()
            else:
                # The page losing focus must end the jog like a release does.
                self.js("window.dispatchEvent(new Event('blur'))")
            released = time.monotonic()
            wait_for("the joint to stop", lambda: abs(self.joint(joint)[1]) < 1e-3, timeout=5)
            stopped_after = time.monotonic() - released
            # Dead-man window 0.2 s plus braking; the rest is polling on a busy machine.
            self.assertLess(stopped_after, 2.0, f"{release}: joint still moving {stopped_after:.2f} s after release")
            # The page's live table agrees with the server.
            wait_for("the page to show the joint at rest",
                     lambda: abs(float(self.js(f"return document.getElementById('joint-{joint}-pos').nextSibling.dataset.rad"))) < 1e-3)
        self.assertLess(self.joint(joint)[0], start_pos - 0.3)
        self.assertEqual(self.text("robot-humanoid-jog-err"), "")

    def test_movej_to_typed_angles_moves_the_skeleton(self):
        self.open_page()
        target = wait_for("the joint table", lambda: self.driver.find_element(By.ID, "joint-L_ELBOW_P-target"))
        hand = lambda: json.loads(self.js("return document.getElementById('robot-humanoid-front').dataset.hand || 'null'") or "null")
        start = wait_for("the skeleton", hand)
        front = self.canvas_digest("robot-humanoid-front")
        # Out of the joint's range: refused, the server's text beside moveJ, nothing moves.
        target.send_keys("90")
        self.driver.find_element(By.ID, "robot-humanoid-movej").click()
        wait_for("the refusal", lambda: self.driver.find_element(By.ID, "robot-humanoid-movej-err").get_attribute("data-state") == "error")
        self.assertIn("L_ELBOW_P", self.text("robot-humanoid-movej-err"))
        target.clear()
        target.send_keys("-60")
        self.driver.find_element(By.ID, "joint-L_SHOULDER_P-target").send_keys("-40")
        self.driver.find_element(By.ID, "robot-humanoid-movej").click()
        wait_for("the arm to arrive", lambda: abs(self.joint("L_ELBOW_P")[0] + 1.0472) < 0.01 and
                 abs(self.joint("L_SHOULDER_P")[0] + 0.6981) < 0.01 and abs(self.joint("L_ELBOW_P")[1]) < 1e-3)
        self.assertEqual(self.text("robot-humanoid-movej-err"), "")
        # The skeleton follows the server's own link poses.
        pose = self.ctl("robot", "pose", "humanoid", "L_HAND")["pose"]
        wait_for("the skeleton to follow", lambda: all(abs(a - b) < 0.01 for a, b in zip(hand(), [pose["x"], pose["y"], pose["z"]])))
        self.assertGreater(hand()[2], start[2] + 0.1)  # the hand came up
        self.assertNotEqual(self.canvas_digest("robot-humanoid-front"), front)

    def test_finger_slider_closes_hand_and_heats_tactile_map(self):
        self.open_page()
        tip = "tactile-right_hand-index_finger"
        wait_for("the tactile stream", lambda: self.js(f"return document.getElementById('{tip}') && document.getElementById('{tip}').dataset.max") == "0")
        slider = self.driver.find_element(By.ID, "hand-right_hand-slider-3")
        # Dragging the slider to the closed end.
        ActionChains(self.driver).click_and_hold(slider).move_by_offset(-slider.size["width"], 0).release().perform()
        wait_for("the index finger to close on the robot",
                 lambda: self.ctl("hand", "status", "right_hand")["state"]["hands"][3]["angle"] < 700)
        wait_for("the page's angle column", lambda: int(self.text("hand-right_hand-angle-3")) < 700)
        wait_for("the heat map to respond", lambda: int(self.js(f"return document.getElementById('{tip}').dataset.max")) > 100)
        # The other hand was not touched.
        self.assertEqual(self.js("return document.getElementById('tactile-left_hand-index_finger').dataset.max"), "0")

    def test_head_controls_and_errors_next_to_their_control(self):
        self.open_page()
        happy = wait_for("the expression buttons", lambda: self.driver.find_element(By.ID, "expr-happy"))
        happy.click()
        state = lambda i: self.driver.find_element(By.ID, i).get_attribute("data-state")
        wait_for("the happy call to succeed", lambda: state("expr-happy-err") == "ok")
        # A failing call shows the server's own text beside the button that made it.
        self.ctl("system", "update-params", "head", "fault=expressionHappy:face controller busy")
        happy.click()
        wait_for("the error beside Happy", lambda: state("expr-happy-err") == "error")
        self.assertIn("face controller busy", self.text("expr-happy-err"))
        self.assertEqual(self.text("expr-surprise-err"), "")
        # A face slider sends a pose the head accepts.
        self.js("const s = document.getElementById('face-eyebrow-left_outside_y'); s.value = 0.5;"
                "s.dispatchEvent(new Event('change'))")
        wait_for("the pose to be accepted", lambda: state("head-head-err") == "ok")
        self.assertEqual(self.text("head-head-err"), "")
        # A pose the head refuses: its own text, beside the sliders.
        self.ctl("system", "update-params", "head", "fault=setExpressionPose:actuator 3 not responding")
        self.js("const s = document.getElementById('face-mouth-upper_lip_y'); s.value = -0.3;"
                "s.dispatchEvent(new Event('change'))")
        wait_for("the refusal", lambda: state("head-head-err") == "error")
        self.assertIn("actuator 3 not responding", self.text("head-head-err"))

    def test_stop_all_stops_a_running_recording(self):
        self.open_page()
        path = self.driver.find_element(By.ID, "mic-microphone-path")
        path.clear()
        path.send_keys(os.path.join(self.tmp, "rec.wav"))
        self.driver.find_element(By.ID, "mic-microphone-record").click()
        wait_for("the recording on the robot", lambda: self.ctl("mic", "status", "microphone")["state"]["is_recording"])
        wait_for("the page to show it", lambda: self.text("mic-microphone-state") == "recording")
        self.assertEqual(self.text("mic-microphone-record-err"), "")
        self.driver.find_element(By.ID, "stop-all").click()
        wait_for("the recording to stop", lambda: not self.ctl("mic", "status", "microphone")["state"]["is_recording"])
        wait_for("the page to show it", lambda: self.text("mic-microphone-state") == "idle")
        self.assertEqual(self.text("stop-all-err"), "")
        self.assertGreater(os.path.getsize(os.path.join(self.tmp, "rec.wav")), 44)

    def test_closing_the_page_ends_every_stream(self):
        for cam in ["head_camera", "chest_camera"]:
            self.ctl("camera", "start", cam)
        # gRPC's synchronous server keeps a few idle threads once it has
        # served a stream: one short stream first, so the baseline includes them.
        subprocess.run([os.path.join(BIN, "tovakctl"), "--address", self.address, "camera", "stream", "rgb",
                        "head_camera", "-o", os.path.join(self.tmp, "warm.h264"), "--frames", "3"],
                       check=True, capture_output=True, timeout=WAIT_S)
        baseline = self.server_threads()
        first = self.driver.current_window_handle
        self.driver.switch_to.new_window("tab")
        self.open_page()
        # Cameras already started play at once: no click needed.
        for canvas in ["cam-head_camera-rgb", "cam-chest_camera-depth"]:
            wait_for(f"{canvas} to play", lambda: int(self.js(f"return document.getElementById('{canvas}').dataset.frames || 0")) > 0)
        wait_for("the colour-only camera's depth stream to be dropped",
                 lambda: not self.driver.find_element(By.ID, "cam-head_camera-depth").is_displayed())
        self.assertTrue(self.ctl("camera", "status", "chest_camera")["state"]["is_streaming"])
        wait_for("the streams' threads", lambda: self.server_threads() > baseline)
        self.driver.close()  # the tab
        self.driver.switch_to.window(first)
        for cam in ["head_camera", "chest_camera"]:
            wait_for(f"{cam} to have no stream", lambda: not self.ctl("camera", "status", cam)["state"]["is_streaming"])
        # gRPC retires the extra worker threads on its own schedule, slower on a
        # loaded machine: say how many are left if they never go.
        counts = []
        try:
            wait_for(f"the server's threads to return to {baseline}",
                     lambda: counts.append(self.server_threads()) or counts[-1] <= baseline, timeout=2 * WAIT_S)
        except AssertionError as e:
            raise AssertionError(f"{e}; threads seen: first {counts[0]}, lowest {min(counts)}, last {counts[-1]}") from None
        # Two colour, one depth and two tactile streams: the colour-only
        # camera's depth stream was already dropped by the page.
        wait_for("the console's account", lambda: any("page closed, 5 device stream(s) ended" in l for l in self.console.lines))

    def test_raw_socket_cases_leave_the_console_serving(self):
        """What a hostile page or program sends; after each case the console
        still serves a page and a new page's hello."""
        port = self.web_port
        warnings = lambda: [l for l in self.console.lines if "WARNING: refused" in l]

        def foreign_origin():
            w = Ws(port, origin="http://evil.example")
            self.assertEqual(w.status, 403)
            wait_for("the refusal in the log", lambda: any("origin 'http://evil.example'" in l for l in warnings()))

        def foreign_host():
            # DNS rebinding: the browser thinks it talks to evil.example.
            w = Ws(port, host=f"evil.example:{port}", origin=f"http://evil.example:{port}")
            self.assertEqual(w.status, 403)
            with self.assertRaises(urllib.error.HTTPError) as e:
                urllib.request.urlopen(urllib.request.Request(self.url, headers={"Host": "evil.example"}), timeout=WAIT_S)
            self.assertEqual(e.exception.code, 403)

        def no_origin():
            self.assertEqual(Ws(port, origin="").status, 403)

        def malformed_messages():
            w = Ws(port)
            w.hello()
            cases = [('{"id":3,"call":[1]}', "request misses text field 'call'"),
                     ('{"id":1,"call":"ping","lane":[1]}', "field 'lane' must be"),
                     ("[" * 300, "nested deeper than 16 levels"),
                     ('{"id":4,"call":"hand.angle","device":"right_hand","dof":1e20,"value":0.5}', "value out of range"),
                     ('{"id":5,"call":"speaker.volume","device":"speaker","volume":1e30}', "value out of range"),
                     ('{"id":6,"call":"robot.torque","device":"humanoid","on":"yes"}', "true/false field 'on'")]
            for text, error in cases:
                w.send(text)
                while True:
                    op, p = w.frame()
                    m = json.loads(p)
                    if m.get("ok") is False or m.get("ev") == "bad_request":
                        break
                self.assertIn(error, m["error"], text[:80])
            # The robot never saw the wrapped numbers: the volume is unchanged.
            self.assertNotEqual(self.ctl("speaker", "status", "speaker")["state"].get("volume"), -2147483648)
            w.close()

        def oversized_message():
            w = Ws(port)
            w.hello()
            w.send('{"id":1,"call":"ping","pad":"' + "x" * 70000 + '"}')
            self.assertEqual(w.close_code()[0], 1009)

        def fragmented_message():
            w = Ws(port)
            w.hello()
            w.send('{"id":77,"ca', fin=False)
            w.send(b"", op=9)  # a ping between the fragments, as the standard allows
            w.send('ll":"ping"}', op=0)
            self.assertTrue(w.reply(77)["ok"])
            w.close()

        def unmasked_frame():
            w = Ws(port)
            w.hello()
            w.send('{"id":1,"call":"ping"}', mask=False)
            self.assertEqual(w.close_code()[0], 1002)

        def double_watch():
            w = Ws(port)
            w.hello()
            for _ in range(20):
                a = w.call("watch", stream="tactile", device="left_hand")
                b = w.call("watch", lane="poll", stream="tactile", device="left_hand")
                ra, rb = w.reply(a), w.reply(b)
                self.assertNotEqual(ra["ok"], rb["ok"])
                self.assertEqual((rb if ra["ok"] else ra)["error"], "already watching tactile")
                self.assertTrue(w.reply(w.call("unwatch", stream="tactile", device="left_hand"))["ok"])
            w.close()

        def stale_jog_and_stop_all():
            # 20 pose requests of 64 links keep the control lane busy; a jog
            # behind them is answered as dropped, Stop all is answered at once.
            w = Ws(port)
            w.hello()
            links = ["L_HAND"] * 64
            for _ in range(40):
                w.call("robot.poses", device="humanoid", links=links)
            jog = w.call("robot.jog", device="humanoid", joint="L_ELBOW_P", dir=1, vel=0.1)
            t0 = time.monotonic()
            stop = w.call("system.stopall", lane="stop")
            got = {}
            while stop not in got or jog not in got:
                op, p = w.frame()
                m = json.loads(p)
                if m.get("re") in (stop, jog):
                    got[m["re"]] = (m, time.monotonic() - t0)
            self.assertEqual(got[stop][0]["error"] if not got[stop][0]["ok"] else "", "")
            self.assertLess(got[stop][1], got[jog][1], "Stop all waited behind the pose requests")
            self.assertEqual(got[jog][0]["error"], "dropped: older than 150 ms")
            print(f"\nStop all answered after {got[stop][1] * 1000:.0f} ms; the jog behind 40x64 poses after "
                  f"{got[jog][1] * 1000:.0f} ms", file=sys.stderr)
            w.close()

        def long_device_id():
            w = Ws(port)
            w.hello()
            long_id = "d" * 300
            self.assertTrue(w.reply(w.call("watch", stream="rgb", device=long_id))["ok"])
            while True:  # the robot refuses the unknown camera; the id comes back whole
                op, p = w.frame()
                m = json.loads(p) if op == 1 else {}
                if m.get("ev") == "stream_end":
                    break
            self.assertEqual(m["device"], long_id)
            w.close()

        def too_many_pages():
            closed = lambda: sum(l.count("page closed") for l in list(self.console.lines))
            before = closed()
            pages = [Ws(port) for _ in range(32)]
            for w in pages:
                self.assertEqual(w.status, 101)
                w.hello()
            extra = Ws(port)
            code, reason = extra.close_code()
            self.assertEqual(code, 1013)
            self.assertIn("32 pages at most", reason)
            for w in pages:
                w.close()
            try:
                wait_for("the pages to be closed", lambda: closed() >= before + 32)
            except AssertionError:
                raise AssertionError(f"{closed() - before} of 32 pages closed: {''.join(self.console.lines[-5:])}")

        for case in [foreign_origin, foreign_host, no_origin, malformed_messages, oversized_message,
                     fragmented_message, unmasked_frame, double_watch, stale_jog_and_stop_all, long_device_id,
                     too_many_pages]:
            with self.subTest(case.__name__):
                case()
                self.page_served()
        self.assertIsNone(self.console.p.poll(), "the console died")

    def test_idle_connections_lock_nobody_out(self):
        """100 idle sockets (nothing sent, half a request, a silent WebSocket)
        while a page loads and Stop all is pressed."""
        idle = []
        for i in range(100):
            s = socket.create_connection(("127.0.0.1", self.web_port), timeout=WAIT_S)
            if i % 3 == 1:
                s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            idle.append(s)
        silent = Ws(self.web_port)
        t0 = time.monotonic()
        self.open_page()
        loaded = time.monotonic() - t0
        self.driver.find_element(By.ID, "stop-all").click()
        wait_for("Stop all's answer", lambda: self.driver.find_element(By.ID, "stop-all-err").get_attribute("data-state") == "ok")
        print(f"\npage ready {loaded:.2f} s after 100 idle connections opened", file=sys.stderr)
        # Sockets that never completed a request are closed within the request timeout (5 s).
        for s in idle:
            s.settimeout(10)
            self.assertEqual(s.recv(100), b"", "an idle socket was kept")
            s.close()
        # A socket that never says hello is closed after 10 s with 1008.
        self.assertEqual(silent.close_code()[0], 1008)
        self.page_served()

    def test_silent_socket_is_pinged_then_closed(self):
        w = Ws(self.web_port, auto_pong=False)
        w.hello()
        t0 = time.monotonic()
        op, _ = w.frame()
        self.assertEqual(op, 9, "a ping after 10 s of silence")
        self.assertGreater(time.monotonic() - t0, 9)
        # Not answered (the test's socket plays a dead page): closed.
        self.assertEqual(w.close_code()[0], 1001)
        self.assertGreater(time.monotonic() - t0, 29)

    def test_start_up_refusals(self):
        pki = make_pki(self.tmp)
        web = os.path.join(BIN, "tovak_web")
        env = dict(os.environ)
        env.pop("TOVAK_TOKEN", None)
        cases = [
            (["--listen", "0.0.0.0:0"], "add --https-cert FILE --https-key FILE"),
            (["--listen", "0.0.0.0:0", "--https-cert", pki["web.crt"], "--https-key", pki["web.key"], "--token", "t"],
             "only for a console on the robot itself"),
            (["--listen", "127.0.0.1:0", "--https-cert", pki["web.crt"], "--https-key", pki["other.key"]],
             "does not belong to the certificate"),
            (["--listen", "127.0.0.1:0", "--https-cert", pki["web.crt"] + ".missing", "--https-key", pki["web.key"]],
             "cannot read --https-cert"),
            (["--listen", "127.0.0.1:0", "--https-cert", pki["web.key"], "--https-key", pki["web.key"]],
             "is not a PEM certificate"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                out = subprocess.run([web, "--address", self.address, *args], capture_output=True, text=True,
                                     timeout=WAIT_S, env=env)
                self.assertEqual(out.returncode, 2, out.stderr)
                self.assertIn(text, out.stderr)
                self.assertEqual(len(out.stderr.strip().splitlines()), 1, out.stderr)

    def test_page_headers_forbid_framing_and_foreign_code(self):
        with urllib.request.urlopen(self.url, timeout=WAIT_S) as r:
            h = r.headers
        self.assertEqual(h["X-Frame-Options"], "DENY")
        self.assertEqual(h["X-Content-Type-Options"], "nosniff")
        self.assertEqual(h["Referrer-Policy"], "no-referrer")
        for part in ["default-src 'self'", "connect-src 'self'", "frame-ancestors 'none'"]:
            self.assertIn(part, h["Content-Security-Policy"])
        # The page works under that policy (no inline script needed it).
        self.open_page()
        self.assertEqual(self.driver.execute_script("return document.querySelectorAll('script:not([src])').length"), 0)

    def test_login_form_then_each_user_with_their_role(self):
        self.ctl("camera", "start", "chest_camera")
        self.driver.get(self.url)
        form = wait_for("the login form", lambda: self.driver.find_element(By.ID, "login").is_displayed() and
                        self.driver.find_element(By.ID, "login"))
        self.assertIn("missing bearer token", self.text("login-err"))
        # A wrong token: asked again, with the robot's own text.
        self.driver.find_element(By.ID, "login-token").send_keys("not-a-token")
        self.driver.find_element(By.ID, "login-submit").click()
        wait_for("the refusal", lambda: "unknown token" in self.text("login-err"))
        self.assertTrue(form.is_displayed())
        # The operator: everything works, the token stays in this tab and out of every URL.
        self.driver.find_element(By.ID, "login-token").send_keys(self.tokens["operator"])
        self.driver.find_element(By.ID, "login-submit").click()
        wait_for("the page to list the devices", lambda: self.js("return document.body.dataset.ready") == "1")
        self.assertEqual(self.js("return document.body.dataset.role"), "control")
        self.assertEqual(self.js("return sessionStorage.getItem('tovak.token')"), self.tokens["operator"])
        self.assertNotIn(self.tokens["operator"], self.driver.current_url)
        happy = self.driver.find_element(By.ID, "expr-happy")
        self.assertTrue(happy.is_enabled())
        happy.click()
        wait_for("the happy call", lambda: self.driver.find_element(By.ID, "expr-happy-err").get_attribute("data-state") == "ok")
        # A reload in the same tab keeps the login.
        self.driver.refresh()
        wait_for("the page again", lambda: self.js("return document.body.dataset.ready") == "1")
        # The observer: video and figures, controls disabled, Stop all available.
        self.driver.find_element(By.ID, "logout").click()
        wait_for("the login form", lambda: self.driver.find_element(By.ID, "login").is_displayed())
        self.driver.find_element(By.ID, "login-token").send_keys(self.tokens["viewer"])
        self.driver.find_element(By.ID, "login-submit").click()
        wait_for("the page to list the devices", lambda: self.js("return document.body.dataset.ready") == "1")
        self.assertEqual(self.js("return document.body.dataset.role"), "observe")
        wait_for("system figures", lambda: "MB" in self.text("sys-status"))
        wait_for("the observer's video", lambda: int(self.js(
            "return document.getElementById('cam-chest_camera-rgb').dataset.frames || 0")) > 3)
        for control in ["expr-happy", "hand-right_hand-slider-3", "speaker-speaker-volume", "mic-microphone-record"]:
            self.assertFalse(self.driver.find_element(By.ID, control).is_enabled(), control)
        wait_for("the jog buttons", lambda: self.driver.find_element(By.ID, "jog-L_ELBOW_P-plus"))
        self.assertFalse(self.driver.find_element(By.ID, "jog-L_ELBOW_P-plus").is_enabled())
        self.assertTrue(self.driver.find_element(By.ID, "stop-all").is_enabled())
        # A control call made anyway is refused by the robot, its text beside the button.
        self.js("document.getElementById('expr-happy').disabled = false")
        self.driver.find_element(By.ID, "expr-happy").click()
        wait_for("the refusal", lambda: self.driver.find_element(By.ID, "expr-happy-err").get_attribute("data-state") == "error")
        self.assertIn("observe", self.text("expr-happy-err"))
        self.driver.find_element(By.ID, "stop-all").click()
        wait_for("Stop all", lambda: self.driver.find_element(By.ID, "stop-all-err").get_attribute("data-state") == "ok")
        # The console itself holds no privilege: a page with no token is asked for one.
        w = Ws(self.web_port)
        r = w.reply(w.call("hello", token=""))
        self.assertFalse(r["ok"])
        self.assertTrue(r["login"])

    def test_https_console_with_a_test_ca(self):
        self.open_page()
        self.assertTrue(self.js("return window.isSecureContext"))
        self.assertTrue(self.driver.current_url.startswith("https://"))
        self.driver.find_element(By.XPATH, "//div[@id='cam-chest_camera']//button[text()='Start']").click()
        wait_for("video over wss", lambda: int(self.js(
            "return document.getElementById('cam-chest_camera-rgb').dataset.frames || 0")) > 3)
        self.page_served()
        # Plain HTTP on the HTTPS port gets no page.
        with self.assertRaises(Exception):
            urllib.request.urlopen(f"http://127.0.0.1:{self.web_port}/", timeout=5).read()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
