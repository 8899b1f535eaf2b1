"""End-to-end story: killed and started again."""

import json
import os

from frame import fail


def read_files(folder, names):
    out = {}
    for n in names:
        path = os.path.join(folder, n)
        if os.path.exists(path):
            with open(path, "rb") as f:
                out[n] = f.read()
    return out


def run(world):
    """SIGKILL while running, then a start again: settings and install records
    whole, nothing reset."""
    p = world.program
    p.start()
    p.quit()
    data = world.data_dir()
    settings = {"autoUpdate": False, "rememberedEmail": "e2e@example.com",
                "startWithComputer": False}
    record = {"bundleId": "com.example.hello", "signedBundleId": "com.example.hello.TEAM123456",
              "appName": "Hello", "udid": "00008101-000000000000001E", "deviceName": "iPhone",
              "installedAt": "2026-12-01T10:00:00Z", "expiresAt": "2026-12-08T10:00:00Z",
              "ipaUrl": "https://api.example/hello.ipa", "ipaPath": "", "absentAt": None}
    with open(os.path.join(data, "settings.json"), "w") as f:
        json.dump(settings, f)
    with open(os.path.join(data, "installs.json"), "w") as f:
        json.dump([record], f)

    p.start()
    p.status()
    before = read_files(data, ["settings.json", "installs.json"])
    p.kill()
    p.start()
    if "starting over" in p.log():
        fail("a start after SIGKILL reset the data")
    after = read_files(data, ["settings.json", "installs.json"])
    for name in ("settings.json", "installs.json"):
        if name not in after:
            fail(f"{name} is gone after SIGKILL")
        json.loads(after[name])  # whole: still parses
        if after[name] != before[name]:
            fail(f"{name} changed across SIGKILL and restart")
    got = json.loads(after["settings.json"])
    for k, v in settings.items():
        if got.get(k) != v:
            fail(f"the setting {k} is {got.get(k)!r}, was {v!r}")
    records = json.loads(after["installs.json"])
    if [r.get("bundleId") for r in records] != ["com.example.hello"]:
        fail(f"the install records changed: {records}")
    p.quit()
