"""The end-to-end stories' world: the real program against the simulated peers.

Everything runs in a private network and mount namespace: a private hosts
file sends the real names of Apple's services and of the Tolvo web service to
loopback addresses, where the peers (separate processes) answer on port 443
behind the test's own root certificate, which stands in for the system's
certificate folder. The program is reached only through its own settings and
its loopback API; it runs under Xvfb with a private session bus and keyring.

A story that cannot run here (no namespace may be made, a program it drives
is not installed) ends with SKIP_CODE, which ctest shows as skipped; under CI
(CI=true) it fails instead, so that a run cannot go green without its stories.
"""

import json
import os
import re
import shutil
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

API_PORT = 47821
# The LAN server's preferred port, where the phone-side app's stories reach it.
LAN_PORT = 47822
# The stories' ctest entries take this exit code as "skipped".
SKIP_CODE = 77


class Failure(Exception):
    pass


class Skip(Exception):
    """The story cannot run on this machine; the message says why."""


def under_ci():
    return os.environ.get("CI", "").lower() not in ("", "0", "false", "no")


def skipped(reason):
    """The exit code of a story that cannot run here: SKIP_CODE, or a failure
    under CI, where every story must have run."""
    if under_ci():
        print(f"FAIL: the story could not run: {reason}; under CI (CI={os.environ['CI']}) "
              "a story that does not run fails the run", file=sys.stderr)
        return 1
    print(f"SKIPPED: {reason}")
    return SKIP_CODE


def fail(message):
    raise Failure(message)


def poll(seconds, check, every=0.1):
    """`check()`'s first true value within `seconds`, else its last value."""
    end = time.monotonic() + seconds
    while True:
        value = check()
        if value or time.monotonic() >= end:
            return value
        time.sleep(every)


def wait_for(seconds, check, what):
    """Polls `check` until it returns a true value, for at most `seconds`."""
    value = poll(seconds, check)
    if not value:
        fail("timed out waiting for " + what)
    return value


# ---- The namespace ----------------------------------------------------------


def enter_namespace(argv):
    """Re-runs the story runner (the main script) in a private network and mount namespace."""
    for prefix in (["unshare", "--net", "--mount"], ["unshare", "-r", "--net", "--mount"]):
        probe = subprocess.run(prefix + ["true"], stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if probe.returncode == 0:
            # The namespace's own /tmp (see enter_session), removed afterwards.
            private_tmp = tempfile.mkdtemp(prefix="zv-e2e-tmp-")
            env = dict(os.environ, ZV_E2E_PHASE="namespace", ZV_E2E_TMP=private_tmp,
                       ZV_E2E_OUTER_NET=os.readlink("/proc/self/ns/net"))
            try:
                return subprocess.run(prefix + [sys.executable, os.path.abspath(sys.argv[0])] + argv,
                                      env=env, stdin=subprocess.PIPE).returncode
            finally:
                shutil.rmtree(private_tmp, ignore_errors=True)
    return skipped("no private network namespace could be made (unshare --net --mount refused)")


def tmp_tops(paths):
    """The folders directly in /tmp that hold any of these paths."""
    tops = set()
    for path in paths:
        rel = os.path.relpath(os.path.realpath(path), os.path.realpath("/tmp"))
        top = rel.split(os.sep)[0]
        if top not in (".", "..") and os.path.isdir(os.path.join("/tmp", top)):
            tops.add(top)
    return tops


def enter_session(argv):
    """Inside the namespace: loopback up, then Xvfb and a private session bus."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    keep_fixed_ports()
    # A /tmp of its own: X servers of runs side by side would otherwise pick
    # the same display number from the shared lock files, and the loser's
    # programs would reach the winner's server through its socket file.
    private_tmp = os.environ["ZV_E2E_TMP"]
    os.chmod(private_tmp, 0o1777)
    # A checkout or build folder under /tmp (a CI clone) must stay reachable:
    # its top folder is bound into the private /tmp before that covers /tmp.
    keep = [os.path.abspath(sys.argv[0]), os.getcwd()] + [a for a in argv if os.path.isabs(a)]
    for top in sorted(tmp_tops(keep)):
        inside = os.path.join(private_tmp, top)
        os.makedirs(inside, exist_ok=True)
        subprocess.run(["mount", "--rbind", os.path.join("/tmp", top), inside], check=True)
    subprocess.run(["mount", "--rbind", private_tmp, "/tmp"], check=True)
    env = dict(os.environ, ZV_E2E_PHASE="session")
    for name in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY",
                 "GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK"):
        env.pop(name, None)
    return subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1024x800x24",
                           "dbus-run-session", "--", sys.executable, os.path.abspath(sys.argv[0])] + argv,
                          env=env, stdin=subprocess.PIPE).returncode



# The kernel lends the ports of its temporary range (32768-60999 by default)
# to outgoing connections, and the fixed ports the program listens on lie in
# it: a relay's, a peer's or the program's own connection could be lent one
# before the program binds it. The program then takes another port (the LAN
# server) or none (the loopback API), and a story waits in vain.
FIXED_PORTS = (API_PORT, LAN_PORT)
RESERVED_PORTS = "/proc/sys/net/ipv4/ip_local_reserved_ports"


def keep_fixed_ports():
    """Keeps the fixed ports out of the temporary range of the story's own
    network namespace (the setting is the namespace's; the machine's is
    never touched: outside the story's namespace this refuses)."""
    outer = os.environ.get("ZV_E2E_OUTER_NET")
    if not outer or os.readlink("/proc/self/ns/net") == outer:
        fail("the fixed ports are kept out of the temporary range only inside the story's own "
             "network namespace")
    with open(RESERVED_PORTS, "w") as f:
        f.write(",".join(str(p) for p in FIXED_PORTS))
    with open(RESERVED_PORTS) as f:
        kept = f.read().strip()
    if not all(str(p) in kept for p in FIXED_PORTS):
        fail(f"{RESERVED_PORTS} holds {kept!r} after writing {FIXED_PORTS}")


def main_in_namespace(parse, run):
    """A script of the world's: it re-runs itself in a private namespace,
    then in a private session, and there calls run(args)."""
    argv = sys.argv[1:]
    args = parse(argv)
    phase = os.environ.get("ZV_E2E_PHASE")
    if phase is None:
        return enter_namespace(argv)
    if phase == "namespace":
        return enter_session(argv)
    return run(args)


def run_guarded(world, body, log_lines=150):
    """Runs body() and closes the world. A failure is printed with the tail
    of each log; true only when body passed and no peer refused a request.
    A Skip from body() is raised again once the world is closed."""
    ok = False
    skip = None
    try:
        body()
        ok = True
    except Skip as e:
        skip = e
    except Failure as e:
        print(f"FAIL: {e}", file=sys.stderr)
    except (OSError, ValueError, KeyError, TypeError, subprocess.SubprocessError) as e:
        print(f"FAIL: {type(e).__name__}: {e}", file=sys.stderr)
    finally:
        problems = world.close()
        # A refused request is a failure too: its logs say what led to it.
        if (not ok or problems) and skip is None:
            for path in sorted(os.listdir(world.logs)):
                with open(os.path.join(world.logs, path), "rb") as f:
                    tail = f.read().decode("utf-8", "replace").splitlines()[-log_lines:]
                print(f"--- {path}", file=sys.stderr)
                print("\n".join(tail), file=sys.stderr)
        shutil.rmtree(world.work, ignore_errors=True)
    if skip is not None:
        raise skip
    if ok and problems:
        print("FAIL: the peers refused requests:\n  " + "\n  ".join(problems), file=sys.stderr)
        ok = False
    return ok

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

    def api(self, method, path, body=None, timeout=10):
        """The loopback API as the Tolvo site's page calls it; an answer that
        does not come within `timeout` seconds raises OSError."""
        site = self.env["ZV_E2E_SITE_HOST"]
        request = urllib.request.Request(
            f"http://127.0.0.1:{API_PORT}{path}", method=method,
            data=None if body is None else json.dumps(body).encode(),
            headers={"Origin": f"https://{site}", "Host": f"127.0.0.1:{API_PORT}",
                     **({} if body is None else {"Content-Type": "application/json"})})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        try:
            with opener.open(request, timeout=timeout) as reply:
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


def check_loopback(program, problems, seconds):
    """GET /status answers within `seconds` of the start, and keeps
    answering; gives the status, or None with a problem named."""
    tries = []

    def answered():
        started = time.monotonic()
        try:
            code, body = program.api("GET", "/status")
        except OSError as e:
            tries.append(f"{type(e).__name__} after {time.monotonic() - started:.1f} s")
            return None
        return (code, body)

    got = poll(seconds, answered, every=0.5)
    if not got:
        problems.append(f"the loopback API: GET /status got no answer within "
                        f"{seconds} s of the start ({len(tries)} tries; last: "
                        f"{tries[-1] if tries else 'none'})")
        return None
    code, body = got
    if code != 200:
        problems.append(f"the loopback API: GET /status answered {code}: {body[:200]!r}")
        return None
    # It goes on answering while the prompt waits, not only once.
    for i in range(3):
        time.sleep(1)
        started = time.monotonic()
        try:
            code, _ = program.api("GET", "/status")
        except OSError as e:
            problems.append(f"the loopback API: GET /status #{i + 2} got no answer "
                            f"({type(e).__name__} after {time.monotonic() - started:.1f} s)")
            return None
    return json.loads(body)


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
        # A desktop as Debian's comes: the system multiplexer's socket at its
        # own path, private to the namespace and there only while the phone
        # is plugged in (`plugged` says how the story begins); no
        # USBMUXD_SOCKET_ADDRESS. See `plug` and `unplug`.
        self.desktop = False
        self.plugged = True
        # The phone's Wi-Fi face: its address on a network of its own, at the
        # far end of a veth pair, announced over mDNS as phones announce it.
        self.phone_wifi = None
        self.run_dir = None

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
        if self.desktop or self.phone_wifi:
            private_run(self)
        if self.desktop:
            if not os.path.exists(SYSTEM_MUX_PROGRAM):
                fail(f"{SYSTEM_MUX_PROGRAM} is not installed (scripts/setup installs usbmuxd)")
        if self.phone_wifi:
            self.make_phone_network()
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
        self.keyring.stdin.write(KEYRING_PASSWORD)
        self.keyring.stdin.close()
        wait_for(20, keyring_on_bus, "the keyring daemon")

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
        phone_cmd = [a.fake_phone, "--unix",
                     SYSTEM_MUX if self.desktop else os.path.join(self.work, "mux.sock"),
                     "--afc-root", os.path.join(self.work, "phones"), "--devmode", "on",
                     "--keep-installed"]
        if self.desktop and not self.plugged:
            phone_cmd.append("--unplugged")
        if self.phone_wifi:
            phone_cmd = ["ip", "netns", "exec", PHONE_NETNS, *phone_cmd,
                         "--wifi-address", self.phone_wifi, "--announce"]
        self.peers["phone"] = Peer("fake-phone", phone_cmd + self.peer_args["phone"], [""],
                                   self.logs)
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
        if not self.desktop:
            self.env["USBMUXD_SOCKET_ADDRESS"] = self.peers["phone"].values[""]

        apple = self.peers["apple"].values
        tolvo = self.peers["tolvo"].values
        for key, url in (("gsa", apple["auth"]), ("developer", apple["developer"]),
                         ("anisette", apple["anisette"]), ("api", tolvo["base"])):
            self.relays.append(Relay(names[key][0][0], port_of(url)))

    def make_phone_network(self):
        """The phone's own network namespace, joined to the story's by a veth
        pair: the computer is 10.53.0.1 there, the phone `phone_wifi`."""
        host = self.phone_wifi.rsplit(".", 1)[0] + ".1"
        for command in (["ip", "netns", "add", PHONE_NETNS],
                        ["ip", "link", "add", "zv-wifi", "type", "veth", "peer", "name", "zv-phone",
                         "netns", PHONE_NETNS],
                        ["ip", "addr", "add", host + "/24", "dev", "zv-wifi"],
                        ["ip", "link", "set", "zv-wifi", "up"],
                        ["ip", "-n", PHONE_NETNS, "link", "set", "lo", "up"],
                        ["ip", "-n", PHONE_NETNS, "addr", "add", self.phone_wifi + "/24", "dev",
                         "zv-phone"],
                        ["ip", "-n", PHONE_NETNS, "link", "set", "zv-phone", "up"]):
            subprocess.run(command, check=True, stdin=subprocess.PIPE, timeout=30)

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
        # The desktop's daemons a story started, last started first.
        for daemon in reversed(getattr(self, "daemons", [])):
            stop_daemon(daemon)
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
        if self.phone_wifi:
            subprocess.run(["ip", "netns", "del", PHONE_NETNS], stdin=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, timeout=30)
        return problems

    def data_dir(self):
        """The program's data folder: where its install fingerprint is."""
        root = self.env["XDG_DATA_HOME"]
        for folder, _, files in os.walk(root):
            if "install.json" in files:
                return folder
        fail("the program's data folder was not found under " + root)


def keyring_on_bus():
    r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                        "string:org.freedesktop.secrets"],
                       stdin=subprocess.PIPE, capture_output=True, text=True)
    return "boolean true" in r.stdout


# ---- A keyring behind its unlock prompt ---------------------------------------
# A desktop that logs in by itself never hands the login keyring its
# password: the keyring stays locked, and every call that needs one of its
# entries makes gnome-keyring ask the desktop's prompter to show its unlock
# prompt, and waits for the answer. Here the prompter is Debian's own
# gcr-prompter, started by the session bus on the daemon's request, its window
# on the story's X display; nobody answers it.

KEYRING_PASSWORD = b"zv-test-password"
PROMPTER = "/usr/libexec/gcr-prompter"
UNLOCK_PROMPT = "Unlock Login Keyring"  # the prompter's window title


def prompter_or_skip():
    if not os.path.exists(PROMPTER):
        raise Skip(f"{PROMPTER} is not installed (Debian package gcr)")
    for tool in ("xwininfo", "secret-tool"):
        if not shutil.which(tool):
            raise Skip(f"{tool} is not installed (Debian packages x11-utils, libsecret-tools)")


def lock_keyring(world):
    """The keyring daemon started again as after an automatic login: without
    the password, so the login keyring, which has one, stays locked."""
    prompter_or_skip()
    # What the bus starts for the daemon (the prompter, the accessibility
    # bus) gets the story's home and runtime folder, not the runner's.
    names = ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR")
    subprocess.run(["dbus-update-activation-environment", "NO_AT_BRIDGE=1",
                    *[f"{n}={world.env[n]}" for n in names]],
                   env=world.env, stdin=subprocess.DEVNULL, check=True, timeout=10)
    stop_keyring(world)
    world.keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground",
                                      "--components=secrets"],
                                     env=world.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(20, keyring_on_bus, "the locked keyring daemon")


def stop_keyring(world):
    if world.keyring and world.keyring.poll() is None:
        world.keyring.terminate()
        world.keyring.wait(10)
    wait_for(20, lambda: not keyring_on_bus(), "the keyring daemon to leave the bus")


def unlock_keyring(world):
    """The person logs in with their password: the keyring daemon starts
    again with it, and the login keyring is open. An unlock prompt of the
    daemon before goes away with it."""
    stop_keyring(world)
    world.start_keyring()
    if not poll(20, lambda: not unlock_prompt_shown(), every=0.5):
        fail("the unlock prompt of the locked keyring stayed after its daemon ended")


def keyring_entries(world, service, user=None):
    """How many entries of the program's the open keyring holds for `service`
    (and `user`); what they hold is never read out."""
    try:
        r = subprocess.run(["secret-tool", "search", "--all", "service", service,
                            *(["user", user] if user else [])],
                           env=world.env, stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, timeout=60)
    except subprocess.TimeoutExpired:
        daemon = "runs" if world.keyring and world.keyring.poll() is None else "has ended"
        fail(f"a search of the keyring for {service} did not end within 60 s (the daemon "
             f"{daemon}, {'on' if keyring_on_bus() else 'not on'} the bus; unlock prompt "
             f"{'shown' if unlock_prompt_shown() else 'not shown'}; collections: "
             f"{keyring_collections(world)})")
    if r.returncode != 0:
        fail(f"could not search the keyring for {service}: {r.stderr.strip()[-300:]}")
    return sum(1 for line in r.stdout.splitlines() if line.startswith("["))


def keyring_collections(world):
    """Each collection of the keyring and whether it is locked, as gdbus
    prints them (for a failure's message)."""
    def get(path, interface, name):
        r = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets",
                            "--object-path", path, "--method",
                            "org.freedesktop.DBus.Properties.Get",
                            interface, name], env=world.env, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=10)
        return r.stdout.strip() or r.stderr.strip()[-200:]

    try:
        listed = get("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Collections")
        return [f"{path} locked {get(path, 'org.freedesktop.Secret.Collection', 'Locked')}"
                for path in re.findall(r"'(/[^']*)'", listed)] or listed
    except subprocess.TimeoutExpired:
        return "the daemon does not answer"


def unlock_prompt_shown():
    return bool(shown_windows(UNLOCK_PROMPT))


def keyring_lookup_waits(world, service, user, seconds):
    """Whether a plain libsecret lookup of an entry of the locked keyring is
    still waiting after `seconds` (on the unlock prompt nobody answers);
    the lookup is ended either way. A lookup that ends says how."""
    lookup = subprocess.Popen(["secret-tool", "lookup", "service", service, "user", user],
                              env=world.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
    try:
        out, err = lookup.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        lookup.kill()
        lookup.communicate()
        return True, ""
    return False, (f"exit {lookup.returncode}, {len(out)} bytes out, "
                   f"{err.decode(errors='replace').strip()!r}")


def prompt_or_fail(world, seconds):
    """The scene holds only if the program's own calls met the unlock prompt
    within `seconds` of its start; otherwise says which half is missing."""
    if not poll(seconds, unlock_prompt_shown, every=0.5):
        waits, how = keyring_lookup_waits(world, APPLE_ID_SERVICE, APPLE_ID, 5)
        fail(f"no unlock prompt came up within {seconds} s of the program's start, "
             "so this run shows nothing about a keyring that waits; a plain lookup "
             + ("waits on the prompt now: the program asked the keyring for nothing"
                if waits else f"does not wait ({how}): the keyring is not locked"))


def still_locked_or_fail(world):
    """Nobody answered: the keyring is still locked and a plain lookup still
    waits on the prompt, so every answer came while the keyring waited."""
    waits, how = keyring_lookup_waits(world, APPLE_ID_SERVICE, APPLE_ID, 5)
    if not waits:
        fail(f"a lookup in the locked keyring did not wait on the prompt ({how}): "
             "the scene is not a keyring that waits")
    if not unlock_prompt_shown():
        fail("the unlock prompt went away with nobody answering it")


def alive(pid):
    """Whether the process runs (a zombie left for its parent has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


# "Within a few seconds": at Quit the program arms its own backstop, which
# ends the process this long after (what quit waits for, one after the
# other, and a margin: kClosingLimit + kShutDownLimit + 2 s). A story allows
# that and a margin of its own for a machine busy with other work, counted
# from when the quit request has been taken, not from before `gdbus` starts.
PROGRAM_QUIT_LIMIT = 8
QUIT_SECONDS = PROGRAM_QUIT_LIMIT + 7
# Starting `gdbus` and having the request taken: a busy machine is slow to
# start a process, and the program's main thread may be busy a while.
QUIT_REQUEST_SECONDS = 60


def activate_action(world, action):
    """Activates one of the tray menu's actions over D-Bus, as the desktop
    does; raises as subprocess.run does when it is refused or not taken."""
    subprocess.run(["gdbus", "call", "--session", "--dest", "one.tolvo.zovazizor",
                    "--object-path", "/one/tolvo/zovazizor", "--method",
                    "org.gtk.Actions.Activate", action, "[]", "{}"], env=world.env,
                   stdin=subprocess.DEVNULL, capture_output=True,
                   timeout=QUIT_REQUEST_SECONDS, check=True)


def quit_by_action(world, pid, problems, seconds=QUIT_SECONDS, stacks=True):
    """Quit as the tray menu's item does; the process must end within
    `seconds` of the request being taken, else a problem names it (with where
    it waits, unless `stacks` is false). True when it ended."""
    try:
        activate_action(world, "quit")
    except subprocess.TimeoutExpired:
        problems.append(f"Quit: the quit action was not taken within {QUIT_REQUEST_SECONDS} s")
    except subprocess.CalledProcessError as e:
        problems.append(f"Quit: the quit action failed: {e.stderr.decode(errors='replace')}")
    if poll(seconds, lambda: not alive(pid), every=0.1):
        return True
    problems.append(f"Quit: the program still runs {seconds} s after Quit"
                    + ("; where it waits:\n" + thread_stacks(pid) if stacks else ""))
    return False


def end_process(pid):
    """Kills what Quit did not end, and waits (bounded) until it is gone."""
    if pid is not None and alive(pid):
        os.kill(pid, signal.SIGKILL)
        poll(10, lambda: not alive(pid))


def thread_stacks(pid, seconds=90):
    """gdb's backtrace of every thread of a process, cut down to the frames
    that tell where it waits (this program's code, libsecret, GLib's loop,
    locks and condition variables); a note when gdb cannot give it."""
    if not shutil.which("gdb"):
        return "(no gdb to show where it waits)"
    try:
        r = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "set pagination off",
                            "-ex", "thread apply all bt 40"], stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=seconds)
    except subprocess.TimeoutExpired:
        return "(gdb did not finish)"
    keep = re.compile(r"zovazizor|secret_|g_main_|pthread_cond|__lll_lock|futex|"
                      r"std::(mutex|condition_variable|future)|on_exit|shut_down|"
                      r"epoll_wait|poll \(")
    lines = []
    for line in r.stdout.splitlines():
        if line.startswith("Thread "):
            lines.append(line)
        elif line.startswith("#") and keep.search(line):
            lines.append("  " + line[:220])
    return "\n".join(lines) or r.stderr[-2000:]


# ---- A desktop at rest ------------------------------------------------------
# Debian's usbmuxd is started by udev when an iPhone is plugged in and quits
# when the last one is unplugged: its socket exists only while a phone is on
# the cable. In a desktop world (`world.desktop`) the simulated multiplexer
# plays it at the system's own path, in a /run of the namespace's own.

SYSTEM_MUX = "/var/run/usbmuxd"
SYSTEM_MUX_PROGRAM = "/usr/sbin/usbmuxd"  # installed: the program's package check
PHONE_NETNS = "zv-phone"


def private_run(world):
    """An empty /run of the namespace's own, so that the system's sockets
    there (the multiplexer's, the system bus) are the story's alone. Once
    per world; gives the folder behind it."""
    if world.run_dir:
        return world.run_dir
    world.run_dir = os.path.join(world.work, "run-root")
    os.makedirs(world.run_dir, mode=0o755)
    subprocess.run(["mount", "--bind", world.run_dir, os.path.realpath("/var/run")], check=True)
    return world.run_dir


def plug(world):
    """The phone plugged in: the system starts its multiplexer."""
    ask(world.peers["phone"], "plug", "ok")
    if not os.path.exists(SYSTEM_MUX):
        fail(f"{SYSTEM_MUX} is not there with the phone plugged in")


def unplug(world):
    """The last phone unplugged: the system's multiplexer quits, its socket goes."""
    ask(world.peers["phone"], "unplug", "ok")
    if os.path.exists(SYSTEM_MUX):
        fail(f"{SYSTEM_MUX} is still there with the phone unplugged")


def port_open(port):
    """Whether something accepts connections on the loopback port."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return True
    except OSError:
        return False


TCP_STATES = {"01": "ESTABLISHED", "02": "SYN_SENT", "03": "SYN_RECV", "04": "FIN_WAIT1",
              "05": "FIN_WAIT2", "06": "TIME_WAIT", "07": "CLOSE", "08": "CLOSE_WAIT",
              "09": "LAST_ACK", "0A": "LISTEN", "0B": "CLOSING"}


def tcp_sockets():
    """The TCP sockets of the story's namespace: (local port, state name,
    remote address:port as the kernel writes it)."""
    found = []
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                lines = f.read().splitlines()[1:]
        except FileNotFoundError:
            continue
        for line in lines:
            fields = line.split()
            if len(fields) > 3:
                found.append((int(fields[1].rsplit(":", 1)[1], 16),
                              TCP_STATES.get(fields[3], fields[3]), fields[2]))
    return found


def listening_ports():
    """The TCP ports something listens on in the story's namespace."""
    return {port for port, state, _ in tcp_sockets() if state == "LISTEN"}


def wait_lan_server(world, seconds=30):
    """Waits for the program's LAN server on its preferred port. A timeout,
    or the log naming another port taken instead, fails with what listens,
    what holds that port, and what the log says of the server."""
    def taken():
        return [line for line in world.program.log().splitlines()
                if f"port {LAN_PORT} is taken" in line]

    if poll(seconds, lambda: port_open(LAN_PORT) or taken()) and not taken():
        return
    holders = [f"{state} to {remote}" for port, state, remote in tcp_sockets()
               if port == LAN_PORT and state != "LISTEN"]
    server_lines = [line for line in world.program.log().splitlines()
                    if any(text in line for text in ("Wi-Fi update server", "could not announce",
                                                     "could not describe"))]
    what = ("the LAN server took another port than" if taken()
            else "timed out waiting for the LAN server on")
    fail(f"{what} port {LAN_PORT}: listening are "
         f"{sorted(listening_ports())}; port {LAN_PORT} is held by "
         f"{holders or 'no connection'}; the log says of the server: "
         f"{server_lines or 'nothing'}")


# ---- Signed in, linked, installing ----------------------------------------
# The program made ready for an install without its window, an install from
# the loopback API, and one check of each place the install leaves a trace.
# Each step stands alone, so a story can take the steps it needs:
#
#   sign_in_without_window(world); link_account(world)
#   url = offer_build(world, make_build(world))
#   job = wait_install(world, start_install(world, url))
#   check_phone_lists(world, signed_id(BUILD_ID)); check_received_signature(...)
#
# or all of it at once with install_from_api(world).

APPLE_ID = "e2e@example.com"  # the frame's fake-apple account, with its password
APPLE_PASSWORD = "e2e-password"
TEAM_ID = "TEAM123456"  # fake-apple's one team
APPLE_ID_SERVICE = "one.tolvo.zovazizor.apple-id"  # the program's keyring entry
SECRET_SCHEMA = "one.tolvo.zovazizor.Secret"
TOLVO_ACCOUNT = "person@example.com"
BUILD_ID = "com.example.hello"
PHONE_UDID = "00008030-001A2B3C4D5E6F70"  # fake-phone's first phone
FINISHED = ("done", "failed")


def ask(peer, line, reply_key, seconds=20):
    """One command on a peer's standard input; its answer line's value
    (after `reply_key`). An "error" answer fails the story."""
    seen = len(peer.lines)
    peer.proc.stdin.write(line + "\n")
    peer.proc.stdin.flush()

    def answered():
        for text in peer.lines[seen:]:
            key, _, value = text.partition(" ")
            if key in (reply_key, "error"):
                return (key, value)
        return None

    key, value = wait_for(seconds, answered, f"{peer.name}'s answer to {line.split()[0]}")
    if key == "error":
        fail(f"{peer.name} refused {line!r}: {value}")
    return value


def signed_id(bundle_id):
    """The identifier a free team's copy of an app is signed under."""
    return f"{bundle_id}.{TEAM_ID}"


def write_settings(world, **values):
    """Merges values into the program's settings file, replacing it whole."""
    path = os.path.join(world.data_dir(), "settings.json")
    settings = {}
    if os.path.exists(path):
        with open(path) as f:
            settings = json.load(f)
    settings.update(values)
    with open(path + ".e2e", "w") as f:
        json.dump(settings, f)
    os.replace(path + ".e2e", path)


def sign_in_without_window(world):
    """As after a sign-in in the window with "remember" on: the Apple ID in
    the settings, its password in the program's keyring entry, and this
    computer past two-factor authentication for it. The program signs in
    itself when an install needs it. Call after the program's first start
    (a fresh data folder starts over and forgets both)."""
    write_settings(world, rememberedEmail=APPLE_ID)
    r = subprocess.run(["secret-tool", "store", "--label", f"{APPLE_ID_SERVICE} {APPLE_ID}",
                        "xdg:schema", SECRET_SCHEMA, "service", APPLE_ID_SERVICE,
                        "user", APPLE_ID],
                       input=APPLE_PASSWORD.encode(), env=world.env, capture_output=True,
                       timeout=30)
    if r.returncode != 0:
        fail(f"could not store the password in the keyring: {r.stderr.decode(errors='replace')}")
    ask(world.peers["apple"], "pass-two-factor " + APPLE_ID, "ok")
    snap = world.program.status()
    if snap["appleId"] != APPLE_ID:
        fail(f"the program does not act for the remembered Apple ID: {snap['appleId']!r}")


def issue_link_token(world):
    """A token as the site issues it for POST /link; the web service accepts
    it from now on."""
    token = os.urandom(32).hex()
    ask(world.peers["tolvo"], "token " + token, "ok")
    return token


def link_account(world, account=TOLVO_ACCOUNT):
    """Links the Tolvo account as the site's page does (POST /link with the
    token the site issued). Gives the token."""
    token = issue_link_token(world)
    code, body = world.program.api("POST", "/link", {"token": token, "account": account})
    if code != 204:
        fail(f"POST /link answered {code}: {body[:300]!r}")
    got = world.program.status()["tolvoAccount"]
    if got != account:
        fail(f"the snapshot's Tolvo account is {got!r} after linking {account!r}")
    return token


def make_build(world, bundle_id=BUILD_ID, name="Hello", version="1", padding=0):
    """A build as the web service hands it out: an .ipa of NAME.app around a
    clang-built iOS executable, with a resource folder (and `padding` bytes
    of incompressible data in it). Gives the file's path."""
    import plistlib
    import zipfile
    fixtures = world.args.signing_fixtures
    if not fixtures:
        fail("the runner was not given --signing-fixtures")
    with open(os.path.join(fixtures, "exec_arm64"), "rb") as f:
        executable = f.read()
    info = plistlib.dumps({"CFBundleIdentifier": bundle_id, "CFBundleName": name,
                           "CFBundleExecutable": name, "CFBundlePackageType": "APPL",
                           "CFBundleVersion": version, "CFBundleShortVersionString": version,
                           "MinimumOSVersion": "14.0"})
    path = os.path.join(world.work, f"{name}-{version}.ipa")
    app = f"Payload/{name}.app/"

    def add(z, name_in_zip, data, mode=0o644):
        entry = zipfile.ZipInfo(name_in_zip, date_time=(2026, 12, 1, 10, 0, 0))
        entry.external_attr = (0o100000 | mode) << 16
        entry.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(entry, data)

    with zipfile.ZipFile(path, "w") as z:
        add(z, app + "Info.plist", info)
        add(z, app + name, executable, 0o755)
        add(z, app + "assets/readme.txt", b"hello from the web service\n")
        if padding:
            add(z, app + "assets/padding.bin", os.urandom(padding))
    return path


def offer_build(world, path):
    """Puts the file on the web service's build downloads; gives its address."""
    url_path = "/builds/" + os.path.basename(path)
    ask(world.peers["tolvo"], f"file {url_path} {path}", "ok")
    return f"https://api.{world.args.site_host}{url_path}"


def start_install(world, ipa_url, app_name="Hello", **more):
    """POST /install as the site's page sends it; gives the install's id."""
    code, body = world.program.api("POST", "/install", {"ipaUrl": ipa_url, "appName": app_name,
                                                        **more})
    if code != 202:
        fail(f"POST /install answered {code}: {body[:300]!r}")
    answer = json.loads(body)
    if answer.get("state") != "downloading" or answer.get("installId") != answer.get("id"):
        fail(f"POST /install answered {answer}")
    return answer["id"]


def install_status(world, install_id):
    code, body = world.program.api("GET", f"/install/{urllib.parse.quote(install_id, safe='')}")
    if code != 200:
        fail(f"GET /install/{install_id} answered {code}: {body[:300]!r}")
    return json.loads(body)


def wait_install(world, install_id, seconds=180, want="done"):
    """Polls GET /install/{id} until the job ends; fails unless it ended in
    `want`. Gives the job record and the states seen on the way."""
    seen = []

    def ended():
        job = install_status(world, install_id)
        if not seen or seen[-1] != job.get("state"):
            seen.append(job.get("state"))
        return job if job.get("state") in FINISHED else None

    job = wait_for(seconds, ended, f"install {install_id} to end")
    if job["state"] != want:
        fail(f"the install ended {job['state']} (want {want}): {job}; states {seen}")
    job["statesSeen"] = seen
    return job


def phone_apps(world, udid=PHONE_UDID):
    """The phone's app list, by bundle identifier."""
    return json.loads(ask(world.peers["phone"], "apps", "apps")).get(udid, {})


def socket_inodes(pid):
    """The sockets process `pid` holds open, by inode."""
    found = set()
    folder = f"/proc/{pid}/fd"
    for name in os.listdir(folder):
        try:
            target = os.readlink(os.path.join(folder, name))
        except OSError:
            continue  # closed while we looked
        if target.startswith("socket:["):
            found.add(target)
    return found


def webkit_helpers(pid):
    """The program's WebKit helper processes, as (pid, name)."""
    children = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                children += [int(c) for c in f.read().split()]
        except OSError:
            continue  # the thread ended while we looked
    helpers = []
    for child in children:
        try:
            with open(f"/proc/{child}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        if name.startswith("WebKit"):
            helpers.append((child, name))
    return helpers


def check_children_hold_no_sockets(world):
    """WebKit's helper processes, started by the program while it has its
    sockets open (its listening sockets, its connections), hold none of them.
    The window is opened for it: the web view is made only while the window
    shows or work runs, and a job may end between the keeper's looks."""
    pid = world.program.proc.pid
    activate_action(world, "open")
    helpers = wait_for(60, lambda: webkit_helpers(pid), "the window's WebKit helpers")
    ours = socket_inodes(pid)
    looked_at = 0
    for child, name in helpers:
        try:
            theirs = socket_inodes(child)
        except FileNotFoundError:
            continue  # ended since it was listed: it holds nothing now
        looked_at += 1
        shared = ours & theirs
        if shared:
            fail(f"{name} holds {len(shared)} of the program's sockets: {sorted(shared)}")
    if not looked_at:
        fail(f"every WebKit helper ended before its sockets could be looked at: {helpers}")


def check_phone_lists(world, bundle_id, udid=PHONE_UDID):
    """The phone lists the app under that identifier; gives its entry."""
    apps = phone_apps(world, udid)
    if bundle_id not in apps:
        fail(f"the phone does not list {bundle_id}: {sorted(apps)}")
    return apps[bundle_id]


def received_app(world, bundle_id, udid=PHONE_UDID):
    """The folder of the app as the phone received it."""
    return os.path.join(world.work, "phones", udid + ".installed", bundle_id)


def check_received_signature(world, bundle_id, udid=PHONE_UDID):
    """The files the phone received carry a valid signature for the team:
    page hashes, special slots, resource seal, the embedded profile, and the
    CMS signature chained to the developer services' root."""
    from code_signature import check_app
    folder = received_app(world, bundle_id, udid)
    if not os.path.isdir(folder):
        fail(f"the phone kept no copy of {bundle_id} (looked in {folder})")
    root = world.peers["apple"].values["developer-root"]
    problems = check_app(folder, bundle_id, TEAM_ID, root)
    if problems:
        fail("the installed app's signature does not hold:\n  " + "\n  ".join(problems))


def install_records(world):
    path = os.path.join(world.data_dir(), "installs.json")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return json.load(f)


def check_install_record(world, bundle_id, ipa_url, udid=PHONE_UDID):
    """installs.json holds the install, whole; gives the record."""
    records = [r for r in install_records(world)
               if r.get("bundleId") == bundle_id and r.get("udid") == udid]
    if len(records) != 1:
        fail(f"installs.json holds {len(records)} records of {bundle_id} on {udid}: "
             f"{install_records(world)}")
    record = records[0]
    want = {"signedBundleId": signed_id(bundle_id), "ipaUrl": ipa_url, "absentAt": None}
    for key, value in want.items():
        if record.get(key) != value:
            fail(f"the install record's {key} is {record.get(key)!r}, want {value!r}: {record}")
    for key in ("installedAt", "expiresAt", "deviceName"):
        if not record.get(key):
            fail(f"the install record has no {key}: {record}")
    ipa = record.get("ipaPath")
    if not ipa or not os.path.isfile(ipa):
        fail(f"the install record's kept .ipa is not there: {ipa!r}")
    return record


def tolvo_records(world):
    """What the web service received (see fake-tolvo's "records")."""
    return json.loads(ask(world.peers["tolvo"], "records", "records"))


def check_install_report(world, bundle_id, app_id, udid=PHONE_UDID, seconds=30):
    """The web service received the install report of that app on that
    phone; gives it."""
    def reported():
        for report in tolvo_records(world)["installReports"]:
            if (report.get("udid"), report.get("appId"), report.get("bundleId")) == \
                    (udid, app_id, bundle_id):
                return report
        return None

    return wait_for(seconds, reported, f"the install report of {app_id}")


def check_downloaded(world, ipa_url):
    """The web service handed the build out (fake-tolvo's strict checks passed)."""
    path = urllib.parse.urlsplit(ipa_url).path
    records = tolvo_records(world)
    if path not in records["downloads"]:
        fail(f"the web service never handed out {path}: {records['downloads']}")
    return records


def install_from_api(world, bundle_id=BUILD_ID, **install_fields):
    """The whole road: started, signed in, linked, a build offered, POST
    /install, done, and every trace checked. Gives (job, record)."""
    world.program.start()
    sign_in_without_window(world)
    link_account(world)
    url = offer_build(world, make_build(world, bundle_id))
    job = wait_install(world, start_install(world, url, **install_fields))
    return job, check_installed(world, bundle_id, url)


def check_installed(world, bundle_id, ipa_url, udid=PHONE_UDID):
    """Every trace an install from the web service leaves, but the report."""
    check_phone_lists(world, signed_id(bundle_id), udid)
    check_received_signature(world, signed_id(bundle_id), udid)
    check_downloaded(world, ipa_url)
    return check_install_record(world, bundle_id, ipa_url, udid)


def serve_site(world, path, html):
    """The Tolvo site's own host (https://<site>, port 443) answers `path`
    with this page, from fake-tolvo behind its certificate. Gives the page's
    address."""
    if not getattr(world, "site_relay", None):
        names, _ = world.names()
        world.site_relay = Relay(names["site"][0][0], port_of(world.peers["tolvo"].values["base"]))
        world.relays.append(world.site_relay)
    page = os.path.join(world.work, "page-" + path.strip("/").replace("/", "-") + ".html")
    with open(page, "w") as f:
        f.write(html)
    ask(world.peers["tolvo"], f"page {path} {page}", "ok")
    return f"https://{world.args.site_host}{path}"


def page_log(world):
    """What the site's page POSTed to /page-log, in order."""
    return tolvo_records(world)["pageLog"]


# ---- Updates and the LAN request ----
# The web service's side of an update (a newer build offered, the install it
# knows of), the developer services' profile lifetime, and the phone-side
# app's LAN requests, signed here with the secret the program stamped into the
# copy the phone received. Uses the install set-up's `ask`, `tolvo_records`
# and `received_app`.

TOLVO_APP_ID = "one.tolvo.ios"  # the phone-side app


def apple_profile_hours(world, hours):
    """Provisioning profiles issued from now on are valid for `hours`."""
    ask(world.peers["apple"], f"profile-hours {int(hours)}", "ok")


def start_notifications(world):
    """The desktop's notification service: a stand-in, found beside the
    program, that prints each notice it is asked to show. Start it before
    the program."""
    path = os.path.join(os.path.dirname(world.args.program), "fake-notifications")
    world.peers["notifications"] = Peer("fake-notifications", [path], ["ready"], world.logs)


def notices(world):
    """The texts of the notices shown so far, in order."""
    return [json.loads(line[len("notify "):])["body"]
            for line in list(world.peers["notifications"].lines) if line.startswith("notify ")]


def offer_update(world, installs, poll_seconds=30, requests=()):
    """The web service's updates reply: what it knows to be installed (each a
    RemoteInstall), what the person asked for, and how soon to ask again
    (the program never waits less than 30 s between passes)."""
    reply = {"pollSeconds": poll_seconds, "installs": list(installs),
             "requests": list(requests)}
    ask(world.peers["tolvo"], "updates " + json.dumps(reply), "ok")


def offer_device_build(world, app_id, ipa_url, build_id):
    """The device build the web service answers for `app_id`."""
    ask(world.peers["tolvo"], f"build {app_id} " + json.dumps({"ipaUrl": ipa_url,
                                                              "buildId": build_id}), "ok")


def wait_reports(world, count, seconds):
    """Waits until the web service holds `count` install reports; gives them."""
    return wait_for(seconds, lambda: (lambda r: r if len(r) >= count else None)(
        tolvo_records(world)["installReports"]), f"{count} install report(s)")


def read_plist(path):
    import plistlib
    with open(path, "rb") as f:
        return plistlib.load(f)


def stamped_values(app_folder):
    """What the program wrote into the phone-side app's Info.plist for it:
    (UDID, launcher secret, companion id)."""
    info = read_plist(os.path.join(app_folder, "Info.plist"))
    return (info.get("TolvoDeviceUDID"), info.get("TolvoZovazizorSecret"),
            info.get("TolvoZovazizorId"))


def install_tolvo_app(world):
    """Signs in, links the account and installs the phone-side app from the
    web service; what the program wrote into the phone's copy of it."""
    sign_in_without_window(world)
    link_account(world)
    url = offer_build(world, make_build(world, TOLVO_APP_ID, "Tolvo", "1"))
    wait_install(world, start_install(world, url, app_name="Tolvo"))
    check_installed(world, TOLVO_APP_ID, url)
    return stamped_values(received_app(world, signed_id(TOLVO_APP_ID)))


def lan_signature(secret_hex, method, path, when, nonce, body):
    """The phone-side app's signature: HMAC-SHA256, keyed with the secret's
    bytes, over six lines: a fixed tag, method, path, time, nonce and the
    body's SHA-256 in hex."""
    import hashlib
    import hmac
    text = "\n".join(["TOLVO-LAN-1", method, path, str(when), nonce,
                      hashlib.sha256(body).hexdigest()])
    return hmac.new(bytes.fromhex(secret_hex), text.encode(), hashlib.sha256).hexdigest()


class LanPhone:
    """The phone-side app talking to the computer's LAN interface as the app
    does: plain HTTP, each request signed with the launcher secret. Requests
    are prepared first, so a story can send one again byte for byte (a
    replay) or spoil it (an old clock, no signature)."""

    def __init__(self, port, udid, secret, host="127.0.0.1"):
        self.port = port
        self.host = host
        self.udid = udid
        self.secret = secret

    def prepare(self, method, path, body=None, *, time_offset=0, nonce=None, signed=True):
        import secrets
        raw = b"" if body is None else json.dumps(body).encode()
        headers = {"Host": f"{self.host}:{self.port}"}
        if raw:
            headers["Content-Type"] = "application/json"
        if signed:
            when = int(time.time()) + time_offset
            nonce = nonce or secrets.token_hex(16)
            signed_path = urllib.parse.urlsplit(path).path or "/"
            headers.update({
                "x-tolvo-device": self.udid, "x-tolvo-time": str(when), "x-tolvo-nonce": nonce,
                "x-tolvo-signature": lan_signature(self.secret, method, signed_path, when, nonce,
                                                   raw)})
        return (method, path, raw, headers)

    def send(self, prepared):
        """(status, the answer's JSON or None, the answer's headers)."""
        import http.client
        method, path, raw, headers = prepared
        connection = http.client.HTTPConnection(self.host, self.port, timeout=15)
        try:
            connection.request(method, path, body=raw or None, headers=headers)
            reply = connection.getresponse()
            data = reply.read()
            try:
                parsed = json.loads(data) if data else None
            except ValueError:
                parsed = None
            return reply.status, parsed, {k.lower(): v for k, v in reply.getheaders()}
        finally:
            connection.close()

    def request(self, method, path, body=None, **spoil):
        return self.send(self.prepare(method, path, body, **spoil))


# ---- Faults ----

COPY_RETRY_MESSAGE = "Your iPhone stopped answering for a moment, so Zovazedez is trying again"


def tell_peer(peer, line):
    """One command line on a peer's standard input, its answer not awaited
    (see `ask` for one that is)."""
    peer.proc.stdin.write(line + "\n")
    peer.proc.stdin.flush()


def peer_said(peer, text):
    """The lines of a peer's standard error that hold `text`."""
    return [line for line in peer.stderr().splitlines() if text in line]


def log_lines(program, text):
    """The lines of the program's log (this run) that hold `text`."""
    return [line for line in program.log().splitlines() if text in line]


def follow_job(world, job_id, seconds=300, until=FINISHED):
    """Polls GET /install/{id} until the job's state is one of `until`;
    gives every distinct (state, message) the job showed, in order, and its
    last record."""
    seen = []
    last = {}

    def check():
        nonlocal last
        last = install_status(world, job_id)
        step = (last.get("state"), last.get("message"))
        if not seen or seen[-1] != step:
            seen.append(step)
        return last.get("state") in until

    wait_for(seconds, check, f"job {job_id} to reach {' or '.join(until)}")
    return seen, last


def stretches(seen, message):
    """How many separate times the job showed `message`."""
    return sum(1 for i, (_, m) in enumerate(seen)
               if m == message and (i == 0 or seen[i - 1][1] != m))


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


# ---- The desktop's services ----
# Debian's own daemons as a desktop runs them, inside the story's namespaces:
# a system bus with avahi-daemon on it, a LAN interface for it to announce
# on, and the status-notifier watcher of a tray host on the session bus.


def start_daemon(world, name, command, ready, seconds=30):
    """A daemon of the desktop's, its output in the logs; `ready()` is polled
    until it holds. Ended with the world (or by stop_daemon)."""
    log = open(os.path.join(world.logs, name + ".log"), "ab")
    proc = subprocess.Popen(command, env=world.env, stdin=subprocess.DEVNULL, stdout=log,
                            stderr=subprocess.STDOUT)
    if not hasattr(world, "daemons"):
        world.daemons = []
    world.daemons.append(proc)
    wait_for(seconds, lambda: proc.poll() is not None or ready(), name + " to be ready")
    if proc.poll() is not None:
        fail(f"{name} ended at its start with {proc.returncode}")
    return proc


def stop_daemon(proc, seconds=20):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(seconds)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)


def daemon_log(world, name):
    with open(os.path.join(world.logs, name + ".log"), "rb") as f:
        return f.read().decode("utf-8", "replace")


def add_lan(world, address="192.168.77.1/24"):
    """A LAN interface of this namespace (one end of a veth pair, the other
    end up and empty), the way a desktop's Wi-Fi or Ethernet looks to mDNS."""
    for command in (["ip", "link", "add", "zv-lan", "type", "veth", "peer", "name", "zv-far"],
                    ["ip", "link", "set", "zv-far", "up"],
                    ["ip", "addr", "add", address, "dev", "zv-lan"],
                    ["ip", "link", "set", "zv-lan", "multicast", "on", "up"]):
        subprocess.run(command, check=True)
    return address.split("/")[0]


def start_system_bus(world):
    """A system bus of the story's own, with Debian's system configuration
    (its policies for avahi-daemon included): a fresh /run in this mount
    namespace hides the host's, so every client finds this bus at the usual
    address."""
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "zv-run", "/run"], check=True)
    for folder, mode in (("/run/dbus", 0o755), ("/run/lock", 0o1777), ("/run/user", 0o755)):
        os.makedirs(folder, exist_ok=True)
        os.chmod(folder, mode)
    socket_path = "/run/dbus/system_bus_socket"
    return start_daemon(world, "system-bus",
                        ["dbus-daemon", "--system", "--nofork", "--nopidfile"],
                        lambda: os.path.exists(socket_path))


def start_avahi(world):
    """Debian's avahi-daemon on the story's system bus, as the package starts
    it (dropping root into its own user and chroot)."""
    def running():
        return "Server startup complete" in daemon_log(world, "avahi-daemon")
    proc = start_daemon(world, "avahi-daemon", ["avahi-daemon", "--no-rlimits"], running)
    world.avahi = proc
    return proc


def restart_avahi(world):
    """The daemon ended (as a package upgrade or `systemctl restart` does)
    and started again; gives the new process once it runs."""
    stop_daemon(world.avahi)
    world.daemons.remove(world.avahi)
    with open(os.path.join(world.logs, "avahi-daemon.log"), "ab") as f:
        f.write(b"--- restarted by the story\n")
    marker = daemon_log(world, "avahi-daemon").count("Server startup complete")
    proc = start_daemon(world, "avahi-daemon", ["avahi-daemon", "--no-rlimits"],
                        lambda: daemon_log(world, "avahi-daemon").count(
                            "Server startup complete") > marker)
    world.avahi = proc
    return proc


def unescape_dns_label(text):
    """avahi-browse's parsable form writes special characters as \DDD."""
    import re
    return re.sub(r"\\(\d{3})", lambda m: chr(int(m.group(1))), text)


def avahi_browse(world, service_type, seconds=20):
    """One pass of avahi-utils' avahi-browse over the system daemon: every
    resolved instance of the type, as dicts (interface, protocol, name,
    host, address, port, txt as a dict)."""
    r = subprocess.run(["avahi-browse", "--resolve", "--terminate", "--parsable", service_type],
                       env=world.env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=seconds)
    found = []
    for line in r.stdout.splitlines():
        fields = line.split(";")
        if fields[0] != "=" or len(fields) < 10:
            continue
        txt = {}
        for entry in re.findall(r'"((?:[^"\\]|\\.)*)"', ";".join(fields[9:])):
            key, _, value = entry.partition("=")
            txt[key] = value
        found.append({"interface": fields[1], "protocol": fields[2],
                      "name": unescape_dns_label(fields[3]), "host": fields[6],
                      "address": fields[7], "port": int(fields[8]), "txt": txt})
    return found


def start_tray_host(world):
    """Debian's status-notifier watcher (haskell-status-notifier-item-utils)
    on the story's session bus, where the program's tray item registers."""
    def owned():
        r = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                            "--object-path", "/org/freedesktop/DBus", "--method",
                            "org.freedesktop.DBus.NameHasOwner", "org.kde.StatusNotifierWatcher"],
                           env=world.env, stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, timeout=10)
        return "true" in r.stdout
    return start_daemon(world, "status-notifier-watcher", ["status-notifier-watcher"], owned)


def gdbus(world, *args, seconds=10):
    """One gdbus call on the session bus; its output."""
    r = subprocess.run(["gdbus", "call", "--session", *args], env=world.env,
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=seconds)
    if r.returncode != 0:
        fail(f"gdbus {' '.join(args)}: {r.stderr.strip()}")
    return r.stdout.strip()


def shown_windows(title="Tolvo Zovazedez"):
    """The X windows of that title that are mapped and viewable."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=10).stdout
    shown = []
    for match in re.finditer(r'^\s*(0x[0-9a-f]+) "' + re.escape(title) + r'":', tree, re.M):
        info = subprocess.run(["xwininfo", "-id", match.group(1)], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=10).stdout
        if "Map State: IsViewable" in info:
            shown.append(match.group(1))
    return shown
