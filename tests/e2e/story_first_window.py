"""End-to-end story: the first start, clicked through the real window.

WebKitWebDriver starts the program with --automation. The window welcomes;
the Tolvo account is linked through the person's browser; the Apple ID signs
in with a two-factor code that comes to a trusted device and is typed into
the window; the phone plugged in asks Trust, which the person accepts on the
simulated phone; Developer Mode is off, then on; the window reaches "all
set" and the snapshot shows the phone trusted.
"""

import json
import urllib.parse

from frame import fail, tell_peer, tolvo_records, wait_for
from webdriver import Driver, driver_or_skip, install_browser, read_lines

EMAIL = "e2e@example.com"  # the frame's account at the simulated Apple, codes by device
PASSWORD = "e2e-password"


def code_sent(apple, after):
    """The first two-factor code fake-apple sent after line `after`."""
    for line in apple.lines[after:]:
        if line.startswith("code "):
            return line.split(" ", 1)[1]
    return None


def configure(world):
    # Plugged in untrusted, the Trust question up; Developer Mode off.
    world.peer_args["phone"] += ["--trust", "ask", "--devmode", "off"]


def run(world):
    driver_or_skip()
    p = world.program
    phone = world.peers["phone"]
    opened = install_browser(world.env, world.work)
    apple = world.peers["apple"]
    driver = Driver(world.env, world.logs)
    try:
        s = driver.new_session(world.args.program, ["--automation"])
        if s.capabilities.get("browserName") != "Tolvo Zovazedez":
            fail(f"the session names another program: {s.capabilities}")

        # Welcome, then the link with the Tolvo account through the browser.
        s.wait_screen("welcome")
        s.wait_find("#get-started").click()
        s.wait_screen("connect")
        s.wait_find("#connect-continue").click()
        urls = wait_for(30, lambda: read_lines(opened), "the link page in the person's browser")
        page = urllib.parse.urlsplit(urls[0])
        if (page.scheme, page.hostname, page.path) != ("https", world.args.site_host, "/zovazizor") \
                or not urllib.parse.parse_qs(page.query).get("connect"):
            fail(f"the browser was sent to {urls[0]}")

        # The Apple ID; its code comes to a trusted device and is typed in.
        s.wait_screen("signin", 60)
        s.wait_find("#email").type(EMAIL)
        s.wait_find("#password").type(PASSWORD)
        codes_before = len(apple.lines)
        s.wait_find("#signin-form button[type=submit]").click()
        s.wait_screen("code", 60)
        code = wait_for(30, lambda: code_sent(apple, codes_before), "fake-apple's code")
        # The field itself is see-through over the six boxes the person sees.
        s.wait_find("#code-boxes")
        s.wait_find("#code", displayed=False).type(code)

        # Signed in; the phone on the cable asks Trust.
        s.wait_screen("trust", 60)
        snap = p.status()
        if (snap["signInState"], snap["appleId"]) != ("signedIn", EMAIL):
            fail(f"after the code GET /status shows {snap['signInState']} as {snap['appleId']}")
        if not snap["tolvoAccount"]:
            fail("GET /status shows no linked Tolvo account")
        if [d.get("trusted") for d in snap["devices"]] != [False]:
            fail(f"before Trust the snapshot's phones are {snap['devices']}")
        tell_peer(phone, "trust")

        s.wait_screen("devmode", 60)
        tell_peer(phone, "devmode on")
        s.wait_screen("allset", 60)
        title = s.script("return document.getElementById('allset-title').textContent;")
        if "all set" not in title:
            fail(f"the all-set screen says {title!r}")

        snap = p.status()
        devices = snap["devices"]
        if len(devices) != 1 or devices[0].get("trusted") is not True \
                or devices[0].get("developerModeEnabled") is not True:
            fail("the snapshot's phone after set-up: " + json.dumps(devices))
        # The web service saw one link code asked for and claimed until it
        # was confirmed, nothing refused.
        records = tolvo_records(world)
        counts = records["counts"]
        if counts["connect"] != 1 or counts["claim"] < 2 or records["failedRequests"] \
                or records["problems"]:
            fail("the web service's records of the link: " + json.dumps(
                {k: records[k] for k in ("counts", "failedRequests", "problems")}))
        quit_program(world)
    finally:
        driver.close()
    if "answered trust" not in phone.stderr():
        fail("the simulated phone never got the person's Trust")


def quit_program(world):
    """Quit through the program's own action; the driver only started it."""
    import subprocess

    subprocess.run(["gdbus", "call", "--session", "--dest", "one.tolvo.zovazizor",
                    "--object-path", "/one/tolvo/zovazizor", "--method",
                    "org.gtk.Actions.Activate", "quit", "[]", "{}"],
                   stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, timeout=30, check=True)
    wait_for(30, lambda: world.program.status_or_none() is None, "the program to end on Quit")
