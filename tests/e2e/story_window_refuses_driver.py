"""End-to-end story: a start without --automation lets no WebDriver drive
the window, even when the driver itself started the program (WebKit's
inspector then listens for it) and the window is shown.

WebKit leaves a refused session request unanswered, so the driver waits on
it: the story gives it 40 s, where a start with --automation has its
session within a second or two of starting."""

import urllib.error

from frame import fail, wait_for
from story_first_window import quit_program
from webdriver import Driver, WebDriverError, driver_or_skip


def run(world):
    driver_or_skip()
    driver = Driver(world.env, world.logs)
    try:
        try:
            session = driver.new_session(world.args.program, [], timeout=40)
        except WebDriverError as e:
            if e.error != "session not created":
                fail(f"the refusal came as {e}")
        except (TimeoutError, urllib.error.URLError):
            pass  # no session: refused
        else:
            session.delete()
            fail("a normal start let a WebDriver session drive its window")
        # The program itself started normally and is still there to quit.
        wait_for(30, lambda: world.program.status_or_none() is not None,
                 "the driver-started program's API")
        log = driver.log()
        if "the web view was made" not in log or "automation is allowed" in log \
                or "WebDriver session started" in log:
            fail("the driver-started program did not start as a normal start with its window")
        quit_program(world)
    finally:
        driver.close()
