// The checklist's advice, its word lint, the status reader and diagnose.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");

const D = require("../../ui/doctor.generated.js");

const ROOT = path.join(__dirname, "..", "..");
const NOW = Date.parse("2027-01-15T08:00:00Z");
const MIN = 60 * 1000;

test("one advice entry per code, each on a real step with a real action", () => {
  assert.equal(D.PROBLEM_CODES.length, 49);
  assert.equal(new Set(D.PROBLEM_CODES).size, 49);
  assert.deepEqual(Object.keys(D.PROBLEM_COPY).sort(), [...D.PROBLEM_CODES].sort());
  assert.ok(Object.isFrozen(D.PROBLEM_COPY.unknown) && Object.isFrozen(D.PROBLEM_COPY.trustLost.showMeHow));
  for (const code of D.PROBLEM_CODES) {
    const e = D.PROBLEM_COPY[code];
    assert.ok(D.STEP_IDS.includes(e.step), code);
    assert.ok(["computer", "iphone", "both"].includes(e.device), code);
    assert.ok(D.ACTION_KINDS.includes(e.action), code);
    assert.ok(e.sentence && e.stepText, code);
    assert.equal(e.actionLabel === null, e.action === "none", code);
    if (e.action === "showMeHow") assert.ok(e.showMeHow && e.showMeHow.length >= 3, code);
  }
  for (const code of ["vpnPhone", "macLocalNetworkDenied", "appleTerms", "phoneFull", "freeAppLimit"]) {
    const frames = D.PROBLEM_COPY[code].showMeHow;
    assert.equal(frames.length, 4, code);
    assert.equal(frames[3], "Come back here and press Try again.", code);
  }
  assert.deepEqual(D.PROBLEM_COPY.trustDenied.showMeHow, D.PROBLEM_COPY.trustLost.showMeHow);
  const labels = (c) => [D.PROBLEM_COPY[c].actionLabel, D.PROBLEM_COPY[c].secondaryLabel];
  assert.deepEqual(labels("certificateRevoked"), ["Fix it", null]);
  assert.deepEqual(labels("appleSignedOut"), ["Open Tolvo Zovazedez", null]);
  assert.deepEqual(labels("unknown"), ["Try again", "Send details"]);
  assert.deepEqual(labels("macNeedsUpdate"), ["Show me how", "Try again"]);
  assert.deepEqual(labels("appCrashed"), ["Tell Tolvo to fix it", null]);
  assert.equal(D.PROBLEM_COPY.browserBlocked.hidden, true);
  assert.deepEqual(D.PROBLEM_CODES.filter((c) => D.PROBLEM_COPY[c].waits), ["appNotBuilt", "developerModeRestarting"]);
  for (const c of D.INFERRED_CODES) assert.ok(D.isProblemCode(c), c);
});

test("every code the program can report is known here", () => {
  const header = fs.readFileSync(path.join(ROOT, "src/state/problem_codes.hpp"), "utf8");
  const block = header.slice(header.indexOf("namespace problem_code"), header.indexOf("}  // namespace problem_code"));
  const words = [...block.matchAll(/ProblemCode k\w+ = "(\w+)"/g)].map((m) => m[1]);
  assert.ok(words.length >= 20, "the header's words were read");
  for (const w of words) assert.ok(D.isProblemCode(w), w);
  for (const v of ["phoneFull", "unknown"]) assert.equal(D.isProblemCode(v), true);
  for (const v of ["PhoneFull", "toString", "__proto__", "", null, 7, ["phoneFull"]]) assert.equal(D.isProblemCode(v), false, String(v));
});

test("forbidden words are found whole, case-insensitively, once each, in list order", () => {
  const cases = [
    ["Signing in to Apple…", []],
    ["Signing out of Apple.", []],
    ["Signing stopped, so we could not sign your app.", ["signing", "sign the app"]],
    ["It signed the apps for you.", ["sign the app"]],
    ["Getting it ready…", []],
    ["Your app is ready.", ["Ready"]],
    ["Ready to transfer", ["ready to transfer", "Ready"]],
    ["Plug in the USB cable.", ["USB"]],
    ["The usbmuxd program stopped.", ["usbmux"]],
    ["Your device has errors.", ["device", "error"]],
    ["Your Apple ID is fine.", []],
    ["Two App IDs are left.", ["App ID"]],
    ["The provisioning profile expired.", ["provisioning", "profile", "expire"]],
    ["Refreshing the PAIRED phone", ["pairing", "refresh"]],
    ["It was rebuilt and built again.", ["build"]],
    ["Side-loading an IPA", ["sideload", "IPA"]],
    ["asynchronous passport erroneous deviceless", []],
    ["Re-signed, then resigning.", ["re-sign"]],
    ["Apple said code 4550.", ["code 4550"]],
    ["Allow local network access on localhost port 80.", ["localhost", "port", "local network access"]],
  ];
  for (const [text, want] of cases) assert.deepEqual(D.findForbiddenWords(text), want, text);
  const frame = "Tap General, then VPN & Device Management.";
  assert.deepEqual(D.findForbiddenWords(frame), ["device"]);
  assert.deepEqual(D.findForbiddenWords(frame, { showMeHow: true }), []);
  assert.deepEqual(D.findForbiddenWords("Your device, then VPN & Device Management.", { showMeHow: true }), ["device"]);
  assert.deepEqual(D.findForbiddenWords(null), []);
  assert.equal(D.FORBIDDEN_WORDS.find((f) => f.word === "USB").suggestion, "cable");
});

test("no text of the module uses a forbidden word", () => {
  const texts = [];
  const collect = (v, where, showMeHow) => {
    if (typeof v === "string") texts.push([v, where, showMeHow]);
    else if (Array.isArray(v)) v.forEach((x, i) => collect(x, `${where}[${i}]`, showMeHow));
    else if (v && typeof v === "object") for (const [k, x] of Object.entries(v)) collect(x, `${where}.${k}`, showMeHow || k === "showMeHow");
  };
  for (const k of ["CHECKLIST_STEPS", "STATUS_COPY", "SETUP_COPY", "DEVICE_LABELS", "ACTION_LABELS", "FALLBACK", "PROBLEM_COPY"])
    collect(D[k], k, false);
  collect([D.CHECK_AGAIN, D.RETRY_LABEL, D.setupProgress({ step: 1, of: 7 })], "words", false);
  assert.ok(texts.length > 250);
  for (const [t, where, showMeHow] of texts) assert.deepEqual(D.findForbiddenWords(t, { showMeHow }), [], `${where}: ${t}`);
});

test("the status reader takes the golden snapshot", () => {
  const golden = JSON.parse(fs.readFileSync(path.join(ROOT, "tests/state/golden/snapshot_rich.json"), "utf8"));
  const beat = D.beatFromLocalStatus(golden);
  assert.equal(beat.version, golden.version);
  assert.equal(beat.os, "windows");
  assert.equal(beat.tolvoAccount, golden.tolvo.account);
  const byId = Object.fromEntries(beat.devices.map((d) => [d.udid, d]));
  const p0 = byId["00008110-00AA"];
  assert.equal(p0.nearby, true);
  assert.equal(p0.setUp, true, "listed again under set-up phones");
  assert.equal(p0.trust, "yes");
  assert.equal(p0.developerMode, "on");
  assert.deepEqual(p0.freeApps, { used: 2, max: 3 });
  assert.deepEqual(p0.apps[0], golden.devices[0].apps[0]);
  assert.deepEqual(
    [byId.GONE.nearby, byId.GONE.restarting, byId.GONE.trust, byId.GONE.developerMode],
    [false, true, "yes", "off"],
  );
  assert.deepEqual([byId.LEGACY.nearby, byId.LEGACY.setUp], [false, true]);
  assert.ok(byId["00008110-00aa"], "udids compare exactly");
  assert.deepEqual(beat.apple, { ...golden.apple });
  assert.deepEqual(beat.computer.usb, golden.computer.usb);
  assert.equal(beat.computer.localNetwork, "ok");
  assert.deepEqual(beat.job, { ...golden.job });
  assert.deepEqual(beat.problem, golden.problem);
});

test("the status reader is lenient and holds its caps", () => {
  const long = (n) => "x".repeat(n);
  const apps = Array.from({ length: 25 }, (_, i) => ({ bundleId: `one.tolvo.a${i}`, installed: i % 2 === 0 }));
  const body = {
    version: "2.0.0-with-a-very-long-tail",
    signInState: "signingIn",
    devices: [
      { udid: long(70), name: long(90), apps, trusted: false, developerMode: true, connection: "network", freeStorageMb: -1 },
      { name: "no udid" },
      "not a device",
      ...Array.from({ length: 11 }, (_, i) => ({ udid: `D${i}` })),
    ],
    pairedDevices: [{ udid: "D0" }, { udid: "late" }],
    setUpDevices: [{ udid: "late" }],
    computer: { localNetwork: false, subnets: ["a", long(65), 5, "b", "c", "d", "e", "f", "g", "h", "i"] },
    job: { id: "j", state: "installing", progress: 1.5 },
    problem: "  Something happened.  ",
  };
  const beat = D.beatFromLocalStatus(body);
  assert.equal(beat.version.length, 20);
  assert.equal(beat.devices.length, 10);
  const d = beat.devices[0];
  assert.deepEqual([d.udid.length, d.name.length, d.apps.length], [64, 80, 20]);
  assert.deepEqual([d.trust, d.developerMode, d.connection, d.freeStorageMb, d.name === long(80)], ["no", "on", "wifi", null, true]);
  assert.equal(beat.devices[1].udid, "D0");
  assert.equal(beat.devices[1].name, "iPhone");
  assert.ok(!beat.devices.some((x) => x.udid === "late"), "no room left after ten");
  assert.equal(beat.apple.state, "signingIn");
  assert.equal(beat.computer.localNetwork, "denied");
  assert.deepEqual(beat.computer.subnets, ["a", "b", "c", "d", "e", "f", "g", "h"]);
  assert.deepEqual(beat.job, { id: "j", state: "installing", appId: null, progress: null, code: null });
  assert.equal(beat.problem, "Something happened.");

  assert.equal(D.beatFromLocalStatus(null), null);
  assert.equal(D.beatFromLocalStatus({ devices: [] }), null);
  assert.equal(D.beatFromLocalStatus([]), null);
  const bare = D.beatFromLocalStatus({ version: "1", appleId: "a@b.c", job: { id: "j" }, devices: "x" });
  assert.deepEqual([bare.apple.state, bare.job, bare.devices, bare.problem], ["signedIn", null, [], null]);
  assert.equal(D.beatFromLocalStatus({ version: "1" }).apple.state, "signedOut");
});

// ---- diagnose -------------------------------------------------------------

const clone = (v) => JSON.parse(JSON.stringify(v));

function basePhone() {
  return {
    udid: "P1",
    name: "Anna's iPhone",
    nearby: true,
    connection: "usb",
    wifiUpdates: true,
    trust: "yes",
    developerMode: "on",
    restarting: false,
    setUp: false,
    iosVersion: "17.4",
    freeStorageMb: 5000,
    freeApps: { used: 1, max: 3 },
    apps: [
      {
        bundleId: "one.tolvo.demo.AB12CD34EF",
        installed: true,
        profile: true,
        expiresAt: "2027-01-20T08:00:00Z",
        lastCrashAt: null,
        removed: false,
      },
    ],
  };
}

// Everything done: Demo installed and opened on a nearby, set-up phone.
function baseInput() {
  return {
    now: NOW,
    local: {
      answer: "answered",
      answeredBefore: true,
      tolvoAccount: "anna@tolvo.one",
      beat: {
        version: "1.2.0",
        os: "mac",
        wifiName: "Home",
        closing: false,
        tolvoAccount: "anna@tolvo.one",
        devices: [basePhone()],
        apple: { state: "signedIn", team: "free", appIdsLeft: 5, appIdsMax: 10, nextAppIdAt: "2027-01-18T08:00:00Z", certificateOk: true },
        computer: {
          internet: true,
          apple: true,
          tolvo: true,
          vpn: false,
          localNetwork: "ok",
          usb: { appleDevice: true, appleDriver: true, muxInterface: true },
          subnets: ["s1"],
        },
        job: null,
        problem: null,
      },
    },
    computers: [{ thisComputer: true, online: true, lastSeenAt: NOW - MIN }],
    app: { id: "A1", name: "Demo", bundleId: "one.tolvo.demo", built: true, sizeMb: 100, minimumIos: "16.0" },
    account: "Anna@Tolvo.one",
    minimumVersion: "1.0",
    installRecords: [{ udid: "P1", bundleId: "one.tolvo.demo" }],
    job: { id: "J1", appId: "A1", state: "done", finishedAt: NOW - 60 * MIN },
    seen: [{ udid: "P1", bundleId: "one.tolvo.demo", at: NOW - 30 * MIN, network: "wifi", subnetHash: "s1", vpn: false }],
  };
}

// The phone away, never opened and no job: the plug-in step decides.
function away(i) {
  const p = i.local.beat.devices[0];
  p.nearby = false;
  p.apps = null;
  i.job = null;
  i.installRecords = [];
  i.seen = [];
}
// Demo not on the phone yet, nothing tried.
function notInstalled(i) {
  i.local.beat.devices[0].apps[0].installed = false;
  i.job = null;
  i.installRecords = [];
  i.seen = [];
}

function run(change) {
  const i = baseInput();
  change(i, i.local.beat, i.local.beat ? i.local.beat.devices[0] : null);
  return D.diagnose(i);
}

// [name, change(input, beat, phone), step, code (null: none), extra checks]
function checkTable(cases) {
  for (const [name, change, step, code, extra] of cases) {
    const r = run(change);
    assert.equal(r.step, step, `${name}: step`);
    assert.equal(r.problem ? r.problem.code : null, code, `${name}: code`);
    if (extra) {
      for (const [k, v] of Object.entries(extra)) {
        const got = k.split(".").reduce((o, p) => (o === null || o === undefined ? o : o[p]), r);
        assert.deepEqual(got, v, `${name}: ${k}`);
      }
    }
  }
}

test("everything done turns the checklist green", () => {
  const r = D.diagnose(baseInput());
  assert.equal(r.step, "onIphone");
  assert.deepEqual(r.status, { tone: "done", sentence: "Demo is on your iPhone.", device: "iphone" });
  assert.equal(r.after, D.STATUS_COPY.after);
  assert.equal(r.retry, "Didn't work? Try again");
  assert.equal(r.problem, null);
  assert.equal(r.appOnPhone, "installed");
  assert.equal(r.setUp, true);
  assert.equal(r.setup, null);
  assert.equal(r.source, "local");
  assert.deepEqual(
    r.steps.map((s) => s.state),
    ["done", "done", "done", "done", "done", "done", "hidden", "done", "done", "done"],
  );
  assert.equal(r.steps[9].title, "Demo is on your iPhone");
});

test("getting the program: silent, closed, asleep, old, and the open hint", () => {
  const noLocal = (i) => {
    i.local = {};
  };
  checkTable([
    ["silent after answering", (i) => (i.local = { answer: "silent", answeredBefore: true }), "getZovazizor", "zovazizorNotAnswering", { hint: null }],
    [
      "silent after answering, open asked 15 s ago",
      (i) => {
        i.local = { answer: "silent", answeredBefore: true };
        i.openRequestedAt = NOW - 15000;
      },
      "getZovazizor",
      "zovazizorNotAnswering",
      { "hint.sentence": "Didn't open? Download it again.", "hint.label": "Download Tolvo Zovazedez" },
    ],
    [
      "open asked 14.9 s ago",
      (i) => {
        i.local = { answer: "silent", answeredBefore: true };
        i.openRequestedAt = NOW - 14999;
      },
      "getZovazizor",
      "zovazizorNotAnswering",
      { hint: null },
    ],
    ["silent, never seen", (i) => ((i.local = { answer: "silent" }), (i.computers = [])), "getZovazizor", "zovazizorMissing"],
    ["silent, seen before", (i) => ((i.local = { answer: "silent", seenBefore: true }), (i.computers = [])), "getZovazizor", "zovazizorClosed"],
    ["silent, a computer known", (i) => (i.local = { answer: "silent" }), "getZovazizor", "zovazizorClosed"],
    [
      "nothing heard yet",
      (i) => {
        noLocal(i);
        delete i.computers;
      },
      "getZovazizor",
      null,
      { "status.sentence": "Checking your computer…", "status.tone": "neutral" },
    ],
    ["no computers", (i) => (noLocal(i), (i.computers = [])), "getZovazizor", "zovazizorMissing"],
    [
      "this computer's record says it closed",
      (i) => (noLocal(i), (i.computers = [{ thisComputer: true, online: false, closing: true }])),
      "getZovazizor",
      "zovazizorClosed",
    ],
    [
      "the computer heard from last is quiet without closing",
      (i) => {
        noLocal(i);
        i.computers = [
          { online: false, closing: true, lastSeenAt: NOW - 60 * MIN },
          { online: false, closing: false, lastSeenAt: NOW - 5 * MIN },
        ];
      },
      "getZovazizor",
      "computerAsleep",
      { "problem.label": "Check again" },
    ],
    ["version below the minimum", (i) => (i.minimumVersion = "1.10"), "getZovazizor", "zovazizorOld"],
    ["version unreadable", (i) => (i.local.beat.version = "dev"), "onIphone", null],
  ]);
});

test("readings through the web service when this computer is silent", () => {
  const i = baseInput();
  const beat = i.local.beat;
  beat.tolvoAccount = null;
  i.local = {};
  i.computers = [
    { online: true, closing: true, beat: { ...clone(beat), devices: [] } },
    { online: true, beat: clone(beat) },
  ];
  const r = D.diagnose(i);
  assert.equal(r.source, "account");
  assert.equal(r.step, "onIphone", "the record with the nearby phone is read, and the link is taken as done");
  i.local = { answer: "silent", answeredBefore: true };
  assert.equal(D.diagnose(i).problem.code, "zovazizorNotAnswering", "nothing older is believed");
});

test("connecting the account", () => {
  checkTable([
    ["no internet", (i, b) => (b.computer.internet = false), "connectAccount", "computerOffline"],
    ["web service down", (i, b) => (b.computer.tolvo = false), "connectAccount", "tolvoDown"],
    [
      "another account",
      (i, b) => (b.tolvoAccount = i.local.tolvoAccount = "bob@tolvo.one"),
      "connectAccount",
      "otherAccount",
      { "problem.label": "Open Tolvo Zovazedez", "status.tone": "attention" },
    ],
    [
      "no link named and this computer unknown",
      (i, b) => ((b.tolvoAccount = i.local.tolvoAccount = null), (i.computers = [])),
      "connectAccount",
      null,
      { "status.sentence": "Connect Tolvo Zovazedez to your Tolvo account.", "status.tone": "attention" },
    ],
    ["no link named but this computer known", (i, b) => (b.tolvoAccount = i.local.tolvoAccount = null), "onIphone", null],
  ]);
});

test("the Apple ID step", () => {
  const failed = (reason) => (i, b) => (b.apple = { state: "failed", reason });
  checkTable([
    [
      "reported signed out",
      (i, b) => (b.problem = { code: "appleSignedOut", sentence: "Sign in with your Apple ID in Tolvo Zovazedez again." }),
      "appleId",
      "appleSignedOut",
      { "problem.fromProgram": true, "problem.sentence": "Tolvo Zovazedez needs your Apple ID to put apps on your iPhone." },
    ],
    ["certificate not ok", (i, b) => (b.apple.certificateOk = false), "appleId", "certificateRevoked", { "problem.label": "Fix it" }],
    ["signing in", (i, b) => (b.apple.state = "signingIn"), "appleId", null, { "status.sentence": "Signing in to Apple…", "status.tone": "working" }],
    ["needs a code", (i, b) => (b.apple.state = "needsCode"), "appleId", "appleNeedsCode", { "problem.device": "both" }],
    ["terms", failed("appleTerms"), "appleId", "appleTerms"],
    ["4550", failed("Apple said 4550"), "appleId", "appleTerms"],
    ["apple", failed("apple"), "appleId", "appleDown"],
    ["unavailable", failed("Service Unavailable"), "appleId", "appleDown"],
    ["no internet", failed("noInternet"), "appleId", "computerOffline"],
    ["offline", failed("went offline"), "appleId", "computerOffline"],
    ["the sign-in", failed("appleSignIn"), "appleId", "appleSignInFailed"],
    ["signed out", (i, b) => (b.apple.state = "signedOut"), "appleId", null, { "status.tone": "attention", "status.sentence": "Sign in with your Apple ID in Tolvo Zovazedez." }],
    ["unknown", (i, b) => (b.apple.state = "unknown"), "appleId", null, { "status.sentence": "Checking your computer…" }],
  ]);
});

test("finding the phone: on the cable, away, and the inferred codes", () => {
  const seenRecently = (patch) => (i, b, p) => {
    away(i);
    i.seen = [{ udid: "P1", bundleId: "one.tolvo.other", at: NOW - MIN, network: "wifi", subnetHash: "s1", vpn: false, ...patch }];
  };
  checkTable([
    ["no phone at all", (i, b) => (b.devices = []), "plugIn", null, { "status.tone": "attention", setup: { step: 4, of: 6 } }],
    [
      "windows without the driver",
      (i, b) => ((b.devices = []), (b.os = "windows"), (b.computer.usb = { appleDevice: true, appleDriver: false, muxInterface: false })),
      "plugIn",
      "windowsDriver",
      { "problem.label": "Get it now", "problem.frames.length": 4 },
    ],
    [
      "looking, not long",
      (i, b) => ((b.devices = []), (i.lookingSince = NOW - 19999)),
      "plugIn",
      null,
      { "status.sentence": "Looking for your iPhone…", "status.tone": "working", hint: null },
    ],
    [
      "looking for 20 s",
      (i, b) => ((b.devices = []), (i.lookingSince = NOW - 20000)),
      "plugIn",
      null,
      { "hint.sentence": "Try another cable, or plug it into another spot on this computer." },
    ],
    ["away, VPN here", (i, b) => (away(i), (b.computer.vpn = true)), "plugIn", "vpnComputer"],
    ["away, Mac local network denied", (i, b) => (away(i), (b.computer.localNetwork = "denied")), "plugIn", "macLocalNetworkDenied"],
    ["away, seen on cellular", seenRecently({ network: "cellular", subnetHash: null }), "plugIn", "differentWifi", { "problem.stepText": "Join Home on your iPhone, or plug it into this computer with a cable." }],
    ["away, seen on another subnet", seenRecently({ subnetHash: "s9" }), "plugIn", "differentWifi"],
    ["away, seen with a VPN", seenRecently({ vpn: true, at: NOW - 9 * MIN }), "plugIn", "vpnPhone"],
    ["away, VPN report too old", seenRecently({ vpn: true, at: NOW - 11 * MIN }), "plugIn", "phoneAsleepOnWifi"],
    ["away, seen on the same Wi-Fi just now", seenRecently({}), "plugIn", "wifiIsolated"],
    ["away, same Wi-Fi 2 minutes ago", seenRecently({ at: NOW - 2 * MIN }), "plugIn", "phoneAsleepOnWifi"],
    ["away, app was there", (i, b, p) => (away(i), (p.apps = basePhone().apps)), "plugIn", "cantCheckIphone"],
    ["away, the job is done", (i) => (away(i), (i.job = baseInput().job)), "plugIn", "cantCheckIphone"],
    ["away on Wi-Fi", (i) => away(i), "plugIn", "phoneAsleepOnWifi"],
    ["away, no Wi-Fi updates", (i, b, p) => (away(i), (p.wifiUpdates = false)), "plugIn", "noPhone"],
    [
      "reported charge-only cable that holds",
      (i, b) => {
        b.devices = [];
        b.computer.usb.appleDevice = false;
        b.problem = { code: "chargeOnlyCable", sentence: "x" };
      },
      "plugIn",
      "chargeOnlyCable",
      { "problem.sentence": "This cable only charges your iPhone." },
    ],
    [
      "reported charge-only cable while a phone shows",
      (i, b) => (away(i), (b.problem = { code: "chargeOnlyCable", sentence: "Your iPhone went to sleep on the Wi-Fi." })),
      "plugIn",
      "phoneAsleepOnWifi",
      { "problem.sentence": "Your iPhone went to sleep on the Wi-Fi.", "problem.fromProgram": true },
    ],
    [
      "a fallen-back sentence with a forbidden word is not used",
      (i, b, p) => {
        b.devices = [{ ...p, nearby: true, connection: "usb", udid: "P2" }];
        i.udid = "P1";
        b.problem = { code: "wifiIsolated", sentence: "The device is isolated." };
      },
      "plugIn",
      "noPhone",
      { "problem.sentence": "Tolvo Zovazedez can't see your iPhone." },
    ],
    [
      "a restarting phone is past the cable",
      (i, b) => (b.devices = [{ udid: "P1", name: "iPhone", nearby: false, restarting: true, trust: "yes", developerMode: "off" }]),
      "developerMode",
      "developerModeRestarting",
      { "status.tone": "working" },
    ],
  ]);
});

test("trust and Developer Mode", () => {
  const trust = (word) => (i, b, p) => (notInstalled(i), (p.trust = word), (p.wifiUpdates = false));
  const devMode = (word) => (i, b, p) => (notInstalled(i), (p.developerMode = word));
  checkTable([
    ["asking", trust("asking"), "trust", "trustAsking"],
    ["denied", trust("denied"), "trust", "trustDenied", { "problem.frames.length": 5 }],
    ["lost", trust("lost"), "trust", "trustLost"],
    ["locked", trust("lockedBeforeTrust"), "trust", "phoneLocked", { "status.tone": "attention" }],
    ["no", trust("no"), "trust", null, { "status.sentence": "Unlock your iPhone and tap Trust." }],
    ["not read yet", trust(null), "trust", null, { "status.sentence": "Checking your iPhone…" }],
    ["reported", (i, b) => (notInstalled(i), (b.problem = { code: "phoneOffline" })), "trust", "phoneOffline"],
    ["Developer Mode off", devMode("off"), "developerMode", "developerModeOff", { "steps.5.state": "blocked" }],
    ["Developer Mode not read", devMode("unknown"), "developerMode", null, { "status.sentence": "Checking your iPhone…" }],
    ["Developer Mode not needed", devMode("notNeeded"), "putting", null],
  ]);
});

test("making room", () => {
  checkTable([
    ["too little space", (i, b, p) => (notInstalled(i), (p.freeStorageMb = 199)), "makeRoom", "phoneFull", { "steps.6.state": "blocked", setup: null }],
    ["enough space", (i, b, p) => (notInstalled(i), (p.freeStorageMb = 200)), "putting", null],
    ["three free apps used", (i, b, p) => (notInstalled(i), (p.freeApps = { used: 3, max: 3 })), "makeRoom", "freeAppLimit"],
    ["paid team", (i, b, p) => (notInstalled(i), (p.freeApps = { used: 3, max: 3 }), (b.apple.team = "paid")), "putting", null],
    [
      "no app IDs left",
      (i, b) => (notInstalled(i), (b.apple.appIdsLeft = 0)),
      "makeRoom",
      "freeAppIdLimit",
      { "problem.stepText": "You can add another new app on Monday 18 January." },
    ],
    [
      "no app IDs left, no date",
      (i, b) => (notInstalled(i), (b.apple.appIdsLeft = 0), (b.apple.nextAppIdAt = null)),
      "makeRoom",
      "freeAppIdLimit",
      { "problem.stepText": "You can add another new app in a few days." },
    ],
    ["installed already", (i, b, p) => (p.freeStorageMb = 1), "onIphone", null],
  ]);
});

test("putting the app on the phone", () => {
  const job = (patch) => (i) => (notInstalled(i), (i.job = { id: "J1", appId: "A1", finishedAt: NOW - MIN, ...patch }));
  checkTable([
    ["not made yet", (i) => (notInstalled(i), (i.app.built = false)), "putting", "appNotBuilt", { "status.tone": "working", "steps.7.state": "current" }],
    ["iPhone too old", (i, b, p) => (notInstalled(i), (p.iosVersion = "15.7.9")), "putting", "iosTooOld"],
    ["minimum unreadable", (i, b, p) => (notInstalled(i), (i.app.minimumIos = "sixteen")), "putting", null],
    ["failed job with a known code", job({ state: "failed", code: "copyDropped" }), "putting", "copyDropped", { "status.tone": "failed" }],
    [
      "failed job with a newer code",
      job({ state: "failed", code: "phoneOnFire", message: "Your iPhone got too warm, so let it cool and try again." }),
      "putting",
      "unknown",
      { "problem.sentence": "Your iPhone got too warm, so let it cool and try again.", "status.tone": "failed" },
    ],
    [
      "failed job without a sentence",
      job({ state: "failed" }),
      "putting",
      "unknown",
      { "problem.sentence": "Putting Demo on your iPhone stopped before it finished." },
    ],
    ["signing", job({ state: "signing" }), "putting", null, { "status.sentence": "Making the iPhone version…", "status.tone": "working" }],
    ["copying", job({ state: "installing" }), "putting", null, { "status.sentence": "Copying to Anna's iPhone…" }],
    ["downloading", job({ state: "downloading" }), "putting", null, { "status.sentence": "Getting it ready…" }],
    ["done but its check said no", job({ state: "done", onPhone: false }), "putting", "notOnPhone", { retry: "Didn't work? Try again" }],
    ["removed", (i, b, p) => (notInstalled(i), (p.apps[0].removed = true)), "putting", "appRemoved", { "problem.sentence": "Demo isn't on your iPhone anymore." }],
    ["no app list", (i, b, p) => (notInstalled(i), (p.apps = null)), "putting", null, { "status.sentence": "Checking your iPhone…", appOnPhone: "unknown" }],
    [
      "done, gone, opened since",
      (i) => {
        job({ state: "done", finishedAt: NOW - 60 * MIN })(i);
        i.seen = [{ udid: "P1", bundleId: "one.tolvo.demo", at: NOW - 30 * MIN }];
      },
      "putting",
      "appRemoved",
    ],
    ["done, gone, never opened", job({ state: "done" }), "putting", "notOnPhone"],
    ["there once", (i) => (notInstalled(i), (i.installRecords = [{ udid: "P1", bundleId: "one.tolvo.demo" }])), "putting", "appRemoved"],
    ["nothing yet", notInstalled, "putting", null, { "status.sentence": "Your iPhone is set up, so you can put Demo on it.", "status.tone": "attention" }],
  ]);
});

test("the first opening and the app on the phone", () => {
  const fresh = (ms) => (i) => ((i.seen = []), (i.job.finishedAt = NOW - ms));
  checkTable([
    ["installed, never opened, 2 minutes after", fresh(120000), "openOnce", "untrustedDeveloper", { "steps.8.state": "blocked", "problem.frames.4": "Open Demo from your Home Screen." }],
    ["installed, never opened, just now", fresh(119999), "onIphone", null, { "steps.8.state": "hidden" }],
    ["opened on another phone only", (i) => (fresh(120000)(i), (i.seen = [{ udid: "P9", bundleId: "one.tolvo.demo", at: NOW }])), "openOnce", "untrustedDeveloper"],
    ["reported but not inferred", (i, b) => (b.problem = { code: "untrustedDeveloper" }), "onIphone", null],
    ["profile gone", (i, b, p) => (p.apps[0].profile = false), "onIphone", "appExpired", { "problem.label": "Renew" }],
    ["profile word expired", (i, b, p) => (p.apps[0].profile = "expired"), "onIphone", "appExpired"],
    ["past its date", (i, b, p) => (p.apps[0].expiresAt = "2027-01-15T07:59:59Z"), "onIphone", "appExpired"],
    ["crashed 9 minutes ago", (i, b, p) => (p.apps[0].lastCrashAt = new Date(NOW - 9 * MIN).toISOString()), "onIphone", "appCrashed", { "problem.sentence": "Demo closed by itself on your iPhone." }],
    ["crashed 11 minutes ago", (i, b, p) => (p.apps[0].lastCrashAt = new Date(NOW - 11 * MIN).toISOString()), "onIphone", null],
    [
      "crashed before this install finished",
      (i, b, p) => ((i.job.finishedAt = NOW - 2 * MIN), (p.apps[0].lastCrashAt = new Date(NOW - 5 * MIN).toISOString())),
      "onIphone",
      null,
    ],
  ]);
});

test("reports that must not move this app's checklist", () => {
  checkTable([
    [
      "installed on a phone that is away",
      (i, b, p) => ((p.nearby = false), (i.seen = [])),
      "plugIn",
      "cantCheckIphone",
      { appOnPhone: "unknown" },
    ],
    [
      "appRemoved about another app",
      (i, b) => (b.problem = { code: "appRemoved", sentence: "Other isn't on your iPhone anymore." }),
      "onIphone",
      null,
      { "status.tone": "done" },
    ],
    [
      "appRemoved naming this app",
      (i, b, p) => ((p.apps[0].installed = null), (b.problem = { code: "appRemoved", sentence: "Demo isn't on your iPhone anymore." })),
      "putting",
      "appRemoved",
    ],
  ]);
});

test("a code from a newer program lands on the current step when the program decides it", () => {
  const newer = { code: "phoneOnFire", sentence: "Your iPhone got too warm, so let it cool and try again." };
  checkTable([
    [
      "on the trust step",
      (i, b, p) => (notInstalled(i), (p.trust = "no"), (p.wifiUpdates = false), (b.problem = newer)),
      "trust",
      "unknown",
      { "problem.sentence": newer.sentence, "status.tone": "failed", "problem.fromProgram": true },
    ],
    [
      "with a forbidden word",
      (i, b, p) => (notInstalled(i), (p.trust = "no"), (p.wifiUpdates = false), (b.problem = { code: "x", sentence: "Pairing error." })),
      "trust",
      "unknown",
      { "problem.sentence": "Trusting this computer stopped before it finished." },
    ],
    [
      "too long",
      (i, b, p) => (notInstalled(i), (b.problem = { code: "x", sentence: "a".repeat(201) })),
      "putting",
      "unknown",
      { "problem.sentence": "Putting Demo on your iPhone stopped before it finished." },
    ],
    ["on the first step", (i, b) => ((i.minimumVersion = "9"), (b.problem = newer)), "getZovazizor", "zovazizorOld"],
    ["when everything is done", (i, b) => (b.problem = newer), "onIphone", null],
  ]);
});

test("the clock is read only when no time is passed", () => {
  const i = baseInput();
  i.local.beat.devices[0].apps[0].expiresAt = new Date(Date.now() + 60 * MIN).toISOString();
  delete i.now;
  assert.equal(D.diagnose(i).problem, null);
  i.now = Date.now() + 2 * 60 * MIN;
  assert.equal(D.diagnose(i).problem.code, "appExpired");
  assert.equal(D.diagnose(undefined).step, "getZovazizor");
});
