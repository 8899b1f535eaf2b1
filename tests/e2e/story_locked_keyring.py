"""End-to-end story: a keyring that never answers.

A desktop that logs in by itself leaves the login keyring locked, so every
call of the program's that needs a secret raises the desktop's unlock prompt
(Debian's gcr-prompter on the story's display) and waits for it; nobody
answers. The program, set up the day before (a remembered Apple ID, a linked
account, a paired phone set up for Wi-Fi), is started by the window's driver
and keeps answering all the same: the loopback API, the LAN server when it
runs, the window's commands. Quit ends it within a few seconds, and its state
files hold what they held.

Every check is made and every one that fails is named in the one failure,
with where the program waits when it does not answer.
"""

import json
import os
import subprocess
import threading
import time

from frame import (APPLE_ID, APPLE_ID_SERVICE, LanPhone, fail, install_tolvo_app,
                   keyring_lookup_waits, lock_keyring, poll, port_open, prompter_or_skip,
                   thread_stacks, unlock_prompt_shown, wait_for)
from webdriver import Driver, driver_or_skip

LAN_PORT = 47822
# "Within a few seconds": the program arms its own 5 s backstop at Quit.
QUIT_SECONDS = 8
# How long the loopback API may take to come up after the program starts
# (a sanitizer build under load), and how long one answer may take.
API_START_SECONDS = 30
ANSWER_SECONDS = 10
WINDOW_SECONDS = 60
PROMPT_SECONDS = 30


def alive(pid):
    """Whether the process runs (a zombie left for its parent has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def state_files(world):
    """What the program's lists hold, by the keys that name an entry."""
    folder = world.data_dir()

    def load(name):
        path = os.path.join(folder, name)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            raw = f.read()
        try:
            return json.loads(raw)
        except ValueError:
            return f"unparsable ({len(raw)} bytes)"

    installs = load("installs.json")
    wireless = load("wireless.json")
    settings = load("settings.json")
    return {
        "installs.json": sorted((r.get("bundleId"), r.get("udid")) for r in installs)
        if isinstance(installs, list) else installs,
        "wireless.json": sorted(d.get("udid") for d in wireless.get("devices", []))
        if isinstance(wireless, dict) else wireless,
        "settings.json rememberedEmail": settings.get("rememberedEmail")
        if isinstance(settings, dict) else settings,
    }


def check_loopback(program, problems):
    """GET /status answers soon after the start, and keeps answering."""
    tries = []

    def answered():
        started = time.monotonic()
        try:
            code, body = program.api("GET", "/status")
        except OSError as e:
            tries.append(f"{type(e).__name__} after {time.monotonic() - started:.1f} s")
            return None
        return (code, body)

    got = poll(API_START_SECONDS, answered, every=0.5)
    if not got:
        problems.append(f"the loopback API: GET /status got no answer within "
                        f"{API_START_SECONDS} s of the start ({len(tries)} tries; last: "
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


def check_lan(udid, secret, problems, notes):
    """When the LAN server runs, it answers the phone's app."""
    if not port_open(LAN_PORT):
        notes.append(f"the LAN server does not run in this scene (nothing listens on {LAN_PORT})")
        return
    started = time.monotonic()
    try:
        status, answer, _ = LanPhone(LAN_PORT, udid, secret).request("GET", "/hello")
    except OSError as e:
        problems.append(f"the LAN server: GET /hello got no answer ({type(e).__name__} after "
                        f"{time.monotonic() - started:.1f} s)")
        return
    notes.append(f"the LAN server answered GET /hello with {status} {answer}")


def check_window(opened, session_box, problems):
    """The window opens, and a command of its answers."""
    opened.join(WINDOW_SECONDS)
    session = session_box.get("session")
    if session is None:
        problems.append("the window: the driver's session did not start within "
                        f"{WINDOW_SECONDS} s ({session_box.get('error', 'still waiting')})")
        return
    started = time.monotonic()
    try:
        # The page may still be loading when the session starts: its bridge
        # is waited for (a few seconds) before the command is sent.
        state = session.script_async(
            "const done = arguments[arguments.length - 1];"
            "const since = Date.now();"
            "(function send() {"
            "  if (!(window.zovazizor && window.zovazizor.invoke)) {"
            "    if (Date.now() - since < 5000) return setTimeout(send, 50);"
            "    return done({ok: false, error: 'the page has no bridge to the program'});"
            "  }"
            "  window.zovazizor.invoke('get_state', {}).then("
            "    s => done({ok: true, signInState: s.signInState}),"
            "    e => done({ok: false, error: String(e && e.message || e)}));"
            "})();",
            seconds=ANSWER_SECONDS + 5)
    except Exception as e:  # the driver's own timeout or error, named below
        problems.append(f"the window: get_state got no answer ({e}, after "
                        f"{time.monotonic() - started:.1f} s)")
        return
    if not state or not state.get("ok"):
        problems.append(f"the window: get_state answered an error: {state}")


def quit_by_action(world, pid, problems):
    """Quit as the tray menu's item does; the process must end soon."""
    started = time.monotonic()
    try:
        subprocess.run(["gdbus", "call", "--session", "--dest", "one.tolvo.zovazizor",
                        "--object-path", "/one/tolvo/zovazizor", "--method",
                        "org.gtk.Actions.Activate", "quit", "[]", "{}"], env=world.env,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=QUIT_SECONDS,
                       check=True)
    except subprocess.TimeoutExpired:
        problems.append(f"Quit: the quit action was not taken within {QUIT_SECONDS} s")
    except subprocess.CalledProcessError as e:
        problems.append(f"Quit: the quit action failed: {e.stderr.decode(errors='replace')}")
    left = QUIT_SECONDS - (time.monotonic() - started)
    if poll(max(left, 0), lambda: not alive(pid), every=0.1):
        return True
    problems.append(f"Quit: the program still runs {QUIT_SECONDS} s after Quit; where it waits:\n"
                    + thread_stacks(pid))
    return False


def run(world):
    driver_or_skip()
    prompter_or_skip()
    p = world.program

    # The day before, with the keyring unlocked: signed in with "remember",
    # linked, the phone paired and its app installed (its launcher secret in
    # the keyring, the LAN server started for it).
    p.start()
    udid, secret, _ = install_tolvo_app(world)
    wait_for(30, lambda: port_open(LAN_PORT), f"the LAN server on port {LAN_PORT}")
    p.quit()
    before = state_files(world)

    # Today: an automatic login, the keyring locked.
    lock_keyring(world)
    problems, notes = [], []
    driver = Driver(world.env, world.logs)
    pid = None
    try:
        session_box = {}

        def open_window():
            try:
                session_box["session"] = driver.new_session(world.args.program, ["--automation"],
                                                            timeout=WINDOW_SECONDS)
            except Exception as e:  # named in the window's problem
                session_box["error"] = f"{type(e).__name__}: {e}"

        opened = threading.Thread(target=open_window, daemon=True)
        opened.start()
        pid = wait_for(30, lambda: driver.started_program(world.args.program),
                       "the driver to start the program")
        # The scene holds only if the program's own calls met the prompt.
        if not poll(PROMPT_SECONDS, unlock_prompt_shown, every=0.5):
            waits, how = keyring_lookup_waits(world, APPLE_ID_SERVICE, APPLE_ID, 5)
            fail(f"no unlock prompt came up within {PROMPT_SECONDS} s of the program's start, "
                 "so this run shows nothing about a keyring that waits; a plain lookup "
                 + ("waits on the prompt now: the program asked the keyring for nothing"
                    if waits else f"does not wait ({how}): the keyring is not locked"))

        check_loopback(p, problems)
        check_lan(udid, secret, problems, notes)
        check_window(opened, session_box, problems)
        if problems and alive(pid):
            problems.append("where the program waits:\n" + thread_stacks(pid))

        # Nobody answered: the keyring is still locked, a plain lookup still
        # waits on the prompt, so every answer above came while it waited.
        waits, how = keyring_lookup_waits(world, APPLE_ID_SERVICE, APPLE_ID, 5)
        if not waits:
            fail(f"a lookup in the locked keyring did not wait on the prompt ({how}): "
                 "the scene is not a keyring that waits")
        if not unlock_prompt_shown():
            fail("the unlock prompt went away with nobody answering it")

        if quit_by_action(world, pid, problems):
            pid = None
    finally:
        driver.close()
        if pid is not None and alive(pid):
            os.kill(pid, 9)
            poll(10, lambda: not alive(pid))

    after = state_files(world)
    for name, held in before.items():
        now = after[name]
        lost = [e for e in held if e not in now] if isinstance(held, list) and \
            isinstance(now, list) else ([] if held == now else [held])
        if lost:
            problems.append(f"the state: {name} held {held!r} before, {now!r} after")
    for note in notes:
        print(note)
    if problems:
        fail("with the keyring waiting on its unlock prompt:\n- " + "\n- ".join(problems))
