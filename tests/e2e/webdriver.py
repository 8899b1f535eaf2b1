"""Drives the program's real window through WebKitGTK's WebDriver.

WebKitWebDriver starts the program itself (the capabilities' binary and
arguments), with the environment the driver runs in, and talks to the window
through WebKit's automation: the program allows that only when it is started
with --automation. A small W3C WebDriver client over HTTP, Python standard
library only; every wait is bounded.

A story that needs the driver calls `driver_or_skip()` first: where
WebKitWebDriver is missing it raises Skip, and the story ends as skipped.
"""

import json
import os
import random
import shutil
import socket
import subprocess
import threading
import urllib.error
import urllib.request

from frame import Failure, Skip, fail, wait_for

DRIVER = "WebKitWebDriver"
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def driver_or_skip():
    path = shutil.which(DRIVER)
    if not path:
        raise Skip(f"{DRIVER} is not installed (Debian package webkit2gtk-driver)")
    return path


class WebDriverError(Failure):
    def __init__(self, status, error, message):
        super().__init__(f"WebDriver {status} {error}: {message}")
        self.status = status
        self.error = error


def free_port():
    """A loopback port for the driver to listen on. Inside the story's own
    network namespace only the story's processes bind ports; one the kernel
    picked (port 0) is free again once closed and the kernel may hand it to
    the program's next connection before the driver binds it, so it comes
    from below the kernel's own range, where nothing gets a port unasked."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    for port in random.sample(range(20000, max(low, 20001)), min(200, max(low - 20000, 1))):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    fail("no free loopback port for the driver")


class Driver:
    """One WebKitWebDriver process on a loopback port."""

    def __init__(self, env, log_dir):
        path = driver_or_skip()
        self.port = free_port()
        self.log_path = os.path.join(log_dir, "webdriver.log")
        # The program the driver starts writes here too: it inherits the
        # driver's standard error.
        self.proc = subprocess.Popen([path, f"--port={self.port}", "--host=127.0.0.1"], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=open(self.log_path, "wb"))
        self.base = f"http://127.0.0.1:{self.port}"
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

        def ready():
            if self.proc.poll() is not None:
                fail(f"{DRIVER} ended at its start with {self.proc.returncode}")
            try:
                return self.call("GET", "/status", timeout=2).get("ready") is not None
            except (OSError, Failure):
                return False

        # Whatever a busy machine takes to start it: it ends the wait as
        # soon as it answers.
        wait_for(60, ready, f"{DRIVER} to listen")

    def call(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, method=method, data=data,
                                         headers={"Content-Type": "application/json"})
        try:
            with self.opener.open(request, timeout=timeout) as reply:
                raw = reply.read()
        except urllib.error.HTTPError as e:
            raw = e.read()
            try:
                value = json.loads(raw).get("value", {})
            except ValueError:
                value = {}
            raise WebDriverError(e.code, value.get("error", "?"),
                                 value.get("message", raw[:300])) from None
        return json.loads(raw).get("value") if raw else None

    def new_session(self, binary, args, timeout=90):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": list(args)}}}}
        value = self.call("POST", "/session", caps, timeout=timeout)
        return Session(self, value["sessionId"], value.get("capabilities", {}))

    def open_window(self, binary, args, seconds=90):
        """Starts the program with its window as new_session does, on a
        thread of its own: the session starts only once the window's page
        has loaded, and a story watches the program meanwhile."""
        return Opening(self, binary, args, seconds)

    def started_program(self, path):
        """The pid of the program the driver started (`path`), or None."""
        r = subprocess.run(["pgrep", "-P", str(self.proc.pid)], stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=10)
        for pid in r.stdout.split():
            try:
                if os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(path):
                    return int(pid)
            except OSError:
                continue
        return None

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")


class Opening:
    """A window the driver is opening; see Driver.open_window."""

    def __init__(self, driver, binary, args, seconds):
        self.seconds = seconds
        self.session = None
        self.error = None

        def open_it():
            try:
                self.session = driver.new_session(binary, args, timeout=seconds)
            except Exception as e:  # named by whoever waits for the session
                self.error = f"{type(e).__name__}: {e}"

        self.thread = threading.Thread(target=open_it, daemon=True)
        self.thread.start()

    def wait(self):
        """The session, or None when it did not start within its seconds
        (`error` then says why, or is None while it still waits)."""
        self.thread.join(self.seconds)
        return self.session


class Session:
    def __init__(self, driver, session_id, capabilities):
        self.driver = driver
        self.id = session_id
        self.capabilities = capabilities

    def call(self, method, path, body=None, timeout=30):
        return self.driver.call(method, f"/session/{self.id}{path}", body, timeout)

    def script(self, source, *args):
        """Runs `source` as a function body in the page; gives its return value."""
        return self.call("POST", "/execute/sync", {"script": source, "args": list(args)})

    def script_async(self, source, *args, seconds=30):
        """Runs `source` as a function body in the page, with one more
        argument last: the function to call with the result, which this
        gives. A result that does not come within `seconds` fails."""
        self.call("POST", "/timeouts", {"script": int(seconds * 1000)})
        return self.call("POST", "/execute/async", {"script": source, "args": list(args)},
                         timeout=seconds + 15)

    def invoke(self, command, args=None, seconds=15):
        """A command of the window's, sent to the program over the page's
        bridge as the window's scripts send it: {"ok": True, "value": ...},
        or {"ok": False, "error": ...} when the program answered with an
        error. An answer that does not come within `seconds` (and a few for
        a page still loading its bridge) raises the driver's error."""
        return self.script_async(
            "const [command, args, done] = arguments;"
            "const since = Date.now();"
            "(function send() {"
            "  if (!(window.zovazizor && window.zovazizor.invoke)) {"
            "    if (Date.now() - since < 5000) return setTimeout(send, 50);"
            "    return done({ok: false, error: 'the page has no bridge to the program'});"
            "  }"
            "  window.zovazizor.invoke(command, args).then("
            "    v => done({ok: true, value: v === undefined ? null : v}),"
            "    e => done({ok: false, error: String(e && e.message || e)}));"
            "})();",
            command, args or {}, seconds=seconds + 5)

    def find(self, css):
        """The element or None."""
        try:
            value = self.call("POST", "/element", {"using": "css selector", "value": css})
        except WebDriverError as e:
            if e.error == "no such element":
                return None
            raise
        return Element(self, value[ELEMENT])

    def wait_find(self, css, seconds=30, displayed=True):
        def found():
            e = self.find(css)
            return e if e and (not displayed or e.displayed()) else None

        return wait_for(seconds, found, f"the window's {css}")

    def screen(self):
        """The name of the screen the window shows."""
        return self.script(
            "const s = document.querySelector('.screen.shown');"
            "return s ? s.dataset.screen : null;")

    def wait_screen(self, names, seconds=60):
        names = [names] if isinstance(names, str) else list(names)
        seen = []

        def reached():
            name = self.screen()
            if not seen or seen[-1] != name:
                seen.append(name)
            return name if name in names else None

        try:
            return wait_for(seconds, reached, f"the {' or '.join(names)} screen")
        except Failure:
            fail(f"the window did not reach {' or '.join(names)}; it showed {seen}")

    def delete(self):
        try:
            self.call("DELETE", "", timeout=30)
        except (OSError, Failure):
            pass


class Element:
    def __init__(self, session, element_id):
        self.session = session
        self.id = element_id

    def call(self, method, path, body=None):
        return self.session.call(method, f"/element/{self.id}{path}", body)

    def click(self):
        self.call("POST", "/click", {})

    def type(self, text):
        self.call("POST", "/value", {"text": text})

    def text(self):
        return self.call("GET", "/text")

    def displayed(self):
        return bool(self.call("GET", "/displayed"))


# ---- The world's stand-ins for what surrounds the program -------------------


def install_browser(env, work):
    """The person's web browser: the desktop's default handler for web
    addresses is a script that writes each address it is given to a file,
    one a line. Gives that file's path."""
    opened = os.path.join(work, "browser-opened.txt")
    script = os.path.join(work, "browser.sh")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{opened}"\n')
    os.chmod(script, 0o755)
    apps = os.path.join(env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "e2e-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Browser\n"
                f"Exec={script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    os.makedirs(env["XDG_CONFIG_HOME"], exist_ok=True)
    with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n"
                "x-scheme-handler/http=e2e-browser.desktop\n"
                "x-scheme-handler/https=e2e-browser.desktop\n")
    return opened


def read_lines(path):
    try:
        with open(path) as f:
            return [line.rstrip("\n") for line in f]
    except FileNotFoundError:
        return []
