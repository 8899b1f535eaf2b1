"""End-to-end story: the phone-side app's LAN request.

The program installs the phone-side app and stamps a launcher secret into it;
the app, signing with that secret, asks over the LAN interface for an update
of an app made with Tolvo, and the update runs. A replayed, stale, unsigned
or wrongly signed request is refused and changes nothing.
"""

import os
import re

from frame import (FINISHED, PHONE_UDID, TOLVO_APP_ID, LanPhone, check_installed, fail,
                   link_account, make_build, offer_build, received_app, sign_in_without_window,
                   signed_id, stamped_values, start_install, tolvo_records, wait_for,
                   wait_install)

APP_ID = "app-hello"
BUNDLE_ID = "one.tolvo.hello"  # only apps made with Tolvo are updated this way
FROM_OTHERS = "Tolvo Zovazedez only takes requests from the Tolvo app it installed."
CLOCKS = ("Your iPhone's clock and this computer's clock disagree, so turn on Set "
          "Automatically for the date and time on both.")


def traces(world):
    """Everything a started update would change."""
    snap = world.program.status()
    with open(os.path.join(world.data_dir(), "installs.json"), "rb") as f:
        installs = f.read()
    records = tolvo_records(world)
    return {"jobs": sorted(j["id"] for j in snap["jobs"]), "job": snap["job"],
            "installs.json": installs, "downloads": records["downloads"],
            "builds": records["builtAppIds"]}


def run(world):
    p = world.program
    p.start()
    sign_in_without_window(world)
    link_account(world)
    tolvo_url = offer_build(world, make_build(world, TOLVO_APP_ID, "Tolvo", "1"))
    wait_install(world, start_install(world, tolvo_url, app_name="Tolvo"))
    check_installed(world, TOLVO_APP_ID, tolvo_url)

    # What the phone's copy of the app holds, and the server it starts.
    udid, secret, companion = stamped_values(received_app(world, signed_id(TOLVO_APP_ID)))
    if udid != PHONE_UDID or not re.fullmatch(r"[0-9a-f]{64}", secret or "") or not companion:
        fail(f"the phone-side app was stamped with {udid!r}, a secret of "
             f"{len(secret or '')} characters and {companion!r}")
    lan = wait_for(30, lambda: (lambda s: s["lan"] if s["lan"]["port"] else None)(p.status()),
                   "the LAN server's port in the snapshot")
    if lan["error"] is not None or lan["launcherPaired"] is not True:
        fail(f"the snapshot's LAN record after the install: {lan}")
    phone = LanPhone(lan["port"], udid, secret)

    status, hello, headers = phone.request("GET", "/hello")
    if status != 200 or hello.get("zovazizorId") != companion or hello.get("signedIn") is not True \
            or hello.get("app") != "tolvo-companion":
        fail(f"GET /hello answered {status} {hello}")
    if headers.get("cache-control") != "no-store":
        fail(f"GET /hello came with Cache-Control {headers.get('cache-control')!r}")

    # The app asks for an update of an app of the person's.
    url = offer_build(world, make_build(world, BUNDLE_ID, "Hello", "3"))
    body = {"appId": APP_ID, "bundleId": BUNDLE_ID, "ipaUrl": url, "appName": "Hello"}
    update = phone.prepare("POST", "/update", body)
    status, answer, _ = phone.send(update)
    if status != 202 or set(answer or {}) != {"appId", "id", "state"} \
            or answer["appId"] != APP_ID or answer["state"] != "downloading":
        fail(f"POST /update answered {status} {answer}")
    job_path = f"/update/{answer['id']}"

    def ended():
        code, job, _ = phone.request("GET", job_path)
        if code != 200:
            fail(f"GET {job_path} answered {code} {job}")
        return job if job.get("state") in FINISHED else None

    job = wait_for(180, ended, "the update asked over the LAN to end")
    if job["state"] != "done":
        fail(f"the update over the LAN ended {job}")
    check_installed(world, BUNDLE_ID, url)
    if job.get("deviceUdid") != PHONE_UDID:
        fail(f"the update ran for {job.get('deviceUdid')!r}, not the asking phone")

    # Refused, each of them, and nothing moves.
    before = traces(world)
    stranger = LanPhone(lan["port"], udid, os.urandom(32).hex())
    cases = [
        ("the same request again", update, FROM_OTHERS),
        ("a request over five minutes old", phone.prepare("POST", "/update", body,
                                                              time_offset=-301), CLOCKS),
        ("a request from a clock running ahead", phone.prepare("POST", "/update", body,
                                                               time_offset=400), CLOCKS),
        ("a request without a signature", phone.prepare("POST", "/update", body, signed=False),
         FROM_OTHERS),
        ("a request signed with another secret", stranger.prepare("POST", "/update", body),
         FROM_OTHERS),
    ]
    for what, request, sentence in cases:
        status, answer, _ = phone.send(request)
        if status != 401 or answer != {"error": sentence}:
            fail(f"{what} got {status} {answer}, want 401 with {sentence!r}")
    after = traces(world)
    for key in before:
        if after[key] != before[key]:
            fail(f"a refused request changed {key}: {before[key]!r} then {after[key]!r}")
    # The genuine app is still served once the refused ones are through.
    status, again, _ = phone.request("GET", job_path)
    if status != 200 or again.get("state") != "done":
        fail(f"GET {job_path} after the refusals answered {status} {again}")
