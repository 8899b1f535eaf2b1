"""End-to-end story: Apple's server failing while the program signs in."""

from frame import (BUILD_ID, check_installed, fail, link_account, log_lines, make_build,
                   offer_build, peer_said, sign_in_without_window, start_install, wait_install)

UNAVAILABLE = ("Apple's sign-in service is not letting Zovazedez in right now, so try again in "
               "a few minutes.")
# What the program logs for each failed developer-session request.
FAILED_TOKEN = "Failed to get xcode token from Apple account"


def configure(world):
    # Five app-token requests answered 503: three sink the first install's
    # sign-in, the next two meet the second one before Apple answers.
    world.peer_args["apple"] += ["--app-token-failures", "5"]


def run(world):
    """Three 503s in a row fail the sign-in with Apple's sentence (and try no
    other anisette server: the password was accepted); two 503s and then an
    answer sign in, and the install goes on."""
    p = world.program
    p.start()
    sign_in_without_window(world)
    link_account(world)
    url = offer_build(world, make_build(world))

    job = wait_install(world, start_install(world, url), want="failed")
    if (job["message"], job["code"]) != (UNAVAILABLE, "appleDown"):
        fail(f"three 503s ended the install with {job['message']!r} ({job['code']})")
    # Logged before each of the two waits, and once more when it gave up.
    if len(log_lines(p, FAILED_TOKEN)) != 3:
        fail("the failed token requests were not logged three times:\n" +
             "\n".join(log_lines(p, FAILED_TOKEN)))
    if log_lines(p, "trying the next one"):
        fail("a failure after the login moved on to another anisette server")
    if p.status()["signInState"] != "failed":
        fail(f"the sign-in state after three 503s: {p.status()['signInState']}")

    wait_install(world, start_install(world, url))
    check_installed(world, BUILD_ID, url)
    if len(log_lines(p, FAILED_TOKEN)) != 5:
        fail("two more failed token requests were not logged before the answer")
    if p.status()["signInState"] != "signedIn":
        fail(f"not signed in after Apple answered: {p.status()['signInState']}")
    p.quit()
    # Three requests, then two failed ones and the one answered: no more.
    apple = world.peers["apple"]
    apple.stop()
    if not peer_said(apple, "app-token requests 6"):
        fail("fake-apple counted other than six app-token requests: " +
             "; ".join(peer_said(apple, "app-token requests")))
