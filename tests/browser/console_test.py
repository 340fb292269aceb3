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
import subprocess
import sys
import tempfile
import threading
import time
import unittest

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

    def __init__(self, args, ready, cwd=None):
        self.p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, cwd=cwd)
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


class ConsoleTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tovak_web_test_")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        port = free_port()
        with open(os.path.join(BIN, "config", "pelmo_robot.xml")) as f:
            xml = f.read()
        xml = re.sub(r'port="\d+"', f'port="{port}"', xml)
        xml = re.sub(r'<Logger dir="[^"]*"', f'<Logger dir="{self.tmp}/logs"', xml)
        # The hands keep the abstract cylinder between their fingers (no Hand in
        # the World element): the finger sliders then always press on something.
        xml = re.sub(r'\s*<Hand id="[^"]*" link="[^"]*"/>', '', xml)
        cfg = os.path.join(self.tmp, "robot.xml")
        with open(cfg, "w") as f:
            f.write(xml)
        self.address = f"127.0.0.1:{port}"
        self.server = Proc([os.path.join(BIN, "tovak_es"), cfg], "Server listening on")
        self.addCleanup(self.server.stop)
        web_port = free_port()
        self.console = Proc([os.path.join(BIN, "tovak_web"), "--address", self.address,
                             "--listen", f"127.0.0.1:{web_port}"], "console on http")
        self.addCleanup(self.console.stop)
        self.url = f"http://127.0.0.1:{web_port}/"
        self.downloads = os.path.join(self.tmp, "downloads")
        os.makedirs(self.downloads)
        opts = Options()
        opts.binary_location = os.environ.get("TOVAK_CHROMIUM", "/usr/bin/chromium")
        for a in ["--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--disable-dev-shm-usage", f"--user-data-dir={self.tmp}/chromium",
                  "--window-size=1500,2600"]:
            opts.add_argument(a)
        service = Service(os.environ.get("TOVAK_CHROMEDRIVER", "/usr/bin/chromedriver"))
        self.driver = webdriver.Chrome(service=service, options=opts)
        self.addCleanup(self.driver.quit)
        self.driver.set_script_timeout(WAIT_S)
        self.driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": self.downloads})

    # ---- helpers -------------------------------------------------------
    def ctl(self, *args):
        out = subprocess.run([os.path.join(BIN, "tovakctl"), "--address", self.address, "--json", *args],
                             capture_output=True, text=True, timeout=WAIT_S)
        self.assertEqual(out.returncode, 0, f"tovakctl {' '.join(args)}: {out.stdout}{out.stderr}")
        return json.loads(out.stdout.strip().splitlines()[-1])

    def open_page(self):
        self.driver.get(self.url)
        wait_for("the page to list the devices", lambda: self.js("return document.body.dataset.ready") == "1")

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
        # Every panel live: the picture for the README and the test artifacts.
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


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
