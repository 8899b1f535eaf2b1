// Stories of the window in headless Chromium, and a screenshot of every
// screen and variant for review.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const { Window, baseSnapshot, phone, writeIndex, SHOTS } = require("./harness.js");

const DIR = path.join(SHOTS, "screens");
const shots = [];
const NOW = Date.parse("2027-01-15T08:00:00Z");

function snap(patch) {
  return Object.assign(baseSnapshot(), patch || {});
}
const unlinked = (patch) => snap(Object.assign({ tolvo: Object.assign(baseSnapshot().tolvo, { account: null }) }, patch));

// Every story ends clean: no console error, no policy violation.
async function finish(w) {
  assert.deepEqual(w.errors, []);
  assert.deepEqual(await w.violations(), []);
  await w.close();
}

test("Get started leads from the welcome to the connect screen for good", async () => {
  const w = await Window.open({ snapshot: unlinked() });
  await w.tick();
  assert.equal(await w.shownScreen(), "welcome");
  await w.shot(DIR, "welcome", shots);
  await w.page.click("#get-started");
  assert.equal(await w.shownScreen(), "connect");
  await w.tick();
  assert.equal(await w.shownScreen(), "connect");
  await w.shot(DIR, "connect-idle", shots);
  await w.page.click("#connect-continue");
  await w.tick(10);
  assert.equal((await w.calls("connect_tolvo")).length, 1);
  await w.setSnapshot(unlinked({ connect: { code: "ABCD-EFGH", message: null, state: "waiting" } }));
  await w.tick();
  assert.equal(await w.page.isVisible("#connect-cancel"), true);
  assert.equal(await w.page.isVisible("#connect-continue"), false);
  await w.shot(DIR, "connect-waiting", shots);
  await w.page.click("#connect-cancel");
  await w.tick(10);
  assert.equal((await w.calls("cancel_connect")).length, 1);
  await w.setSnapshot(unlinked({ connect: { code: null, message: "That took too long, so press Connect again.", state: "failed" } }));
  await w.tick();
  assert.equal(await w.text("#connect-lead"), "That took too long, so press Connect again.");
  await w.shot(DIR, "connect-failed", shots);
  await finish(w);
});

// The program lets the web view go while the window is hidden and opens the
// next one at the address the page was at: "Get started" stays pressed.
test("Get started stays pressed when the page is opened again at its address", async () => {
  const w = await Window.open({ snapshot: unlinked() });
  await w.tick();
  assert.equal(await w.shownScreen(), "welcome");
  await w.page.click("#get-started");
  assert.equal(await w.shownScreen(), "connect");
  await w.page.reload();
  await w.tick();
  assert.equal(await w.shownScreen(), "connect");
  // A new window (the program started again) opens at the start page.
  await w.page.goto(w.page.url().replace(/#.*$/, ""));
  await w.tick();
  assert.equal(await w.shownScreen(), "welcome");
  await finish(w);
});

test("a refused command shows its sentence in the toast for its time", async () => {
  const w = await Window.open({ snapshot: unlinked() });
  await w.tick();
  await w.page.click("#get-started");
  const sentence = "Zovazedez couldn't reach Tolvo, so check the internet and try again.";
  await w.refuse("connect_tolvo", sentence);
  await w.page.click("#connect-continue");
  await w.tick(10);
  assert.equal(await w.text("#toast"), sentence);
  await w.shot(DIR, "toast", shots);
  await w.tick(6000);
  assert.equal(await w.page.isVisible("#toast"), false);
  await finish(w);
});

test("signing in sends remember true and empties the password at once", async () => {
  const w = await Window.open({ snapshot: snap({ signIn: { codeSentBySms: false, email: null, message: null, phoneNumbers: [], state: "signedOut" } }) });
  await w.tick();
  assert.equal(await w.shownScreen(), "signin");
  await w.shot(DIR, "signin", shots);
  await w.page.fill("#email", "anna@example.com");
  await w.page.fill("#password", "secret pass");
  await w.page.click("#signin-form button[type=submit]");
  assert.equal(await w.page.inputValue("#password"), "");
  await w.tick(10);
  assert.deepEqual((await w.calls("sign_in")).map((c) => c.args), [
    { email: "anna@example.com", password: "secret pass", remember: true },
  ]);
  await w.setSnapshot(snap({ signIn: { codeSentBySms: false, email: "anna@example.com", message: "That Apple ID email or password is not right, so check both and try again.", phoneNumbers: [], state: "failed" } }));
  await w.tick();
  assert.equal(await w.text("#signin-error"), "That Apple ID email or password is not right, so check both and try again.");
  await w.shot(DIR, "signin-failed", shots);
  await w.setSnapshot(snap({ signIn: { codeSentBySms: false, email: "anna@example.com", message: "Couldn't reach Apple, trying again", phoneNumbers: [], state: "signingIn" } }));
  await w.tick();
  assert.equal(await w.shownScreen(), "signing");
  assert.equal(await w.text("#signing-lead"), "Couldn't reach Apple, trying again…");
  await w.shot(DIR, "signing-retrying", shots);
  await w.page.click("#signing-retry");
  await w.tick(10);
  assert.equal((await w.calls("stop_retrying_sign_in")).length, 1);
  await finish(w);
});

test("a pasted code fills the boxes and is sent once by itself", async () => {
  const needsCode = (patch) =>
    snap({ signIn: Object.assign({ codeSentBySms: false, email: "anna@example.com", message: null, phoneNumbers: [{ id: 1, number: "+1 (•••) •••-••42" }, { id: 2, number: "+44 •••• ••••07" }], state: "needsCode" }, patch) });
  const w = await Window.open({ snapshot: needsCode() });
  await w.tick();
  assert.equal(await w.shownScreen(), "code");
  await w.shot(DIR, "code-devices", shots);
  await w.page.focus("#code");
  await w.page.evaluate(() => {
    const c = document.getElementById("code");
    c.value = "123 456";
    c.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await w.tick(10);
  assert.deepEqual((await w.calls("submit_code")).map((c) => c.args), [{ code: "123456" }]);
  // The same six again do not go by themselves; typed anew they do.
  await w.page.evaluate(() => {
    const c = document.getElementById("code");
    c.value = "123456";
    c.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await w.tick(10);
  assert.equal((await w.calls("submit_code")).length, 1);
  await w.page.click("#code-form button[type=submit]");
  await w.tick(10);
  assert.equal((await w.calls("submit_code")).length, 2);

  // A chip sends its id; chips stay the same elements across polls.
  const chip = await w.page.$("#chips .chip");
  await w.tick();
  assert.equal(await chip.evaluate((e) => e.isConnected), true);
  await w.page.click("#chips .chip >> nth=1");
  await w.tick(10);
  assert.deepEqual((await w.calls("send_code_by_sms")).map((c) => c.args), [{ phoneId: 2 }]);
  await w.setSnapshot(needsCode({ codeSentBySms: true, message: "That code isn't right, so check it and try again." }));
  await w.tick();
  assert.equal(await w.text("#code-lead"), "Apple texted it to your phone.");
  assert.equal(await w.page.$eval("#code-boxes", (e) => e.classList.contains("wrong")), true);
  await w.shot(DIR, "code-sms-refused", shots);
  await finish(w);
});

test("the tray line follows the title once per change", async () => {
  const w = await Window.open({ snapshot: snap() });
  await w.tick();
  await w.tick();
  await w.tick();
  assert.deepEqual((await w.calls("set_status_line")).map((c) => c.args.line), ["Connect your iPhone"]);
  await w.setSnapshot(unlinked());
  await w.tick();
  await w.tick();
  assert.deepEqual((await w.calls("set_status_line")).map((c) => c.args.line), ["Connect your iPhone", "Let's get your apps on your iPhone"]);
  // set_status_line is the one command that asks for no snapshot after it.
  const calls = await w.calls();
  calls.forEach((c, i) => {
    if (c.command === "set_status_line" && calls[i + 1]) assert.notEqual(calls[i + 1].command, "set_status_line");
  });
  await finish(w);
});

test("every driver row and the plug screen's Found moment", async () => {
  const usb = (u) => Object.assign({}, baseSnapshot().usb, { appleDevice: true, path: "builtIn" }, u);
  const rows = [
    ["driver-installing", { supportInstall: { state: "running", message: "Installing iPhone support" } }],
    ["driver-connecting", { usb: usb({ starting: true, helperError: "The built-in iPhone connection stopped." }) }],
    ["driver-setting-up", { usb: usb({ appleDriver: true, appleDeviceSeconds: 20 }) }],
    ["driver-no-driver", { usb: usb({ appleDriver: false, appleDeviceSeconds: 70 }) }],
    ["driver-missing", { usbDriver: "missing" }],
    ["driver-failed", { usbDriver: "missing", supportInstall: { state: "failed", message: "The iPhone support could not be installed." } }],
  ];
  const w = await Window.open({ snapshot: snap() });
  for (const [name, patch] of rows) {
    await w.setSnapshot(snap(patch));
    await w.tick();
    assert.equal(await w.shownScreen(), "driver", name);
    await w.shot(DIR, name, shots);
  }
  await w.page.click("#driver-primary");
  await w.tick(10);
  assert.equal((await w.calls("install_iphone_support")).length, 1);
  assert.equal(await w.page.isVisible("#driver-secondary"), false, "no store link on this desktop");
  // "Get it now" on the setting-up screen installs the support package too.
  await w.setSnapshot(snap(rows[2][1]));
  await w.tick();
  assert.equal(await w.text("#driver-primary"), "Get it now");
  assert.equal(await w.page.isVisible("#driver-secondary"), false);
  await w.page.click("#driver-primary");
  await w.tick(10);
  assert.equal((await w.calls("install_iphone_support")).length, 2);
  assert.deepEqual(await w.calls("open_link"), []);

  await w.setSnapshot(snap());
  await w.tick();
  assert.equal(await w.shownScreen(), "plug");
  await w.shot(DIR, "plug", shots);
  await w.setSnapshot(snap({ devices: [phone({ trusted: false, trust: "asking" })] }));
  await w.tick();
  assert.equal(await w.shownScreen(), "plug");
  assert.equal(await w.text("#plug-moves"), "Found Anna's iPhone");
  await w.shot(DIR, "plug-found", shots);
  await w.tick(1900);
  assert.equal(await w.shownScreen(), "trust");
  await finish(w);
});

test("trust screens in each frame and the Developer Mode guide's phases", async () => {
  const w = await Window.open({ snapshot: snap({ devices: [phone({ trusted: false, trust: "no" })] }) });
  await w.tick();
  const frames = [
    ["home", "iPhone14,6"],
    ["notch", "iPhone14,2"],
    ["island", "iPhone15,2"],
  ];
  for (const [frame, productType] of frames) {
    for (const [variant, patch] of [
      ["plain", { trusted: false }],
      ["lost", { trusted: false, trustLost: true }],
    ]) {
      await w.setSnapshot(snap({ devices: [phone(Object.assign({ productType, trust: "no" }, patch))] }));
      await w.tick(2500);
      assert.equal(await w.shownScreen(), "trust");
      await w.shot(DIR, `trust-${variant}-${frame}`, shots);
    }
  }
  await w.setSnapshot(snap({ usb: Object.assign({}, baseSnapshot().usb, { appleDevice: true, muxInterface: true, appleDeviceSeconds: 75 }) }));
  await w.tick(2500);
  assert.equal(await w.text("#trust-foot"), "Still waiting? Unplug your iPhone, plug it in again and unlock it.");
  await w.shot(DIR, "trust-stuck", shots);

  // The Developer Mode guide through its phases.
  const off = phone({ developerModeEnabled: false, developerMode: false, developerModeState: "off" });
  await w.setSnapshot(snap({ devices: [off] }));
  await w.tick(3000);
  assert.equal(await w.shownScreen(), "devmode");
  assert.equal(await w.text("#devmode-title"), "Allow your own apps");
  await w.shot(DIR, "devmode-steps", shots);
  await w.setSnapshot(snap({ devices: [] }));
  await w.tick(3000);
  assert.equal(await w.text("#devmode-title"), "Your iPhone is restarting");
  await w.shot(DIR, "devmode-restarting", shots);
  await w.setSnapshot(snap({ devices: [off] }));
  await w.tick(2500);
  assert.equal(await w.text("#devmode-title"), "Almost there");
  assert.equal(await w.page.isVisible("#devmode-over"), true);
  await w.tick(4500);
  await w.shot(DIR, "devmode-unlock", shots);
  await w.setSnapshot(snap({ devices: [phone()] }));
  await w.tick(1600);
  assert.equal(await w.text("#devmode-title"), "Developer Mode is on");
  await w.tick(1000);
  await w.shot(DIR, "devmode-success", shots);
  await w.tick(3000);
  assert.notEqual(await w.shownScreen(), "devmode");
  await finish(w);
});

test("the all-set countdown hides the window after setup; opened later it stays", async () => {
  const w = await Window.open({ snapshot: snap() });
  await w.tick();
  assert.equal(await w.shownScreen(), "plug");
  await w.setSnapshot(snap({ devices: [phone()], setUpDevices: [{ name: "Anna's iPhone", udid: "00008110-00AA" }] }));
  await w.tick(1600);
  await w.tick(1900);
  assert.equal(await w.shownScreen(), "allset");
  assert.equal(await w.text("#allset-title"), "You're all set");
  const seen = new Set();
  for (let i = 0; i < 12 && (await w.calls("hide_window")).length === 0; i++) {
    seen.add(await w.text("#foot"));
    if (i === 0) await w.shot(DIR, "allset-fresh", shots);
    await w.page.clock.runFor(500);
  }
  // Sampled every half second: the count goes down to 1 and the window hides.
  const counts = [...seen].filter((t) => t.startsWith("Closes in "));
  assert.ok(counts.length >= 3, JSON.stringify(counts));
  for (const c of counts) assert.match(c, /^Closes in [1-5] s$/);
  assert.ok(seen.has("Closes in 1 s"));
  assert.equal((await w.calls("hide_window")).length, 1);

  // Shown again later: not fresh, stays until Done.
  await w.tick();
  assert.equal(await w.text("#allset-title"), "All set");
  await w.shot(DIR, "allset-named", shots);
  await w.tick(10000);
  assert.equal((await w.calls("hide_window")).length, 1);
  await w.setSnapshot(snap({ setUpDevices: [{ name: "Anna's iPhone", udid: "00008110-00AA" }] }));
  await w.tick();
  assert.equal(await w.text("#foot"), "Anna's iPhone isn't nearby right now");
  await w.shot(DIR, "allset-away", shots);
  await w.page.click("#allset-done");
  await w.tick(10);
  assert.equal((await w.calls("hide_window")).length, 2);
  await finish(w);
});

test("outside text stays text, and Got it remembers the Apple ID", async () => {
  const evil = '<img src=x onerror="window.__pwned=1"><b>bold</b>';
  const job = { appName: evil, bundleId: "one.x", code: null, deviceUdid: "00008110-00AA", expiresAt: null, finishedAt: new Date(NOW - 60000).toISOString(), id: "J1", message: null, progress: 1, startedAt: new Date(NOW - 120000).toISOString(), state: "done" };
  const state = snap({
    devices: [phone({ name: evil })],
    jobs: [job],
    setUpDevices: [{ name: evil, udid: "00008110-00AA" }],
    signIn: { codeSentBySms: false, email: "a<i>x</i>@example.com", message: null, phoneNumbers: [], state: "signedIn" },
    apiError: evil,
  });
  const w = await Window.open({ snapshot: state });
  const before = await w.page.evaluate(() => document.querySelectorAll("img, b, i").length);
  await w.tick();
  assert.equal(await w.shownScreen(), "untrusted");
  await w.tick(3000);
  assert.equal(await w.text("#banner"), evil);
  assert.equal(await w.page.evaluate(() => document.querySelectorAll("img, b, i").length), before);
  assert.equal(await w.page.evaluate(() => window.__pwned), undefined);
  assert.match(await w.page.evaluate(() => document.body.textContent), /Apple Development: a<i>x<\/i>@example.com/);
  await w.shot(DIR, "untrusted", shots);
  await w.page.click("#untrusted-ok");
  await w.tick(10);
  assert.equal(await w.page.evaluate(() => localStorage.getItem("tolvo:untrusted-seen")), JSON.stringify(["a<i>x</i>@example.com"]));
  assert.equal(await w.shownScreen(), "allset");
  await finish(w);
});

test("the page waits on loading until the first snapshot", async () => {
  const w = await Window.open({});
  // No snapshot comes: the page stays on loading.
  await w.tick();
  assert.equal(await w.shownScreen(), "loading");
  await w.shot(DIR, "loading", shots);
  await finish(w);
});

test("a drawn iPhone plays one loop at a time and stops for good", async () => {
  // Animations run on the page's own timeline, not on the test's clock:
  // reduced motion makes each last 1 ms while the clock drives the waits.
  const w = await Window.open({ snapshot: snap(), reducedMotion: "reduce" });
  const advance = async (ms) => {
    for (let t = 0; t < ms; t += 50) {
      await w.page.clock.runFor(50);
      await new Promise((r) => setTimeout(r, 4));
    }
  };
  const steps = () => w.page.evaluate(() => window.__steps.slice());
  try {
    await w.tick();
    await w.page.evaluate(() => {
      const host = document.createElement("div");
      document.body.appendChild(host);
      window.__steps = [];
      window.__phone = window.PhoneGuide.create(host, { frame: "island", onStep: (i) => window.__steps.push(i) });
      window.__phone.play("trust", { appleId: "a@b.c" }, { loop: true });
    });
    await advance(400);
    await w.page.evaluate(() => window.__phone.play("trust", { appleId: "a@b.c" }, { loop: true }));
    await advance(12000);
    const first = await steps();
    assert.deepEqual(first.slice(0, 4), [0, 1, 2, 0], JSON.stringify(first));
    assert.equal(await w.page.evaluate(() => window.__phone.isPlaying("trust")), true);
    // Other values: from the beginning.
    await w.page.evaluate(() => {
      window.__steps = [];
      window.__phone.play("trust", { appleId: "other@b.c" }, { loop: true });
    });
    await advance(100);
    assert.deepEqual(await steps(), [0]);
    // Stopped in a wait: nothing more is reported.
    await w.page.evaluate(() => {
      window.__phone.stop();
      window.__steps = [];
    });
    await advance(15000);
    assert.deepEqual(await steps(), []);
    assert.equal(await w.page.evaluate(() => window.__phone.isPlaying("trust")), false);
  } finally {
    await finish(w);
  }
});

test.after(() => writeIndex(DIR, "Window screens", shots));
