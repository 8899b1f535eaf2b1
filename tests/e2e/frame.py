"""The end-to-end stories' world: the real program against the simulated peers.

Everything runs in a private network and mount namespace: a private hosts
file sends the real names of Apple's services and of the Tolvo web service to
loopback addresses, where the peers (separate processes) answer on port 443
behind the test's own root certificate, which stands in for the system's
certificate folder. The program is reached only through its own settings and
its loopback API; it runs under Xvfb with a private session bus and keyring.

Where no namespace may be made the run says so and passes.
"""

import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

SKIP_LINE = "skipped: needs a private network namespace"
API_PORT = 47821


class Failure(Exception):
    pass


def fail(message):
    raise Failure(message)


def wait_for(seconds, check, what):
    """Polls `check` until it returns a true value, for at most `seconds`."""
    end = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() >= end:
            fail("timed out waiting for " + what)
        time.sleep(0.1)


# ---- The namespace ----------------------------------------------------------


def enter_namespace(argv):
    """Re-runs the story runner (the main script) in a private network and mount namespace."""
    for prefix in (["unshare", "--net", "--mount"], ["unshare", "-r", "--net", "--mount"]):
        probe = subprocess.run(prefix + ["true"], stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if probe.returncode == 0:
            env = dict(os.environ, ZV_E2E_PHASE="namespace")
            return subprocess.run(prefix + [sys.executable, os.path.abspath(sys.argv[0])] + argv, env=env,
                                  stdin=subprocess.PIPE).returncode
    print(SKIP_LINE)
    return 0


def enter_session(argv):
    """Inside the namespace: loopback up, then Xvfb and a private session bus."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    env = dict(os.environ, ZV_E2E_PHASE="session")
    for name in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY",
                 "GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK"):
        env.pop(name, None)
    return subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1024x800x24",
                           "dbus-run-session", "--", sys.executable, os.path.abspath(sys.argv[0])] + argv,
                          env=env, stdin=subprocess.PIPE).returncode


# ---- Peers ------------------------------------------------------------------


class Peer:
    """A simulated peer as a separate process: it prints "key value" lines
    first and serves until its standard input closes."""

    def __init__(self, name, command, keys, log_dir):
        self.name = name
        self.log_path = os.path.join(log_dir, name + ".err")
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(self.log_path, "wb"), text=True)
        self.lines = []
        self.values = {}
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        wait_for(30, lambda: all(k in self.values for k in keys) or self.proc.poll() is not None,
                 name + "'s addresses")
        if self.proc.poll() is not None:
            fail(f"{name} ended at its start: {self.stderr()}")

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            self.lines.append(line)
            key, _, value = line.partition(" ")
            self.values.setdefault(key, value)
            self.values.setdefault("", line)  # the first line, for one-line peers

    def stderr(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self, seconds=20):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(seconds)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        return self.proc.returncode


class Relay:
    """Port 443 of one loopback address, passed on to a peer's own port: the
    program sees the service at its real name and port."""

    def __init__(self, address, target_port):
        self.target = ("127.0.0.1", target_port)
        self.listener = socket.create_server((address, 443))
        self.listener.settimeout(0.2)
        self.closing = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.closing:
            try:
                client, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                upstream = socket.create_connection(self.target, timeout=5)
            except OSError:
                client.close()
                continue
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s, how in ((dst, socket.SHUT_WR), (src, socket.SHUT_RD)):
            try:
                s.shutdown(how)
            except OSError:
                pass

    def close(self):
        self.closing = True
        self.listener.close()


def port_of(url):
    return urllib.parse.urlsplit(url).port


def host_of(url):
    return urllib.parse.urlsplit(url).hostname


# ---- The program ------------------------------------------------------------


class Program:
    def __init__(self, path, env, log_dir):
        self.path = path
        self.env = env
        self.log_dir = log_dir
        self.runs = 0
        self.proc = None
        self.log_path = None

    def start(self, *args):
        self.runs += 1
        self.log_path = os.path.join(self.log_dir, f"program-{self.runs}.log")
        self.proc = subprocess.Popen([self.path, "--minimized", *args], env=self.env,
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=open(self.log_path, "wb"))
        wait_for(60, lambda: "Tolvo Zovazedez" in self.log() and " started" in self.log()
                 or self.proc.poll() is not None, "the program's start line")
        if self.proc.poll() is not None:
            fail(f"the program ended at its start with {self.proc.returncode}")
        wait_for(30, lambda: self.status_or_none() is not None, "the loopback API")

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def api(self, method, path, body=None):
        """The loopback API as the Tolvo site's page calls it."""
        site = self.env["ZV_E2E_SITE_HOST"]
        request = urllib.request.Request(
            f"http://127.0.0.1:{API_PORT}{path}", method=method,
            data=None if body is None else json.dumps(body).encode(),
            headers={"Origin": f"https://{site}", "Host": f"127.0.0.1:{API_PORT}",
                     **({} if body is None else {"Content-Type": "application/json"})})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        try:
            with opener.open(request, timeout=10) as reply:
                return reply.status, reply.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def status_or_none(self):
        try:
            code, body = self.api("GET", "/status")
        except OSError:
            return None
        return json.loads(body) if code == 200 else None

    def status(self):
        code, body = self.api("GET", "/status")
        if code != 200:
            fail(f"GET /status answered {code}: {body[:300]!r}")
        return json.loads(body)

    def quit(self):
        subprocess.run(["gdbus", "call", "--session", "--dest", "one.tolvo.zovazizor",
                        "--object-path", "/one/tolvo/zovazizor", "--method",
                        "org.gtk.Actions.Activate", "quit", "[]", "{}"],
                       stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, timeout=30, check=True)
        try:
            code = self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail("Quit did not end the program")
        if code != 0:
            fail(f"Quit ended the program with {code}")

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(10)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)


# ---- The world --------------------------------------------------------------


class World:
    """The private network: hosts, certificates, peers, keyring, program."""

    def __init__(self, args):
        self.args = args
        self.work = tempfile.mkdtemp(prefix="zv-e2e-")
        self.logs = os.path.join(self.work, "logs")
        os.makedirs(self.logs)
        self.peers = {}
        self.relays = []
        self.keyring = None
        self.program = None
        # What a story may change before the set-up (its `configure(world)`):
        # extra options of each peer's command line, and which of the
        # built-in anisette servers answers (the others are refused).
        self.peer_args = {"phone": [], "apple": [], "tolvo": []}
        self.anisette_served = 0

    # Every service name the program may reach gets its own loopback address.
    def names(self):
        a = self.args
        site = a.site_host
        apple = [host_of(a.auth_url), a.developer_host]
        anisette = [host_of(u) for u in a.anisette]
        served = anisette[self.anisette_served]
        return {
            "gsa": (["127.0.0.2"], [apple[0]]),
            "developer": (["127.0.0.3"], [apple[1]]),
            "anisette": (["127.0.0.4"], [served]),
            "api": (["127.0.0.7"], ["api." + site]),
            "site": (["127.0.0.8"], [site, "www." + site]),
        }, [h for h in anisette if h != served]

    def setup(self):
        home = os.path.join(self.work, "home")
        run = os.path.join(self.work, "run")
        os.makedirs(home)
        os.makedirs(run, mode=0o700)
        env = dict(os.environ)
        env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_RUNTIME_DIR=run,
                   # GTK and WebKit keep caches until exit, which is no leak of ours.
                   ASAN_OPTIONS=env.get("ASAN_OPTIONS", "") + ":detect_leaks=0",
                   WEBKIT_DISABLE_COMPOSITING_MODE="1", WEBKIT_DISABLE_DMABUF_RENDERER="1",
                   LIBGL_ALWAYS_SOFTWARE="1", ZV_E2E_SITE_HOST=self.args.site_host)
        for name in ("TOLVO_ZOVAZIZOR_API", "TOLVO_ZOVAZIZOR_API_HOSTS", "USBMUXD_SOCKET_ADDRESS",
                     "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ZV_TEST"):
            env.pop(name, None)
        self.env = env
        self.start_keyring()
        self.write_hosts()
        self.start_peers()
        self.install_roots()
        self.check_peers_by_name()
        self.program = Program(self.args.program, self.env, self.logs)

    def start_keyring(self):
        self.keyring = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
            env=self.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        self.keyring.stdin.write(b"zv-test-password")
        self.keyring.stdin.close()

        def owned():
            r = subprocess.run(["dbus-send", "--session", "--print-reply",
                                "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus.NameHasOwner",
                                "string:org.freedesktop.secrets"],
                               stdin=subprocess.PIPE, capture_output=True, text=True)
            return "boolean true" in r.stdout

        wait_for(20, owned, "the keyring daemon")

    def write_hosts(self):
        names, unserved = self.names()
        lines = ["127.0.0.1 localhost", "::1 localhost"]
        for addresses, hosts in names.values():
            lines += [f"{addresses[0]} {h}" for h in hosts]
        # The further anisette servers answer nowhere: a refused connection.
        lines += [f"127.0.0.{20 + i} {h}" for i, h in enumerate(unserved)]
        path = os.path.join(self.work, "hosts")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        subprocess.run(["mount", "--bind", path, "/etc/hosts"], check=True)

    def start_peers(self):
        a = self.args
        names, _ = self.names()
        apple_names = names["gsa"][1] + names["developer"][1] + names["anisette"][1]
        tolvo_names = names["api"][1] + names["site"][1]
        self.peers["phone"] = Peer(
            "fake-phone", [a.fake_phone, "--unix", os.path.join(self.work, "mux.sock"),
                           "--afc-root", os.path.join(self.work, "phones"), "--devmode", "on",
                           *self.peer_args["phone"]],
            [""], self.logs)
        os.makedirs(os.path.join(self.work, "phones"), exist_ok=True)
        apple_cmd = [a.fake_apple, "--anisette-tls",
                     "--account", "e2e@example.com:e2e-password:device", *self.peer_args["apple"]]
        for n in apple_names:
            apple_cmd += ["--tls-name", n]
        self.peers["apple"] = Peer("fake-apple", apple_cmd,
                                   ["anisette", "auth", "developer", "root"], self.logs)
        tolvo_cmd = [a.fake_tolvo, *self.peer_args["tolvo"]]
        for n in tolvo_names:
            tolvo_cmd += ["--tls-name", n]
        self.peers["tolvo"] = Peer("fake-tolvo", tolvo_cmd, ["base", "root"], self.logs)
        self.env["USBMUXD_SOCKET_ADDRESS"] = self.peers["phone"].values[""]

        apple = self.peers["apple"].values
        tolvo = self.peers["tolvo"].values
        for key, url in (("gsa", apple["auth"]), ("developer", apple["developer"]),
                         ("anisette", apple["anisette"]), ("api", tolvo["base"])):
            self.relays.append(Relay(names[key][0][0], port_of(url)))

    def install_roots(self):
        """The peers' roots as the system's whole certificate folder."""
        certs = os.path.join(self.work, "certs")
        os.makedirs(certs)
        roots = [self.peers["apple"].values["root"], self.peers["tolvo"].values["root"]]
        bundle = ""
        for i, path in enumerate(roots):
            with open(path) as f:
                pem = f.read()
            with open(os.path.join(certs, f"e2e-root-{i}.pem"), "w") as f:
                f.write(pem)
            bundle += pem
        with open(os.path.join(certs, "ca-certificates.crt"), "w") as f:
            f.write(bundle)
        subprocess.run(["openssl", "rehash", certs], check=True, stdin=subprocess.PIPE,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["mount", "--bind", certs, "/etc/ssl/certs"], check=True)

    def check_peers_by_name(self):
        """Each peer answers under its real name on port 443 with a certificate
        that OpenSSL's default verification (the system's folder, the host
        name) accepts. Only the handshake: a request would count against the
        strict peers."""
        names, _ = self.names()
        context = ssl.create_default_context()
        for key in ("gsa", "developer", "anisette", "api"):
            host = names[key][1][0]
            try:
                with socket.create_connection((host, 443), timeout=10) as raw:
                    with context.wrap_socket(raw, server_hostname=host):
                        pass
            except (OSError, ssl.SSLError) as e:
                fail(f"{host} is not reachable with a verified certificate: {e}")

    def close(self):
        problems = []
        if self.program:
            self.program.stop()
        for r in self.relays:
            r.close()
        for name, peer in self.peers.items():
            peer.stop()
            err = peer.stderr()
            # The peers print what they refused when they end.
            problems += [f"{name}: {line}" for line in err.splitlines()
                         if "problem" in line or line.startswith("refused")]
        if self.keyring and self.keyring.poll() is None:
            self.keyring.terminate()
            self.keyring.wait(10)
        return problems

    def data_dir(self):
        """The program's data folder: where its install fingerprint is."""
        root = self.env["XDG_DATA_HOME"]
        for folder, _, files in os.walk(root):
            if "install.json" in files:
                return folder
        fail("the program's data folder was not found under " + root)


# ---- Faults ----

COPY_RETRY_MESSAGE = "Your iPhone stopped answering for a moment, so Zovazedez is trying again"


def tell_peer(peer, line):
    """One command line on a peer's standard input (fake-phone's "stall-afc N")."""
    peer.proc.stdin.write(line + "\n")
    peer.proc.stdin.flush()


def peer_said(peer, text):
    """The lines of a peer's standard error that hold `text`."""
    return [line for line in peer.stderr().splitlines() if text in line]


def log_lines(program, text):
    """The lines of the program's log (this run) that hold `text`."""
    return [line for line in program.log().splitlines() if text in line]


def follow_job(program, job_id, seconds=300, until=("done", "failed")):
    """Polls GET /install/{id} until the job's state is one of `until`;
    gives every distinct (state, message) the job showed, in order, and its
    last record."""
    seen = []
    last = {}

    def check():
        nonlocal last
        code, body = program.api("GET", f"/install/{job_id}")
        if code != 200:
            fail(f"GET /install/{job_id} answered {code}: {body[:300]!r}")
        last = json.loads(body)
        step = (last.get("state"), last.get("message"))
        if not seen or seen[-1] != step:
            seen.append(step)
        return last.get("state") in until

    wait_for(seconds, check, f"job {job_id} to reach {' or '.join(until)}")
    return seen, last


def stretches(seen, message):
    """How many separate times the job showed `message`."""
    return sum(1 for i, (_, m) in enumerate(seen) if m == message and (i == 0 or seen[i - 1][1] != m))


def read_json_file(folder, name):
    """A data file's bytes and what they parse to (None when it is absent)."""
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        return None, None
    with open(path, "rb") as f:
        raw = f.read()
    try:
        return raw, json.loads(raw)
    except ValueError:
        fail(f"{name} does not parse: {raw[:300]!r}")
