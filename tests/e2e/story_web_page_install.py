"""End-to-end story: the Tolvo site's page installs an app, in Chromium."""

import base64
import hashlib
import json
import os
import shutil
import socket
import ssl
import subprocess

from frame import (API_PORT, BUILD_ID, PHONE_UDID, TOLVO_ACCOUNT, Skip, ask, check_installed,
                   fail, install_status, make_build, offer_build, page_log, serve_site,
                   sign_in_without_window, tolvo_records, wait_for)

# What the site's install page does once the person pressed Install: link
# this computer's program to the signed-in account, ask for the install,
# follow it to its end. Each step is posted back to the site for the story.
PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Install</title><link rel="icon" href="data:,"></head>
<body><p id="state">starting</p>
<script id="config" type="application/json">%(config)s</script>
<script>
const config = JSON.parse(document.getElementById("config").textContent);
const api = "http://127.0.0.1:%(port)d";
const say = (step, what) => fetch("/page-log", {method: "POST",
  body: JSON.stringify(Object.assign({step}, what))});
const sleep = ms => new Promise(done => setTimeout(done, ms));
const post = (path, body) => fetch(api + path, {method: "POST",
  headers: {"Content-Type": "application/json"}, body: JSON.stringify(body)});
async function install() {
  const linked = await post("/link", {token: config.token, account: config.account});
  await say("link", {status: linked.status});
  const asked = await post("/install", {ipaUrl: config.ipaUrl, appName: config.appName,
                                        appId: config.appId});
  const started = await asked.json();
  await say("install", {status: asked.status, answer: started});
  for (let i = 0; i < 600; i++) {
    await sleep(300);
    const polled = await fetch(api + "/install/" + encodeURIComponent(started.id));
    const job = await polled.json();
    document.getElementById("state").textContent = job.state;
    if (job.state === "done" || job.state === "failed") {
      await say("finished", {status: polled.status, job, progressType: typeof job.progress});
      return;
    }
  }
  await say("gave up", {});
}
install().catch(e => say("error", {message: String(e)}));
</script></body></html>
"""


def spki_hash(der_certificate):
    """base64 of the SHA-256 of a certificate's public key, as Chromium names keys."""
    key = subprocess.run(["openssl", "x509", "-inform", "DER", "-pubkey", "-noout"],
                         input=der_certificate, capture_output=True, check=True).stdout
    der_key = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=key,
                             capture_output=True, check=True).stdout
    return base64.b64encode(hashlib.sha256(der_key).digest()).decode()


def site_keys(world):
    """The keys of the site's certificate and of the test root it chains to
    (verified here by OpenSSL against the system folder the frame mounted)."""
    host = world.args.site_host
    with socket.create_connection((host, 443), timeout=10) as raw:
        with ssl.create_default_context().wrap_socket(raw, server_hostname=host) as tls:
            leaf = tls.getpeercert(binary_form=True)
    with open(world.peers["tolvo"].values["root"], "rb") as f:
        root = ssl.PEM_cert_to_DER_cert(f.read().decode())
    return [spki_hash(leaf), spki_hash(root)]


def grant_local_network_access(world):
    """The person's yes to Chromium's question whether the site may reach
    this computer's own services, given as the managed policy an
    administrator would set, in a private copy of Chromium's settings folder
    (mounted over it inside the namespace only). Gives whether it could."""
    settings = "/etc/chromium"
    if not os.path.isdir(settings):
        return False
    private = os.path.join(world.work, "etc-chromium")
    shutil.copytree(settings, private, symlinks=True)
    managed = os.path.join(private, "policies", "managed")
    os.makedirs(managed, exist_ok=True)
    with open(os.path.join(managed, "e2e-local-network.json"), "w") as f:
        json.dump({"LocalNetworkAccessAllowedForUrls": [f"https://{world.args.site_host}"]}, f)
    subprocess.run(["mount", "--bind", private, settings], check=True)
    return True


def run(world):
    """The page at https://<site>/ links the account, asks for the install
    and polls it to done, through the loopback API as Chromium sends it
    (CORS preflights included). Then every trace of the install is checked."""
    chromium = shutil.which("chromium")
    if not chromium:
        raise Skip("chromium is not installed (Debian package chromium)")
    p = world.program
    p.start()
    sign_in_without_window(world)
    token = os.urandom(32).hex()
    ask(world.peers["tolvo"], "token " + token, "ok")
    ipa_url = offer_build(world, make_build(world))
    config = {"token": token, "account": TOLVO_ACCOUNT, "ipaUrl": ipa_url, "appName": "Hello",
              "appId": "app-hello"}
    page = serve_site(world, "/zovazedez/install",
                      PAGE % {"config": json.dumps(config).replace("<", "\\u003c"),
                              "port": API_PORT})

    # On the real network the site is public and the loopback API is this
    # computer's: Chromium asks the person before the page may reach it.
    public_site = []
    if grant_local_network_access(world):
        public_site = ["--ip-address-space-overrides=127.0.0.8:443=public"]
    profile = os.path.join(world.work, "chromium")
    log = open(os.path.join(world.logs, "chromium.log"), "wb")
    browser = subprocess.Popen(
        [chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--no-default-browser-check", "--disable-background-networking",
         "--disable-component-update", "--user-data-dir=" + profile,
         # The test root stands in for a public one.
         "--ignore-certificate-errors-spki-list=" + ",".join(site_keys(world)),
         *public_site,
         "--enable-logging=stderr", page],
        env=world.env, stdin=subprocess.PIPE, stdout=log, stderr=log)
    try:
        def finished():
            steps = page_log(world)
            ended = [s for s in steps if s.get("step") in ("finished", "error", "gave up")]
            return (steps, ended[0]) if ended else None

        steps, end = wait_for(240, finished, "the page to see the install end")
    finally:
        browser.terminate()
        try:
            browser.wait(20)
        except subprocess.TimeoutExpired:
            browser.kill()
            browser.wait(5)
        log.close()

    by_step = {s["step"]: s for s in steps}
    if end["step"] != "finished":
        fail(f"the page did not see the install through: {steps}")
    if by_step["link"]["status"] != 204 or by_step["install"]["status"] != 202:
        fail(f"the page's link or install was refused: {steps}")
    job = end["job"]
    install_id = by_step["install"]["answer"]["id"]
    if job.get("id") != install_id or job.get("state") != "done":
        fail(f"the page followed {job.get('id')} to {job.get('state')}: {job}")
    # The page reads the job as JSON: progress is a number it can show.
    if end["progressType"] != "number" or job.get("progress") != 1.0:
        fail(f"the page read the progress as {end['progressType']} {job.get('progress')!r}")
    if job.get("deviceUdid") != PHONE_UDID or job.get("appId") != "app-hello":
        fail(f"the page's job reads {job}")
    if install_status(world, install_id) != job:
        fail("the program's record of the job differs from what the page saw")
    if p.status()["tolvoAccount"] != TOLVO_ACCOUNT:
        fail("the page's link did not reach the program's settings")
    check_installed(world, BUILD_ID, ipa_url)
    # The page follows the install itself: the web service is told nothing
    # (only the installs the program starts on its own are reported).
    records = tolvo_records(world)
    if records["installReports"] or records["failedRequests"]:
        fail(f"the web service was told of the page's install: {records}")
    p.quit()
