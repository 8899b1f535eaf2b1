"""End-to-end story: the phone-side app's LAN request.

The program installs the phone-side app and stamps a launcher secret into it;
the app, signing with that secret, asks over the LAN interface for an update
of an app made with Tolvo, and the update runs. A replayed, stale, unsigned
or wrongly signed request is refused and changes nothing.
"""

import os
import re

from frame import (FINISHED, LAN_PORT, LanPhone, PHONE_UDID, check_installed, fail,
                   install_tolvo_app, make_build, offer_build, received_app, signed_id,
                   tolvo_records, wait_for, wait_lan_server)

APP_ID = "app-hello"
BUNDLE_ID = "one.tolvo.hello"  # only apps made with Tolvo are updated this way
FROM_OTHERS = "Tolvo Zovazedez only takes requests from the Tolvo app it installed."
NOT_SET_UP = ("This computer did not install Tolvo on this iPhone, so open Tolvo Zovazedez on the "
              "computer that did.")
CLOCKS = ("Your iPhone's clock and this computer's clock disagree, so turn on Set "
          "Automatically for the date and time on both.")


def traces(world):
    """Everything a started update would change: the jobs the LAN interface
    started (each logs its request), the running job, the install records,
    the builds handed out and the apps the phone received."""
    snap = world.program.status()
    with open(os.path.join(world.data_dir(), "installs.json"), "rb") as f:
        installs = f.read()
    records = tolvo_records(world)
    received = received_app(world, signed_id(BUNDLE_ID))
    return {"updates asked": world.program.log().count("update over Wi-Fi requested for"),
            "job": snap["job"], "installs.json": installs, "downloads": records["downloads"],
            "builds": records["builtAppIds"],
            "phone's copy": os.stat(os.path.join(received, "Info.plist")).st_mtime_ns}


def run(world):
    p = world.program
    p.start()
    # What the phone's copy of the app holds, and the server it starts.
    udid, secret, companion = install_tolvo_app(world)
    if udid != PHONE_UDID or not re.fullmatch(r"[0-9a-f]{64}", secret or "") or not companion:
        fail(f"the phone-side app was stamped with {udid!r}, a secret of "
             f"{len(secret or '')} characters and {companion!r}")
    # The server it starts: in this private network nothing else holds the
    # preferred port (the frame keeps it out of the ports the kernel lends to
    # connections).
    wait_lan_server(world)
    phone = LanPhone(LAN_PORT, udid, secret)
    status, hello, headers = phone.request("GET", "/hello")
    if status != 200 or hello.get("zovazizorId") != companion or hello.get("signedIn") is not True \
            or hello.get("app") != "tolvo-companion":
        fail(f"GET /hello answered {status} {hello}")
    if headers.get("cache-control") != "no-store":
        fail(f"GET /hello came with Cache-Control {headers.get('cache-control')!r}")
    if p.status()["zovazizorId"] != companion:
        fail("the companion id stamped into the app is not the program's")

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
    stranger = LanPhone(LAN_PORT, udid, os.urandom(32).hex())
    other_phone = LanPhone(LAN_PORT, "00008030-00000000000000FF", secret)
    def post(sender=phone, **spoil):
        return sender.prepare("POST", "/update", body, **spoil)

    cases = [
        ("the same request again", update, FROM_OTHERS),
        ("a request over five minutes old", post(time_offset=-301), CLOCKS),
        ("a request from a clock running ahead", post(time_offset=400), CLOCKS),
        ("a request without a signature", post(signed=False), FROM_OTHERS),
        ("a request signed with another secret", post(stranger), FROM_OTHERS),
        ("a request from a phone this computer did not set up", post(other_phone), NOT_SET_UP),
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
