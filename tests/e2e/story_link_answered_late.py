"""End-to-end story: the keyring's unlock prompt answered after the page gave up.

A desktop linked to one Tolvo account logs in by itself, so the login keyring
stays locked. The site's page links a second account: the program asks the
keyring, which shows its real unlock prompt (Debian's gcr-prompter on the
story's display), and the page is told after its wait that the link was not
kept. Only then does the person type the keyring's password into the prompt.
The token the page sent must not come into use once the keyring opens: the
keyring still holds the earlier account's token, and GET /status still names
the earlier account. With the keyring open, the same link is kept: the new
token and the new account.

The other keyring stories leave the prompt unanswered for their whole run;
this one answers it, so it has a story of its own.
"""

import json
import shutil
import subprocess
import time

from frame import (TOLVO_ACCOUNT, KEYRING_PASSWORD, UNLOCK_PROMPT, fail, issue_link_token,
                   keyring_on_bus, link_account, lock_keyring, poll, prompt_or_fail,
                   prompter_or_skip, shown_windows, unlock_prompt_shown, Skip)

TOKEN_SERVICE = "one.tolvo.zovazizor.tolvo-account"  # the linked account's token
TOKEN_USER = "device-token"
SECOND_ACCOUNT = "second@example.com"

PROMPT_SECONDS = 30
# The page's own wait is 4 s; the answer may take longer under the sanitizers.
ANSWER_SECONDS = 20
# From the typed password to the keyring answering and the program's calls
# on the entry being done.
OPEN_SECONDS = 30
# Quit does not wait for the keyring's calls (the keyring may never answer):
# one the program sent just before it ended may still be under way in the
# keyring when it has gone, so what the entry holds is looked at until it
# comes to the value looked for.
SETTLE_SECONDS = 60


def typist_or_skip():
    if not shutil.which("xdotool"):
        raise Skip("xdotool is not installed (Debian package xdotool)")


def token_in_keyring(world):
    """(True, what the keyring holds for the program's token, None for
    nothing), or (False, why the lookup gave no answer)."""
    try:
        r = subprocess.run(["secret-tool", "lookup", "service", TOKEN_SERVICE, "user", TOKEN_USER],
                           env=world.env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=10)
    except subprocess.TimeoutExpired:
        return False, "a lookup waited 10 s"
    if r.returncode != 0 and r.stderr.strip():
        return False, f"a lookup failed: {r.stderr.strip()[-200:]}"
    return True, r.stdout.strip() or None


def settles_on(world, value):
    """Whether the token entry holds `value` within SETTLE_SECONDS."""
    return poll(SETTLE_SECONDS, lambda: token_in_keyring(world) == (True, value), every=0.2)


def held(world, first, second):
    """The token entry's value as a problem names it."""
    answered, value = token_in_keyring(world)
    if not answered:
        return value
    return ("the earlier account's token" if value == first else
            "the token the page was told was not kept" if value == second else
            "no token" if value is None else "another token")


def post_link(world, token, account):
    """POST /link's code and sentence (None on 204)."""
    started = time.monotonic()
    try:
        code, body = world.program.api("POST", "/link", {"token": token, "account": account},
                                       timeout=ANSWER_SECONDS)
    except OSError as e:
        fail(f"POST /link got no answer within {ANSWER_SECONDS} s "
             f"({type(e).__name__} after {time.monotonic() - started:.1f} s)")
    if code == 204:
        return code, None
    try:
        return code, json.loads(body).get("error")
    except (ValueError, AttributeError):
        return code, body[:200]


def type_password(world):
    """The person answers the unlock prompt: the password typed into its
    window, then Return."""
    shown = shown_windows(UNLOCK_PROMPT)
    if not shown:
        fail("the unlock prompt is not shown when the person comes to answer it")

    def xdotool(*args):
        r = subprocess.run(["xdotool", *args], env=world.env, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=20)
        if r.returncode != 0:
            fail(f"xdotool {args[0]} failed: {r.stderr.strip()[-300:]}")

    # No window manager runs on the story's display: the prompt gets the
    # keyboard's focus directly.
    xdotool("windowfocus", "--sync", shown[0])
    xdotool("type", "--delay", "20", KEYRING_PASSWORD.decode())
    xdotool("key", "Return")


def run(world):
    prompter_or_skip()
    typist_or_skip()
    p = world.program

    # The day before, with the keyring open: linked to the first account.
    p.start()
    first = link_account(world)
    p.quit()
    if not settles_on(world, first):
        fail(f"the day before, the keyring does not hold the linked account's token "
             f"{SETTLE_SECONDS} s after quit")

    # Today: an automatic login, the keyring locked; the page links a second
    # account and gives up waiting on the keyring.
    lock_keyring(world)
    p.start()
    second = issue_link_token(world)
    code, sentence = post_link(world, second, SECOND_ACCOUNT)
    prompt_or_fail(world, PROMPT_SECONDS)
    if code != 500 or not sentence or "would not keep" not in sentence:
        fail(f"with the keyring waiting on its prompt, POST /link answered {code} "
             f"({sentence!r}), not 500 with the sentence that the link was not kept")

    # The person answers the prompt after the page's wait.
    type_password(world)
    if not poll(OPEN_SECONDS, lambda: not unlock_prompt_shown(), every=0.2):
        fail(f"the unlock prompt was still shown {OPEN_SECONDS} s after the password was typed")
    if not keyring_on_bus():
        fail("the keyring daemon left the bus when its prompt was answered")
    if not poll(OPEN_SECONDS, lambda: token_in_keyring(world)[0], every=0.2):
        fail(f"the keyring gave no answer {OPEN_SECONDS} s after its prompt was answered "
             f"({token_in_keyring(world)[1]})")
    problems = []
    status = p.status()
    if status.get("tolvoAccount") != TOLVO_ACCOUNT:
        problems.append(f"once the keyring opened, GET /status names "
                        f"{status.get('tolvoAccount')!r}, not the earlier account "
                        f"{TOLVO_ACCOUNT!r}")
    # The program's calls that waited on the prompt were answered by the same
    # unlock, and the take-back of the page's token follows them: once that
    # has reached the keyring, nothing of the program's changes the entry.
    p.quit()
    if not settles_on(world, first):
        problems.append(f"once the keyring opened and the program ended, the entry holds "
                        f"{held(world, first, second)} {SETTLE_SECONDS} s later, not the "
                        f"earlier account's token")

    # The next start, the keyring open: the earlier link is still the one in
    # use, and the same link as before is now kept.
    p.start()
    status = p.status()
    if status.get("tolvoAccount") != TOLVO_ACCOUNT:
        problems.append(f"at the next start GET /status names {status.get('tolvoAccount')!r}, "
                        f"not the earlier account {TOLVO_ACCOUNT!r}")
    # With the keyring open, the same link is kept.
    code, sentence = post_link(world, second, SECOND_ACCOUNT)
    if code != 204:
        problems.append(f"with the keyring open, POST /link answered {code} ({sentence!r})")
    else:
        if token_in_keyring(world) != (True, second):
            problems.append(f"a link answered as kept left the entry holding "
                            f"{held(world, first, second)}, not its token")
        status = p.status()
        if status.get("tolvoAccount") != SECOND_ACCOUNT:
            problems.append(f"a link answered as kept left GET /status naming "
                            f"{status.get('tolvoAccount')!r}, not {SECOND_ACCOUNT!r}")
    p.quit()
    if problems:
        fail("a link answered late by the keyring:\n- " + "\n- ".join(problems))
