"""End-to-end story: the first anisette server is down."""

from frame import (BUILD_ID, check_installed, fail, link_account, log_lines, make_build,
                   offer_build, read_json_file, sign_in_without_window, start_install,
                   wait_install, wait_for)


def configure(world):
    # Of the three built-in servers only the second answers; the first and
    # the third refuse connections.
    world.anisette_served = 1


def run(world):
    """The sign-in walks past the server that is down to the next one, which
    serves; that one is remembered and tried first from then on."""
    down, served, third = [u.rstrip("/") for u in world.args.anisette]
    moved_on = f"anisette server {down} did not get Zovazedez signed in; trying the next one"
    signed_in = f"signed in to Apple with anisette server {served}"
    p = world.program
    p.start()
    sign_in_without_window(world)
    link_account(world)
    url = offer_build(world, make_build(world))
    wait_install(world, start_install(world, url))
    check_installed(world, BUILD_ID, url)
    if len(log_lines(p, moved_on)) != 1 or len(log_lines(p, signed_in)) != 1 or \
            log_lines(p, third):
        fail(f"the sign-in did not move from {down} to {served} once:\n" +
             "\n".join(log_lines(p, "anisette server")))
    _, settings = read_json_file(world.data_dir(), "settings.json")
    if settings.get("anisetteLastGood") != served:
        fail(f"anisetteLastGood is {settings.get('anisetteLastGood')!r}, want {served!r}")

    # Started again, the program signs in by itself with the remembered
    # password, going to the server that served first.
    p.quit()
    p.start()
    wait_for(90, lambda: p.status()["signInState"] in ("signedIn", "failed"),
             "the sign-in at start")
    if p.status()["signInState"] != "signedIn":
        fail(f"the sign-in at start failed: {p.status()['signInState']}")
    if log_lines(p, "anisette server " + down) or len(log_lines(p, signed_in)) != 1:
        fail("the sign-in at start did not go to the remembered server first:\n" +
             "\n".join(log_lines(p, "anisette server")))
    wait_install(world, start_install(world, url))
    p.quit()
