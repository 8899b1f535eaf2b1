// The window's decisions as tables: the time is always passed in.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const fs = require("node:fs");

const L = require("../../ui/logic.js");
const V = require("../../ui/phone-views.js");

const NOW = Date.parse("2027-01-15T08:00:00Z");

// A linked, signed-in program with nothing plugged in.
function base(patch) {
  return Object.assign(
    {
      version: "0.1.11",
      platform: "windows",
      apiError: null,
      computerName: "Desk",
      signIn: { state: "signedIn", email: "anna@example.com", message: null, phoneNumbers: [], codeSentBySms: false },
      rememberedAppleId: null,
      usbDriver: "ok",
      devices: [],
      jobs: [],
      installs: [],
      setUpDevices: [],
      pairedDevices: [],
      usb: { appleDevice: false, appleDriver: false, muxInterface: false, appleDeviceSeconds: 0, starting: false, path: "builtIn", helperError: null },
      supportInstall: { state: "idle", message: null },
      connect: { state: "idle", code: null, message: null },
      tolvo: { account: "anna@tolvo.one" },
    },
    patch || {},
  );
}

function phone(patch) {
  return Object.assign(
    {
      udid: "P1",
      name: "Anna's iPhone",
      productType: "iPhone15,2",
      connection: "usb",
      trusted: true,
      trustLost: false,
      developerModeRequired: true,
      developerModeEnabled: true,
    },
    patch || {},
  );
}

const pick = (state, extra, dismissed, now) =>
  L.pickScreen(state, dismissed || new Set(), now === undefined ? NOW : now, extra || {}).screen;

test("the screen follows the first rule that holds", () => {
  const usb = (u) => Object.assign({}, base().usb, { appleDevice: true }, u);
  const cases = [
    ["a code wins even before linking", base({ signIn: { state: "needsCode" }, tolvo: { account: "" } }), {}, "code"],
    ["unlinked before Get started", base({ tolvo: { account: "" } }), {}, "welcome"],
    ["unlinked after Get started", base({ tolvo: { account: "" } }), { started: true }, "connect"],
    ["absent tolvo counts as unlinked", base({ tolvo: undefined }), { started: true }, "connect"],
    ["signing in", base({ signIn: { state: "signingIn" } }), {}, "signing"],
    ["signed out", base({ signIn: { state: "signedOut" } }), {}, "signin"],
    ["failed", base({ signIn: { state: "failed", message: "No." } }), {}, "signin"],
    ["a guide in progress", base(), { guide: { udid: "P1", phase: "restarting", since: NOW } }, "devmode"],
    ["support installing", base({ supportInstall: { state: "running" } }), {}, "driver"],
    ["driver missing", base({ usbDriver: "missing" }), {}, "driver"],
    ["mux interface without a listed phone", base({ usb: usb({ muxInterface: true }) }), {}, "trust"],
    ["nothing plugged, nothing set up", base(), {}, "plug"],
    ["nothing plugged, set up", base({ setUpDevices: [{ name: "P", udid: "P1" }] }), {}, "allset"],
    ["set up and only connecting", base({ setUpDevices: [{ name: "P", udid: "P1" }], usb: usb({ starting: true }) }), {}, "allset"],
    ["set up and still setting up", base({ pairedDevices: [{ name: "P", udid: "P1" }], usb: usb({ appleDriver: true, appleDeviceSeconds: 30 }) }), {}, "allset"],
    ["set up but no driver", base({ installs: [{ deviceName: "P" }], usb: usb({ appleDeviceSeconds: 60 }) }), {}, "driver"],
    ["not set up and connecting", base({ usb: usb({ starting: true }) }), {}, "driver"],
    ["an untrusted phone", base({ devices: [phone({ trusted: false })] }), {}, "trust"],
    ["developer mode off", base({ devices: [phone({ developerModeEnabled: false })] }), {}, "devmode"],
    ["developer mode not read yet", base({ devices: [phone({ developerModeEnabled: null })] }), {}, "loading"],
    ["developer mode absent", base({ devices: [phone({ developerModeEnabled: undefined })] }), {}, "loading"],
    ["developer mode not read but set up", base({ devices: [phone({ developerModeEnabled: null })], setUpDevices: [{ name: "P" }] }), {}, "allset"],
    ["developer mode not needed", base({ devices: [phone({ developerModeRequired: false, developerModeEnabled: null })] }), {}, "allset"],
    ["a trusted phone, all on", base({ devices: [phone()] }), {}, "allset"],
  ];
  for (const [name, state, extra, want] of cases) assert.equal(pick(state, extra), want, name);
});

test("the plugged-in phone's setup steps by seconds and driver", () => {
  const usbState = (u, patch) => base(Object.assign({ usb: Object.assign({}, base().usb, { appleDevice: true }, u) }, patch));
  const cases = [
    [{ appleDriver: true, appleDeviceSeconds: 9 }, "connecting"],
    [{ appleDriver: true, appleDeviceSeconds: 10 }, "settingUp"],
    [{ appleDriver: false, appleDeviceSeconds: 59 }, "connecting"],
    [{ appleDriver: false, appleDeviceSeconds: 60 }, "noDriver"],
    // Installed but not started for this phone: nothing to install.
    [{ appleDriver: false, appleDeviceSeconds: 59, supportInstalled: true }, "connecting"],
    [{ appleDriver: false, appleDeviceSeconds: 60, supportInstalled: true }, "notRunning"],
    [{ appleDriver: true, appleDeviceSeconds: 60, supportInstalled: true }, "settingUp"],
    [{ appleDriver: false, appleDeviceSeconds: "not a number" }, "connecting"],
    [{ starting: true, appleDeviceSeconds: 100 }, "connecting"],
    [{ muxInterface: true }, "trust"],
    [{ appleDevice: false }, null],
  ];
  for (const [usb, want] of cases) assert.equal(L.usbSetup(usbState(usb)), want, JSON.stringify(usb));
  // A listed USB phone, or any trusted one, goes the usual way.
  assert.equal(L.usbSetup(usbState({ appleDeviceSeconds: 99 }, { devices: [phone({ trusted: false })] })), null);
  assert.equal(L.usbSetup(usbState({ appleDeviceSeconds: 99 }, { devices: [phone({ connection: "wifi" })] })), null);
  assert.equal(L.usbSetup(usbState({ appleDeviceSeconds: 99 }, { platform: "macos" })), null);
  assert.equal(L.usbSetup(base({ supportInstall: { state: "running" } })), "installing");
});

test("a finished job shows the untrusted advice once per Apple ID for ten minutes", () => {
  const job = (minutesAgo, state) => ({
    id: "J" + minutesAgo,
    state: state || "done",
    appName: "Hello",
    finishedAt: new Date(NOW - minutesAgo * 60000).toISOString(),
  });
  const s = (jobs) => base({ devices: [phone()], jobs });
  assert.equal(pick(s([job(9)])), "untrusted");
  assert.equal(pick(s([job(10)])), "allset");
  assert.equal(pick(s([job(9, "failed")])), "allset");
  assert.equal(pick(s([job(9)]), { seen: new Set(["anna@example.com"]) }), "allset");
  assert.equal(pick(s([job(9)]), { seen: ["anna@example.com"] }), "allset");
  assert.equal(pick(s([job(9)]), {}, new Set(["J9"])), "allset");
  assert.equal(pick(base({ devices: [phone()], jobs: [job(9)], signIn: { state: "signedIn", email: "" } })), "allset");
  assert.equal(L.recentFinished(s([{ id: "x", state: "done", finishedAt: null }]), new Set(), NOW), null);
});

test("the setup dots count five or six and stop once set up", () => {
  const cases = [
    [base(), "plug", { count: 6, position: 3 }],
    [base({ devices: [phone({ trusted: false, developerModeRequired: false })] }), "trust", { count: 5, position: 4 }],
    [base({ devices: [phone({ developerModeEnabled: false })] }), "devmode", { count: 6, position: 5 }],
    [base({ devices: [phone({ trusted: false })] }), "trust", { count: 6, position: 4 }],
    [base(), "welcome", { count: 6, position: 0 }],
    [base(), "code", { count: 6, position: 2 }],
    [base(), "allset", null],
    [base({ pairedDevices: [{ name: "P" }] }), "plug", null],
  ];
  for (const [state, screen, want] of cases) assert.deepEqual(L.setupDots(state, screen), want, screen);
});

test("the Developer Mode guide follows the real phone", () => {
  const off = phone({ developerModeEnabled: false });
  let g = L.devModeGuide(null, base({ devices: [off] }), NOW);
  assert.deepEqual(g, { udid: "P1", name: "Anna's iPhone", productType: "iPhone15,2", phase: "steps", since: NOW });
  assert.equal(L.devModeGuide(null, base({ devices: [Object.assign({}, off, { connection: "wifi" })] }), NOW), null);
  assert.equal(L.devModeGuide(null, base({ devices: [phone()] }), NOW), null);
  assert.equal(L.devModeGuide(g, base({ devices: [off] }), NOW + 1000), g);

  // Dropping off the cable is the restart; gone 150 s ends it.
  g = L.devModeGuide(g, base({ devices: [] }), NOW + 5000);
  assert.equal(g.phase, "restarting");
  assert.equal(g.since, NOW + 5000);
  assert.equal(L.devModeGuide(g, base(), NOW + 5000 + 149999), g);
  assert.equal(L.devModeGuide(g, base(), NOW + 5000 + 150000), null);

  // Back: unlock; then on: success, ending 2.6 s later.
  g = L.devModeGuide(g, base({ devices: [off] }), NOW + 60000);
  assert.equal(g.phase, "unlock");
  assert.equal(L.restartGuide(g, NOW + 61000).phase, "steps");
  g = L.devModeGuide(g, base({ devices: [phone()] }), NOW + 70000);
  assert.deepEqual([g.phase, g.since], ["success", NOW + 70000]);
  assert.equal(L.devModeGuide(g, base({ devices: [phone()] }), NOW + 72599), g);
  assert.equal(L.devModeGuide(g, base({ devices: [phone()] }), NOW + 72600), null);

  // Steps on Wi-Fi only: restarting; unlock when it leaves: restarting.
  const steps = L.devModeGuide(null, base({ devices: [off] }), NOW);
  assert.equal(L.devModeGuide(steps, base({ devices: [Object.assign({}, off, { connection: "wifi" })] }), NOW).phase, "restarting");
  const unlock = Object.assign({}, steps, { phase: "unlock" });
  assert.equal(L.devModeGuide(unlock, base({ devices: [Object.assign({}, off, { connection: "wifi" })] }), NOW), unlock);
  assert.equal(L.devModeGuide(unlock, base(), NOW).phase, "restarting");

  const texts = ["steps", "manual", "restarting", "unlock", "success"].map((phase) => [
    L.devModeTitle({ phase }),
    L.devModeLead({ phase }),
    L.devModeScript({ phase }),
  ]);
  assert.deepEqual(texts, [
    ["Allow your own apps", ["Turn on Developer Mode.", "The guide shows you how."], { name: "devSteps", loop: true }],
    ["Allow your own apps", ["Turn on Developer Mode.", "The guide shows you how."], { name: "devFull", loop: true }],
    ["Your iPhone is restarting", ["It comes back by itself."], { name: "devRestart", loop: true }],
    ["Almost there", ["Unlock it, then tap Turn On."], { name: "devUnlock", loop: true }],
    ["Developer Mode is on", null, { name: "devSuccess", loop: false }],
  ]);
});

test("the all-set screen names the phone and counts down", () => {
  const site = L.SITE;
  assert.deepEqual(L.allsetView(base({ devices: [phone()] }), true), {
    title: "You're all set",
    lead: [`Install your apps from ${site}.`, "You won't need this window again."],
    foot: "",
  });
  assert.deepEqual(L.allsetView(base({ devices: [phone({ name: "  Anna's iPhone " })] }), false), {
    title: "All set",
    lead: ["Anna's iPhone is set up.", `Install your apps from ${site}.`],
    foot: "",
  });
  assert.deepEqual(L.allsetView(base({ installs: [{ deviceName: "Old" }] }), false).foot, "Old isn't nearby right now");
  assert.deepEqual(L.allsetView(base({ pairedDevices: [{ name: "Paired" }], installs: [{ deviceName: "Old" }] }), false).lead[0], "Paired is set up.");
  assert.deepEqual(L.allsetView(base(), false), { title: "All set", lead: [`Install your apps from ${site}.`], foot: "" });

  const hideAt = NOW + L.ALLSET_HIDE_MS;
  const shown = [];
  let t = NOW;
  for (let i = 0; i < 10; i++) {
    const c = L.closesIn(hideAt, t);
    if (c.done) break;
    shown.push(c.text);
    assert.ok(c.next > 0 && c.next <= 1000);
    t += c.next;
  }
  assert.deepEqual(shown, ["Closes in 5 s", "Closes in 4 s", "Closes in 3 s", "Closes in 2 s", "Closes in 1 s"]);
  assert.equal(t, hideAt);
  assert.deepEqual(L.closesIn(hideAt, hideAt - 1500), { done: false, seconds: 2, next: 500, text: "Closes in 2 s" });
  assert.equal(L.closesIn(hideAt, hideAt - 1).text, "Closes in 1 s");
});

test("views carry the screens' words", () => {
  const site = L.SITE;
  assert.deepEqual(L.connectView(base({ connect: { state: "waiting", code: "ABCD-EFGH" } })), {
    title: "Link your Tolvo account",
    lead: `One tap on ${site}.`,
    showContinue: false,
    waiting: `Waiting for you on ${site}`,
    showCancel: true,
  });
  assert.equal(L.connectView(base({ connect: { state: "failed", message: "That took too long, so press Connect again." } })).lead, "That took too long, so press Connect again.");
  assert.equal(L.connectView(base({ connect: { state: "failed", message: null } })).lead, `One tap on ${site}.`);
  assert.equal(L.connectView(base({ connect: undefined })).showContinue, true);
  assert.equal(L.computerLabel(base({ computerName: "  " })), "This computer");
  assert.equal(L.computerLabel(base({ computerName: " Desk " })), "Desk");

  assert.deepEqual(L.signingView(base({ signIn: { message: L.RETRYING } })), { lead: L.RETRYING + "…", showRetry: true });
  assert.deepEqual(L.signingView(base({ signIn: { message: L.RETRYING + "." } })), { lead: "Talking to Apple…", showRetry: false });

  const trust = (device, seconds) => L.trustView({ device }, base({ usb: Object.assign({}, base().usb, { appleDeviceSeconds: seconds }) }));
  assert.deepEqual(trust(phone({ trustLost: true }), 0), { title: "Tap Trust on your iPhone", lead: "Your iPhone forgot this computer.", askAgain: true, foot: "" });
  assert.equal(trust(null, 59).foot, "");
  assert.equal(trust(null, 60).foot, "Still waiting? Unplug your iPhone, plug it in again and unlock it.");
  assert.equal(trust(null, 60).askAgain, false);
  assert.equal(trust(phone({ trusted: false }), 60).askAgain, true);

  const helper = (usb, platform) => L.helperLine(base({ platform: platform || "windows", usb: Object.assign({}, base().usb, usb) }));
  assert.equal(helper({ path: "builtIn", helperError: "netmuxd stopped" }), "netmuxd stopped");
  assert.equal(helper({ path: "apple", helperError: "netmuxd stopped" }), "");
  assert.equal(helper({ path: "builtIn", helperError: "x" }, "macos"), "");

  const driver = (setup, support) => L.driverView(base({ supportInstall: support || { state: "idle" }, usb: Object.assign({}, base().usb, { helperError: "helper down" }) }), setup);
  assert.equal(driver("installing", { state: "running", message: "Installing iPhone support" }).lead, "Installing iPhone support");
  assert.equal(driver("installing", { state: "running" }).busy, true);
  assert.equal(driver("connecting").error, "helper down");
  // Nothing on Linux finishes the set-up but the support package.
  assert.deepEqual(driver("settingUp").primary, { label: "Get it now", command: "install_iphone_support" });
  assert.equal(driver("settingUp").secondary, null);
  assert.equal(driver("noDriver").primary.label, "Install iPhone support");
  // Support that is installed but not running offers no install, and says
  // what starts it.
  const idle = driver("notRunning");
  assert.equal(idle.title, "iPhone support isn't running");
  assert.match(idle.lead, /installed/);
  assert.match(idle.lead, /plug it in again/);
  assert.equal(idle.primary, null);
  assert.equal(idle.secondary, null);
  assert.equal(idle.error, "helper down");
  assert.equal(idle.busy, false);
  const notRunning = base({ usb: Object.assign({}, base().usb, { appleDevice: true, appleDeviceSeconds: 60, supportInstalled: true }) });
  assert.deepEqual(L.pickScreen(notRunning, new Set(), NOW, {}), { screen: "driver", setup: "notRunning" });
  assert.equal(driver("missing", { state: "failed", message: "It failed." }).primary.label, "Try again");
  assert.equal(driver("missing", { state: "failed", message: "It failed." }).error, "It failed.");
  assert.equal(driver("missing", { state: "done", message: "Installed." }).foot, "Installed.");
  assert.equal(driver("missing").secondary, null);
});

test("the site is the program's own", () => {
  if (process.env.ZV_TOLVO_SITE_HOST) assert.equal(L.SITE, process.env.ZV_TOLVO_SITE_HOST);
});

// Words and addresses of things this desktop lacks: Windows, its store,
// settings pages and driver, and the multiplexer shipped only there.
const WINDOWS_WORDS = /Windows|Microsoft|ms-settings:|Apple Devices|winget|netmuxd\.invalid|apps\.microsoft/;

test("no window text or link sends a person to Windows", () => {
  // Every driver screen, with every support-install state, whole: titles,
  // leads, feet, button labels and what each button opens or runs.
  const views = [];
  for (const setup of ["installing", "connecting", "settingUp", "noDriver", "notRunning", "missing"])
    for (const support of [{ state: "idle" }, { state: "running" }, { state: "failed", message: "x" }, { state: "done", message: "y" }])
      views.push(L.driverView(base({ supportInstall: support }), setup));
  assert.doesNotMatch(JSON.stringify(views), WINDOWS_WORDS);
  // The help sheet and every other text of the page, links' targets included.
  const html = fs.readFileSync(path.join(__dirname, "../../ui/index.html"), "utf8");
  assert.doesNotMatch(html, WINDOWS_WORDS);
  assert.match(html, /id="help-driver"/, "the sheet is read");
  // The diagnostics' labels.
  assert.doesNotMatch(JSON.stringify(L.PATH_LABEL), WINDOWS_WORDS);
  // What the program lets the page open.
  const allow = JSON.parse(fs.readFileSync(path.join(__dirname, "../app/link_allow_list.json"), "utf8"));
  for (const url of allow) assert.doesNotMatch(url, WINDOWS_WORDS);
});

test("a toast lasts by its length within six to nine seconds", () => {
  const cases = [
    ["", 6000],
    ["x".repeat(50), 6000],
    ["x".repeat(120), 7200],
    ["x".repeat(200), 9000],
    ["é".repeat(120), 7200],
    ["😀".repeat(120), 7200],
  ];
  for (const [text, want] of cases) assert.equal(L.noticeLasts(text), want, String(text.length));
});

test("polling asks only while something runs or the window shows", () => {
  assert.equal(L.shouldPoll(null, true), true);
  assert.equal(L.shouldPoll(null, false), false);
  assert.equal(L.shouldPoll(base(), false), false);
  assert.equal(L.shouldPoll(base({ signIn: { state: "signingIn" } }), false), true);
  for (const s of L.RUNNING) assert.equal(L.shouldPoll(base({ jobs: [{ state: s }] }), false), true, s);
  assert.equal(L.shouldPoll(base({ jobs: [{ state: "done" }, { state: "failed" }] }), false), false);
});

test("the code field keeps six digits and the seen list survives bad storage", () => {
  assert.equal(L.codeDigits("123 456"), "123456");
  assert.equal(L.codeDigits("12-34-56-78"), "123456");
  assert.equal(L.codeDigits("abc"), "");
  assert.equal(L.codeDigits("١٢٣٤٥٦"), "");
  for (const raw of [null, "", "{", "{}", "3", '"a@b"']) assert.deepEqual(L.readSeen(raw), [], String(raw));
  assert.deepEqual(L.readSeen('["a@b", 3, "c@d"]'), ["a@b", "c@d"]);
  assert.equal(L.captionSentence("Tap Trust"), "Tap Trust.");
  assert.equal(L.captionSentence("That's it"), "That's it.");
  for (const c of ["Done.", "Yes!", "Why?", "Wait…"]) assert.equal(L.captionSentence(c), c);
});

test("the phone's frame comes from its product type", () => {
  const cases = [
    ["iPhone14,6", "home"],
    ["iPhone8,4", "home"],
    ["iPhone12,8", "home"],
    ["iPhone14,60", "island"],
    ["iPhone14,6 ", "island"],
    ["", "island"],
    [null, "island"],
    ["iPhone10,3", "notch"],
    ["iPhone11,8", "notch"],
    ["iPhone13,4", "notch"],
    ["iPhone14,2", "notch"],
    ["iPhone14,5", "notch"],
    ["iPhone14,7", "notch"],
    ["iPhone17,5", "notch"],
    ["iPhone15,2", "island"],
    ["iPhone17,1", "island"],
    ["iPad13,1", "island"],
  ];
  for (const [type, want] of cases) assert.equal(L.phoneFrame(type), want, String(type));
  assert.deepEqual(V.screenSize(L.phoneFrame("iPhone14,6")), { w: 375, h: 667 });
  assert.deepEqual(V.screenSize(L.phoneFrame("")), { w: 393, h: 852 });
  assert.deepEqual(V.screenSize("notch"), { w: 393, h: 852 });
});

test("the person's app tile takes its colour from the name's hash and its first letter", () => {
  // Known hashes: "" is 0, "A" is 65, "ab" is 97 * 31 + 98 = 3105.
  const cases = [
    ["", 0, "A"],
    ["A", 65 % 6, "A"],
    ["ab", 3105 % 6, "A"],
    ["  hello", null, "H"],
    ["élan", null, "É"],
  ];
  for (const [name, index, letter] of cases) {
    if (index !== null) assert.deepEqual(V.tileColours(name), V.TILE_COLOURS[index], name);
    assert.equal(V.tileLetter(name), letter, name);
  }
  // The hash wraps at 2^32 rather than growing.
  let h = 0;
  const long = "Zovazedez makes long names".repeat(20);
  for (const ch of long) h = (h * 31 + ch.charCodeAt(0)) % 2 ** 32;
  assert.deepEqual(V.tileColours(long), V.TILE_COLOURS[h % 6]);
  assert.equal(V.ownerName("anna@example.com"), "anna");
  assert.equal(V.ownerName(""), "Your Name");
  assert.equal(V.ownerName("@x"), "Your Name");
  assert.equal(V.ownerInitial("anna@example.com"), "A");
  assert.equal(V.ownerInitial(""), "A");
});

test("guide captions name every reported step", () => {
  assert.equal(L.GUIDE_CAPTIONS.trust.length, 3);
  assert.equal(L.GUIDE_CAPTIONS.dev.length, 9);
  assert.equal(L.GUIDE_CAPTIONS.untrusted.length, 5);
  assert.ok(Object.isFrozen(L.GUIDE_CAPTIONS.dev));
});
