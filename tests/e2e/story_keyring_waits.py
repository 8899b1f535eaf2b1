"""End-to-end story: the keyring waits, and nothing else waits with it.

The scene of the locked-keyring story (a desktop that logs in by itself, so
the login keyring stays locked and Debian's gcr-prompter shows its unlock
prompt to nobody; the program set up the day before with a remembered Apple
ID, a linked account and a phone set up for Wi-Fi; its window driven through
WebKit's driver), held for longer and taken off its path:

- the site's page links the account twice (a retry, a second click): both
  POST /link answer, and GET /status and the window's get_state still do;
- the window is asked again more than a minute after the start, long after
  every background task that reads a secret began to wait on the prompt;
- the person signs out in the window: it answers within a few seconds, and
  the Apple ID is gone from the program's state and settings at once; at the
  next login the keyring is open, and once the program runs again the
  password is gone from the keyring too;
- after an upgrade (an older version's install fingerprint) the start
  resets the data folder without waiting on the keyring: the window and the
  loopback API come up and Quit ends the program; the reset's keyring
  removals are finished once the keyring is open.

Every check is made and every one that fails is named in the one failure.
"""

import json
import os
import threading
import time

from frame import (APPLE_ID, APPLE_ID_SERVICE, TOLVO_ACCOUNT, alive, check_loopback, end_process,
                   fail, install_tolvo_app, issue_link_token, keyring_entries, link_account,
                   lock_keyring, poll, prompt_or_fail, prompter_or_skip, quit_by_action,
                   read_json_file, sign_in_without_window, still_locked_or_fail, thread_stacks,
                   unlock_keyring, unlock_prompt_shown, wait_for)
from webdriver import Driver, driver_or_skip

LAN_SECRET_SERVICE = "one.tolvo.zovazizor.lan"  # the phones' launcher secrets
TOKEN_SERVICE = "one.tolvo.zovazizor.tolvo-account"  # the linked account's token
TOKEN_USER = "device-token"

# How long the loopback API and the window may take to come up (a sanitizer
# build under load), and the unlock prompt to show.
API_START_SECONDS = 30
WINDOW_SECONDS = 60
PROMPT_SECONDS = 30
# One answer of the window's or of the loopback API's that needs no secret.
ANSWER_SECONDS = 15
# A route or command that needs the keyring answers "within a few seconds",
# with a sentence when the keyring has not answered; generous for the load.
KEYRING_ANSWER_SECONDS = 20
# The window is asked again this long after the program's start.
LATE_ASKS = (65, 80)
# Once the keyring is open and the program runs, the removals it owes are
# done within this.
GONE_SECONDS = 60


def ask_window(session, command, problems, when, seconds=ANSWER_SECONDS):
    """The window's answer to a command ({"ok": True, "value": ...}), or
    None with a problem named."""
    if session is None:
        return None  # the window's own problem is named already
    started = time.monotonic()
    try:
        answer = session.invoke(command, seconds=seconds)
    except Exception as e:  # the driver's timeout or error, named here
        problems.append(f"{when}: the window's {command} got no answer within {seconds} s "
                        f"({type(e).__name__} after {time.monotonic() - started:.1f} s)")
        return None
    if not answer or not answer.get("ok"):
        problems.append(f"{when}: the window's {command} answered an error: {answer}")
        return None
    return answer


def ask_status(program, problems, when, seconds=ANSWER_SECONDS):
    """GET /status's answer, or None with a problem named."""
    started = time.monotonic()
    try:
        code, body = program.api("GET", "/status", timeout=seconds)
    except OSError as e:
        problems.append(f"{when}: GET /status got no answer within {seconds} s "
                        f"({type(e).__name__} after {time.monotonic() - started:.1f} s)")
        return None
    if code != 200:
        problems.append(f"{when}: GET /status answered {code}: {body[:200]!r}")
        return None
    return json.loads(body)


def settings(world):
    return read_json_file(world.data_dir(), "settings.json")[1] or {}


def open_window(world, driver):
    """The program started by the driver with its window (see window_session);
    gives its pid, the window's opening and when the program started."""
    opening = driver.open_window(world.args.program, ["--automation"], WINDOW_SECONDS)
    pid = wait_for(30, lambda: driver.started_program(world.args.program),
                   "the driver to start the program")
    started = time.monotonic()
    return pid, opening, started


def window_session(opening, problems, when):
    session = opening.wait()
    if session is None:
        problems.append(f"{when}: the window did not open within {WINDOW_SECONDS} s "
                        f"({opening.error or 'the driver still waits for its page'})")
    return session


def link_twice(world, problems):
    """The page's POST /link sent twice at once, as a retry and a second
    click send it; each answers, with a sentence when it is not kept."""
    token = issue_link_token(world)
    answers = [None, None]

    def send(i):
        started = time.monotonic()
        try:
            answers[i] = world.program.api("POST", "/link",
                                           {"token": token, "account": TOLVO_ACCOUNT},
                                           timeout=KEYRING_ANSWER_SECONDS)
        except OSError as e:
            answers[i] = f"{type(e).__name__} after {time.monotonic() - started:.1f} s"

    sends = [threading.Thread(target=send, args=(i,), daemon=True) for i in range(2)]
    for s in sends:
        s.start()
    for s in sends:
        s.join(KEYRING_ANSWER_SECONDS + 10)
    for i, answer in enumerate(answers):
        if not isinstance(answer, tuple):
            problems.append(f"POST /link #{i + 1} got no answer within {KEYRING_ANSWER_SECONDS} s "
                            f"({answer or 'still waiting'})")
            continue
        code, body = answer
        if code == 204:
            continue
        try:
            sentence = json.loads(body).get("error")
        except (ValueError, AttributeError):
            sentence = None
        if not sentence:
            problems.append(f"POST /link #{i + 1} answered {code} without a sentence: "
                            f"{body[:200]!r}")
        else:
            print(f"POST /link #{i + 1} answered {code}: {sentence}")


def signed_out(world, session, problems):
    """Sign out in the window: it answers within a few seconds, and the Apple
    ID is gone from the program's state and settings at once."""
    when = "the sign-out"
    if not ask_window(session, "sign_out", problems, when, seconds=KEYRING_ANSWER_SECONDS):
        return
    status = ask_status(world.program, problems, when)
    if status and status.get("appleId") is not None:
        problems.append(f"{when}: GET /status still names the Apple ID {status['appleId']!r}")
    answer = ask_window(session, "get_state", problems, when)
    if answer:
        snapshot = answer["value"]
        if snapshot.get("rememberedAppleId") is not None or \
                snapshot.get("signIn", {}).get("state") != "signedOut":
            problems.append(f"{when}: the window's state still has the Apple ID: "
                            f"rememberedAppleId {snapshot.get('rememberedAppleId')!r}, "
                            f"signIn {snapshot.get('signIn')}")
    remembered = settings(world).get("rememberedEmail")
    if remembered is not None:
        problems.append(f"{when}: settings.json still remembers {remembered!r}")


def a_day_with_the_keyring_locked(world, problems):
    """Linked twice, asked past the first minute, signed out: all with the
    unlock prompt waiting. Ends with Quit."""
    p = world.program
    lock_keyring(world)
    driver = Driver(world.env, world.logs)
    pid = None
    try:
        pid, opening, started = open_window(world, driver)
        prompt_or_fail(world, PROMPT_SECONDS)
        api = []
        check_loopback(p, api, API_START_SECONDS)
        problems += [f"the start: {problem}" for problem in api]
        session = window_session(opening, problems, "the start")

        link_twice(world, problems)
        ask_status(p, problems, "after POST /link twice")
        ask_window(session, "get_state", problems, "after POST /link twice")

        for at in LATE_ASKS:
            time.sleep(max(0, started + at - time.monotonic()))
            when = f"{at} s after the start"
            ask_window(session, "get_state", problems, when)
            ask_status(p, problems, when)

        signed_out(world, session, problems)
        if problems and alive(pid):
            problems.append("where the program waits:\n" + thread_stacks(pid))
        still_locked_or_fail(world)
        if quit_by_action(world, pid, quit_problems := [], stacks=not problems):
            pid = None
        problems += [f"the end of the locked day: {problem}" for problem in quit_problems]
    finally:
        driver.close()
        end_process(pid)


def password_gone_once_unlocked(world, problems):
    """The next login opens the keyring; the program, started again, finishes
    the sign-out it could not finish in the keyring."""
    unlock_keyring(world)
    world.program.start()
    if not poll(GONE_SECONDS, lambda: keyring_entries(world, APPLE_ID_SERVICE, APPLE_ID) == 0,
                every=1):
        problems.append(f"the sign-out: the Apple ID's password is still in the keyring "
                        f"{GONE_SECONDS} s after the keyring was unlocked and the program started "
                        "again")
    status = ask_status(world.program, problems, "the start after the sign-out")
    if status and status.get("appleId") is not None:
        problems.append(f"the sign-out was undone: GET /status names {status['appleId']!r} at the "
                        "next start")


def fingerprint(world):
    with open(os.path.join(world.data_dir(), "install.json")) as f:
        return f.read().strip()


def older_fingerprint(world):
    """The install fingerprint of the version before this one, as an upgrade
    finds it in the data folder."""
    path = os.path.join(world.data_dir(), "install.json")
    now = fingerprint(world)
    version, sep, rest = now.partition("|")
    parts = version.split(".")
    if not sep or not all(x.isdigit() for x in parts):
        fail(f"install.json does not start with the program's version: {now[:200]!r}")
    numbers = [int(x) for x in parts]
    for i in reversed(range(len(numbers))):
        if numbers[i] > 0:
            numbers[i] -= 1
            break
    older = ".".join(map(str, numbers)) + "|" + rest
    with open(path, "w") as f:
        f.write(older)
    return older


def pairings(world):
    """The phones wireless.json holds as set up for Wi-Fi, with when."""
    _, wireless = read_json_file(world.data_dir(), "wireless.json")
    return {(d.get("udid"), d.get("setUpAt"), d.get("wifiEnabledAt"))
            for d in (wireless or {}).get("devices", [])
            if d.get("setUpAt") or d.get("wifiEnabledAt")}


def left_in_keyring(world):
    """The reset's entries still in the open keyring, by name."""
    left = {"the Apple ID's password": keyring_entries(world, APPLE_ID_SERVICE, APPLE_ID),
            "the linked account's token": keyring_entries(world, TOKEN_SERVICE, TOKEN_USER),
            "the phones' launcher secrets": keyring_entries(world, LAN_SECRET_SERVICE)}
    return {name: n for name, n in left.items() if n}


def an_upgrade_with_the_keyring_locked(world, problems):
    """Set up again (signed in, linked, the phone's launcher secret kept),
    then started after an upgrade with the keyring locked."""
    p = world.program
    sign_in_without_window(world)
    link_account(world)
    before = left_in_keyring(world)
    if len(before) != 3:
        fail(f"before the upgrade the keyring holds only {before}: the reset would have less to do")
    p.quit()
    paired = pairings(world)
    if not paired:
        fail("before the upgrade wireless.json holds no phone set up for Wi-Fi")
    older = older_fingerprint(world)

    lock_keyring(world)
    driver = Driver(world.env, world.logs)
    pid = None
    when = "the start after an upgrade"
    try:
        pid, opening, _ = open_window(world, driver)
        api = []
        check_loopback(p, api, API_START_SECONDS)
        problems += [f"{when}: {problem}" for problem in api]
        session = window_session(opening, problems, when)
        answer = ask_window(session, "get_state", problems, when)
        if answer and answer["value"].get("rememberedAppleId") is not None:
            problems.append(f"{when}: the window's state still has the Apple ID "
                            f"{answer['value']['rememberedAppleId']!r} after the reset")
        # The reset's file work is done at once, and the new fingerprint kept,
        # so the next start does not start over again.
        kept = settings(world)
        for key in ("rememberedEmail", "tolvoAccount"):
            if kept.get(key) is not None:
                problems.append(f"{when}: settings.json still holds {key} {kept[key]!r}")
        # A phone on the cable may be listed again, but as new: not set up.
        kept_pairings = pairings(world) & paired
        if kept_pairings:
            problems.append(f"{when}: wireless.json still holds the phones' pairings: "
                            f"{sorted(kept_pairings)}")
        if fingerprint(world) == older:
            problems.append(f"{when}: install.json still holds the older version's fingerprint, "
                            "so every start resets again")
        # The removals ask the keyring to open, as a read does.
        if not poll(PROMPT_SECONDS, unlock_prompt_shown, every=0.5):
            problems.append(f"{when}: no unlock prompt came up within {PROMPT_SECONDS} s: the "
                            "reset's removals never asked the keyring to open")
        if problems and alive(pid):
            problems.append("where the program waits:\n" + thread_stacks(pid))
        if quit_by_action(world, pid, quit_problems := [], stacks=False):
            pid = None
        problems += [f"{when}: {problem}" for problem in quit_problems]
    finally:
        driver.close()
        end_process(pid)

    unlock_keyring(world)
    p.start()
    left = poll(GONE_SECONDS, lambda: not left_in_keyring(world), every=1)
    if not left:
        problems.append(f"{when}: {GONE_SECONDS} s after the keyring was unlocked and the program "
                        f"started again, the keyring still holds {left_in_keyring(world)}")
    p.quit()


def run(world):
    driver_or_skip()
    prompter_or_skip()
    p = world.program

    # The day before, with the keyring unlocked: signed in with "remember",
    # linked, the phone's app installed (its launcher secret in the keyring).
    p.start()
    install_tolvo_app(world)
    p.quit()
    if keyring_entries(world, APPLE_ID_SERVICE, APPLE_ID) != 1:
        fail("the day before, the keyring does not hold the Apple ID's password")

    problems = []
    a_day_with_the_keyring_locked(world, problems)
    password_gone_once_unlocked(world, problems)
    an_upgrade_with_the_keyring_locked(world, problems)
    if problems:
        fail("with the keyring waiting on its unlock prompt:\n- " + "\n- ".join(problems))
