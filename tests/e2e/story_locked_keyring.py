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
import time

from frame import (alive, check_loopback, end_process, fail, install_tolvo_app, LAN_PORT, LanPhone,
                   lock_keyring, port_open, prompt_or_fail, prompter_or_skip, quit_by_action,
                   still_locked_or_fail, thread_stacks, wait_for, wait_lan_server)
from webdriver import Driver, driver_or_skip

# How long the loopback API may take to come up after the program starts
# (a sanitizer build under load), and how long one answer may take.
API_START_SECONDS = 30
ANSWER_SECONDS = 10
WINDOW_SECONDS = 60
PROMPT_SECONDS = 30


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


def check_window(opening, problems):
    """The window opens, and a command of its answers."""
    session = opening.wait()
    if session is None:
        problems.append("the window: the driver's session did not start within "
                        f"{WINDOW_SECONDS} s ({opening.error or 'still waiting'})")
        return
    started = time.monotonic()
    try:
        state = session.invoke("get_state", seconds=ANSWER_SECONDS)
    except Exception as e:  # the driver's own timeout or error, named below
        problems.append(f"the window: get_state got no answer ({e}, after "
                        f"{time.monotonic() - started:.1f} s)")
        return
    if not state or not state.get("ok"):
        problems.append(f"the window: get_state answered an error: {state}")


def run(world):
    driver_or_skip()
    prompter_or_skip()
    p = world.program

    # The day before, with the keyring unlocked: signed in with "remember",
    # linked, the phone paired and its app installed (its launcher secret in
    # the keyring, the LAN server started for it).
    p.start()
    udid, secret, _ = install_tolvo_app(world)
    wait_lan_server(world)
    p.quit()
    before = state_files(world)

    # Today: an automatic login, the keyring locked.
    lock_keyring(world)
    problems, notes = [], []
    driver = Driver(world.env, world.logs)
    pid = None
    try:
        opening = driver.open_window(world.args.program, ["--automation"], WINDOW_SECONDS)
        pid = wait_for(30, lambda: driver.started_program(world.args.program),
                       "the driver to start the program")
        prompt_or_fail(world, PROMPT_SECONDS)

        check_loopback(p, problems, API_START_SECONDS)
        check_lan(udid, secret, problems, notes)
        check_window(opening, problems)
        if problems and alive(pid):
            problems.append("where the program waits:\n" + thread_stacks(pid))

        still_locked_or_fail(world)

        if quit_by_action(world, pid, problems):
            pid = None
    finally:
        driver.close()
        end_process(pid)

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
