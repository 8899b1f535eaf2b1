// The preview's made-up snapshots.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");

const D = require("../../ui/doctor.generated.js");
const S = require("../../ui/scenes.js");

const NOW = Date.parse("2027-01-15T08:00:00Z");
const golden = JSON.parse(fs.readFileSync(path.join(__dirname, "../state/golden/snapshot_rich.json"), "utf8"));

// The keys of a value at every depth, an array read through its first entry.
function keyPaths(v, at, out) {
  if (Array.isArray(v)) {
    if (v.length) keyPaths(v[0], at + "[]", out);
  } else if (v && typeof v === "object") {
    for (const [k, x] of Object.entries(v)) {
      out.add(at + "." + k);
      keyPaths(x, at + "." + k, out);
    }
  }
  return out;
}

test("the base is a complete snapshot and every scene keeps its shape", () => {
  const want = keyPaths(golden, "", new Set());
  const have = keyPaths(S.base(NOW), "", new Set());
  // A record that is null in the base (no job running, nothing opening) or a
  // list that is empty has no keys of its own to show.
  const base = S.base(NOW);
  const valueAt = (parts) =>
    parts.reduce((o, p) => (o === null || o === undefined ? o : Array.isArray(o) ? o[0] && o[0][p] : o[p]), base);
  const empty = (v) => v === null || (Array.isArray(v) && v.length === 0);
  const underEmpty = (k) => {
    const parts = k.split(".").slice(1).map((p) => p.replace("[]", ""));
    return parts.some((_, i) => i < parts.length - 1 && empty(valueAt(parts.slice(0, i + 1))));
  };
  for (const k of want) assert.ok(have.has(k) || underEmpty(k), `base lacks ${k}`);
  assert.ok(have.size > 100);
  for (const name of S.NAMES) {
    const s = S.scene(name, NOW);
    assert.deepEqual(Object.keys(s).sort(), Object.keys(golden).sort(), name);
  }
  assert.equal(S.scene("ready", NOW), null, "names the scenes do not know are left to the driver");
  assert.equal(S.scene("step-nowhere", NOW), null);
});

test("one scene per checklist step and per problem code, in the checklist's order", () => {
  assert.deepEqual(S.NAMES, [
    "step-getZovazizor", "step-connectAccount", "step-appleId", "step-plugIn", "step-trust",
    "step-developerMode", "step-makeRoom", "step-putting", "step-openOnce", "step-onIphone",
    "zovazizorMissing", "zovazizorClosed", "zovazizorNotAnswering", "computerAsleep", "computerOffline",
    "browserBlocked", "zovazizorOld", "otherAccount", "appleSignedOut", "appleNeedsCode", "appleTerms",
    "appleSignInFailed", "appleDown", "tolvoDown", "certificateRevoked", "appNotBuilt", "noPhone",
    "chargeOnlyCable", "windowsDriver", "differentWifi", "wifiIsolated", "vpnComputer", "vpnPhone",
    "macLocalNetworkDenied", "phoneAsleepOnWifi", "phoneLocked", "trustAsking", "trustDenied", "trustLost",
    "phoneOffline", "developerModeOff", "developerModeRestarting", "iosTooOld", "phoneFull", "freeAppLimit",
    "freeAppIdLimit", "copyDropped", "tookTooLong", "downloadStalled", "computerDiskFull",
    "untrustedDeveloper", "appExpired", "appCrashed", "macNeedsUpdate", "appRemoved", "notOnPhone",
    "phoneRefused", "cantCheckIphone", "unknown",
  ]);
});

// Each problem scene, read the way the page reads the program's answer,
// shows its own code: its made-up state does not trip an earlier step. The
// inferred codes need reports from the phone that no snapshot carries.
test("each problem scene shows its problem on the checklist", () => {
  const app = { id: "a1", name: "Demo", bundleId: "one.tolvo.demo", built: true, sizeMb: 200, minimumIos: "16.0" };
  for (const code of D.PROBLEM_CODES) {
    if (D.INFERRED_CODES.includes(code)) continue;
    const beat = D.beatFromLocalStatus(S.scene(code, NOW));
    const r = D.diagnose({ now: NOW, local: { answer: "answered", beat }, app, account: "anna@tolvo.one" });
    assert.equal(r.problem && r.problem.code, code, `${code}: ${r.step} ${r.status.sentence}`);
  }
});
