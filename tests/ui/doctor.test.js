// The checklist module's tables and readers.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");

const D = require("../../ui/doctor.generated.js");

test("the module and its tables are frozen", () => {
  assert.ok(Object.isFrozen(D));
  for (const k of ["CHECKLIST_STEPS", "STATUS_COPY", "SETUP_COPY", "ACTION_LABELS", "FALLBACK"]) assert.ok(Object.isFrozen(D[k]), k);
  assert.ok(Object.isFrozen(D.CHECKLIST_STEPS[0]));
  assert.throws(() => {
    D.STATUS_COPY.done = "x";
  });
  assert.deepEqual(D.STEP_IDS, [
    "getZovazizor",
    "connectAccount",
    "appleId",
    "plugIn",
    "trust",
    "developerMode",
    "makeRoom",
    "putting",
    "openOnce",
    "onIphone",
  ]);
  assert.deepEqual(D.CHECKLIST_STEPS.map((s) => s.n), [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]);
  for (const k of D.ACTION_KINDS) assert.ok(k in D.ACTION_LABELS, k);
});

test("filling puts trimmed values or fallbacks in and starts a sentence with a capital", () => {
  const removed = "{app} isn't on your iPhone anymore.";
  const cases = [
    [removed, {}, "Your app isn't on your iPhone anymore."],
    [removed, { app: "   " }, "Your app isn't on your iPhone anymore."],
    [removed, { app: 5 }, "Your app isn't on your iPhone anymore."],
    [removed, { app: "  Hello  " }, "Hello isn't on your iPhone anymore."],
    [removed, { app: "élan" }, "Élan isn't on your iPhone anymore."],
    ["Copying to {phone}…", {}, "Copying to your iPhone…"],
    ["Copying to {phone}…", { phone: "Anna's iPhone" }, "Copying to Anna's iPhone…"],
    ["You can add another new app {when}.", {}, "You can add another new app in a few days."],
    ["{stepName} stopped before it finished.", {}, "This step stopped before it finished."],
    ["Join {wifiName}.", {}, "Join the same Wi-Fi as this computer."],
    ["{other} stays", {}, "{other} stays"],
  ];
  for (const [text, values, want] of cases) assert.equal(D.fillCopy(text, values), want, text);
});

test("the same app, with or without the team's suffix", () => {
  const cases = [
    ["one.x.app", "one.x.app", true],
    ["one.x.app.ABCDE12345", "one.x.app", true],
    ["one.x.app.ABCDe12345", "one.x.app", false],
    ["one.x.app.ABCDE1234", "one.x.app", false],
    ["one.x.app.ABCDE123456", "one.x.app", false],
    ["one.x.appABCDE12345", "one.x.app", false],
    ["one.x.other", "one.x.app", false],
    [null, "one.x.app", false],
  ];
  for (const [listed, id, want] of cases) assert.equal(D.isSameApp(listed, id), want, String(listed));
});

test("day phrases in UTC and the small readers", () => {
  assert.equal(D.dayPhrase("2027-01-18T08:00:00Z"), "on Monday 18 January");
  assert.equal(D.dayPhrase("2027-01-17T23:30:00-02:00"), "on Monday 18 January");
  assert.equal(D.dayPhrase("soon"), null);
  assert.equal(D.setupProgress({ step: 2, of: 6 }), "Setup: step 2 of 6");
  assert.equal(D.takesWifiUpdates({ wifiUpdates: true, wifi: false }), true);
  assert.equal(D.takesWifiUpdates({ wifi: true }), true);
  assert.equal(D.takesWifiUpdates({}), false);
  assert.deepEqual(D.problemOfBeat("Your iPhone is locked."), { code: null, sentence: "Your iPhone is locked." });
  assert.equal(D.problemOfBeat(""), null);
  assert.equal(D.problemOfBeat(null), null);
  assert.deepEqual(D.problemOfBeat({ code: "phoneLocked", sentence: "  Locked.  " }), { code: "phoneLocked", sentence: "Locked." });
  assert.deepEqual(D.problemOfBeat({ code: "phoneLocked", sentence: " " }), { code: "phoneLocked", sentence: null });
});
