// The help sheet in headless Chromium: the focus, the switches under a poll,
// the confirmations, certificates and licences, and its screenshots.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { Window, baseSnapshot, phone, writeIndex, SHOTS } = require("./harness.js");

const DIR = path.join(SHOTS, "preview");
const shots = [];
const ALLOW = JSON.parse(fs.readFileSync(path.join(__dirname, "../../app/link_allow_list.json"), "utf8"));

function snap(patch) {
  return Object.assign(baseSnapshot(), patch || {});
}
const tolvo = (patch) => Object.assign({}, baseSnapshot().tolvo, patch);

// Runs a story in a fresh window that is always closed, and checks that the
// page logged no error and broke no policy.
async function story(options, body) {
  const w = await Window.open(options);
  try {
    await body(w);
    assert.deepEqual(w.errors, []);
    assert.deepEqual(await w.violations(), []);
  } finally {
    await w.close();
  }
}

async function openSheet(w) {
  await w.tick();
  await w.page.click("#help-open");
  await w.tick(10);
  assert.equal(await w.page.isVisible("#help"), true);
}

// What has the focus, as a short readable name.
const focused = (w) =>
  w.page.evaluate(() => {
    const a = document.activeElement;
    return a ? a.id || a.textContent.trim() : null;
  });

const toastShown = (w) => w.page.isVisible("#toast");

test("the sheet keeps the focus inside both ways and closes three ways", async () => {
  await story({ snapshot: snap() }, async (w) => {
    await openSheet(w);
    assert.equal(await focused(w), "help-close", "the focus moved into the panel");

    // A full cycle forwards comes back to the start; closed sections' insides
    // are not stops.
    const forward = [];
    for (let i = 0; i < 30; i++) {
      await w.page.keyboard.press("Tab");
      forward.push(await focused(w));
      if (forward[forward.length - 1] === "help-close") break;
    }
    assert.equal(forward[forward.length - 1], "help-close", "Tab wraps around");
    assert.ok(forward.includes("Trust this computer") && forward.includes("Licences"), forward.join(" | "));
    assert.ok(!forward.includes("Apple's guide") && !forward.includes("Show certificates"), "closed sections are skipped");
    assert.ok(!forward.includes("help-ask-again"), "a hidden chip is no stop");

    await w.page.keyboard.press("Shift+Tab");
    assert.equal(await focused(w), forward[forward.length - 2], "Shift+Tab wraps to the last stop");
    await w.page.keyboard.press("Tab");

    // An opened section's inside joins the cycle.
    await w.page.click("#help-devmode summary");
    const again = [];
    for (let i = 0; i < 30; i++) {
      await w.page.keyboard.press("Tab");
      again.push(await focused(w));
      if (again[again.length - 1] === "help-close") break;
    }
    assert.ok(again.includes("Apple's guide"), again.join(" | "));

    // A focus that wanders out is pulled back to the first stop.
    await w.page.evaluate(() => document.getElementById("help-open").focus());
    assert.equal(await focused(w), "help-close");

    await w.page.keyboard.press("Escape");
    await w.tick(300);
    assert.equal(await w.page.isVisible("#help"), false);
    assert.equal(await focused(w), "help-open", "the focus returns to the help button");

    await openSheet(w);
    await w.page.click("#help-close");
    await w.tick(300);
    assert.equal(await w.page.isVisible("#help"), false);

    await openSheet(w);
    await w.page.mouse.click(20, 20);
    await w.tick(300);
    assert.equal(await w.page.isVisible("#help"), false, "the backdrop closes it");
  });
});

test("a poll never undoes a switch click", async () => {
  await story({ snapshot: snap({ tolvo: tolvo({ autoUpdate: true, startWithComputer: true }) }) }, async (w) => {
    await openSheet(w);
    assert.equal(await w.page.isChecked("#help-auto-update"), true);
    await w.page.click("#help-auto-update");
    await w.tick(10);
    assert.deepEqual((await w.calls("set_auto_update")).map((c) => c.args), [{ on: false }]);
    // The program has not taken it in yet: polls still say on.
    for (let i = 0; i < 3; i++) await w.tick();
    assert.equal(await w.page.isChecked("#help-auto-update"), false);

    // Once it has, and the focus has moved on, the snapshot leads again.
    await w.setSnapshot(snap({ tolvo: tolvo({ autoUpdate: false, startWithComputer: true }) }));
    await w.page.focus("#help-close");
    await w.tick();
    assert.equal(await w.page.isChecked("#help-auto-update"), false);
    assert.equal(await w.text("#help-updates-note"), "Your apps wait for you: press Reinstall before they run out.");
    await w.setSnapshot(snap({ tolvo: tolvo({ autoUpdate: true, startWithComputer: false }) }));
    await w.tick();
    assert.equal(await w.page.isChecked("#help-auto-update"), true);
    assert.equal(await w.page.isChecked("#help-start"), false);

    await w.page.click("#help-start");
    await w.tick(10);
    assert.deepEqual((await w.calls("set_start_with_computer")).map((c) => c.args), [{ on: true }]);
  });
});

test("a declined confirmation sends nothing", async () => {
  await story({ snapshot: snap() }, async (w) => {
    await w.answer("list_certificates", [{ serialNumber: "S1", name: "Dev", machineName: "Desk", madeByZovazizor: true }]);
    await openSheet(w);

    let asked = null;
    w.page.once("dialog", (d) => ((asked = d.message()), d.dismiss()));
    await w.page.click("#help-unlink");
    await w.tick(10);
    assert.equal(asked, "Zovazedez stops updating your apps by itself. Unlink it from your Tolvo account?");
    assert.equal((await w.calls("unlink_tolvo")).length, 0);
    w.page.once("dialog", (d) => d.accept());
    await w.page.click("#help-unlink");
    await w.tick(10);
    assert.equal((await w.calls("unlink_tolvo")).length, 1);

    await w.page.click("#help-certificates summary");
    await w.page.click("#help-show-certificates");
    await w.tick(10);
    w.page.once("dialog", (d) => ((asked = d.message()), d.dismiss()));
    await w.page.click("#help-cert-list .chip");
    await w.tick(10);
    assert.equal(asked, "Apps signed with this certificate will stop opening. Remove it?");
    assert.equal((await w.calls("revoke_certificate")).length, 0);
  });
});

test("certificates: failures stay in the list, a removal asks for the list again", async () => {
  await story({ snapshot: snap() }, async (w) => {
    await openSheet(w);
    await w.page.click("#help-certificates summary");

    await w.refuse("list_certificates", "Apple isn't answering right now.");
    await w.page.click("#help-show-certificates");
    await w.tick(10);
    assert.equal(await w.text("#help-cert-list .bad"), "Apple isn't answering right now.");
    assert.equal(await toastShown(w), false, "no toast for the list's failures");

    await w.answer("list_certificates", [
      { serialNumber: "S1", name: "Dev", machineName: "Desk", madeByZovazizor: true },
      { serialNumber: "S2", name: "Work laptop cert", machineName: "", madeByZovazizor: false },
      { serialNumber: "", name: "", machineName: "", madeByZovazizor: false },
    ]);
    await w.page.click("#help-show-certificates");
    await w.tick(10);
    const rows = await w.page.$$eval("#help-cert-list .cert", (els) =>
      els.map((e) => [e.querySelector("b").textContent, e.querySelector(".muted").textContent, !!e.querySelector(".chip")]),
    );
    assert.deepEqual(rows, [
      ["Desk", "Made by Zovazedez", true],
      ["Work laptop cert", "Made elsewhere", true],
      ["Certificate", "Made elsewhere", false],
    ]);

    w.page.once("dialog", (d) => d.accept());
    await w.page.click("#help-cert-list .cert:nth-child(2) .chip");
    await w.tick(10);
    assert.deepEqual((await w.calls("revoke_certificate")).map((c) => c.args), [{ serialNumber: "S2" }]);
    assert.equal((await w.calls("list_certificates")).length, 3, "asked again after the removal");

    await w.refuse("revoke_certificate", "Apple didn't remove it.");
    w.page.once("dialog", (d) => d.accept());
    await w.page.click("#help-cert-list .cert:nth-child(1) .chip");
    await w.tick(10);
    assert.equal(await w.text("#help-cert-list .bad"), "Apple didn't remove it.");
    assert.equal(await toastShown(w), false);
    assert.equal((await w.calls("list_certificates")).length, 3, "no new list after a failed removal");
  });
});

test("Licences are asked for once; a failure is silent and asked again", async () => {
  await story({ snapshot: snap({ platform: "windows" }) }, async (w) => {
    await openSheet(w);
    await w.refuse("third_party_licenses", "Not there.");
    await w.page.click("#help-licences summary");
    await w.tick(10);
    assert.equal(await w.page.textContent("#help-licence-text"), "");
    assert.equal(await toastShown(w), false);

    await w.answer("third_party_licenses", "GNU LESSER GENERAL PUBLIC LICENSE\n\u240C\nVersion 2.1");
    await w.page.click("#help-licences summary");
    await w.page.click("#help-licences summary");
    await w.tick(10);
    await w.page.click("#help-licences summary");
    await w.page.click("#help-licences summary");
    await w.tick(10);
    assert.equal((await w.calls("third_party_licenses")).length, 2);
    assert.match(await w.page.textContent("#help-licence-text"), /^GNU LESSER/);
  });
});

test("links go through the program and the trust chip pairs the main phone", async () => {
  await story({ snapshot: snap({ devices: [phone({ trusted: false, trust: "lost", trustLost: true })] }) }, async (w) => {
    await openSheet(w);
    await w.page.click("#help-devmode summary");
    await w.page.click("text=Apple's guide");
    await w.tick(10);
    assert.deepEqual((await w.calls("open_link")).map((c) => c.args.url), [ALLOW[0]]);
    assert.equal(w.page.url().endsWith("index.html"), true, "the page itself never navigates");

    assert.equal(await w.shownScreen(), "trust");
    await w.page.click("#help-trust summary");
    await w.page.click("#help-ask-again");
    await w.tick(10);
    assert.deepEqual((await w.calls("pair_device")).map((c) => c.args), [{ udid: "00008110-00AA" }]);

    await w.setSnapshot(snap({ devices: [phone()] }));
    await w.tick();
    assert.equal(await w.page.isVisible("#help-ask-again"), false, "only while the trust screen offers it");
  });
});

test("screenshots of the open sheet", async () => {
  const s = snap({
    platform: "windows",
    usb: Object.assign({}, baseSnapshot().usb, {
      appleDevice: true,
      appleDriver: false,
      path: "builtIn",
      helperError: "The built-in connection stopped, so open Tolvo Zovazedez again.",
    }),
    tolvo: tolvo({ autoUpdate: true, updater: { lastDone: "Updated Demo today at 09:12.", problem: null, renewalProblem: null } }),
  });
  await story({ snapshot: s, reducedMotion: "reduce" }, async (w) => {
    await w.answer("list_certificates", [
      { serialNumber: "S1", name: "Dev", machineName: "Desk", madeByZovazizor: true },
      { serialNumber: "S2", name: "Work laptop cert", machineName: "", madeByZovazizor: false },
    ]);
    await openSheet(w);
    await w.shot(DIR, "help-signed-in-and-linked", shots);
    await w.page.click("#help-certificates summary");
    await w.page.click("#help-show-certificates");
    await w.tick(10);
    await w.page.evaluate(() => document.getElementById("help-certificates").scrollIntoView());
    await w.shot(DIR, "help-certificates", shots);
    await w.page.click("#help-diagnostics summary");
    assert.match(await w.text("#help-rows"), /Built-in connection/);
    await w.page.evaluate(() => document.getElementById("help-diagnostics").scrollIntoView());
    await w.shot(DIR, "help-diagnostics", shots);
  });
});

// Every text the page draws comes from the page's own Inter, as the browser
// reports the fonts it used per node; the licence's form-feed sign is the
// one character the font does not carry.
test("every text is drawn in Inter", async (t) => {
  const dir = process.env.ZV_UI_DIR || path.join(__dirname, "../../../ui");
  if (!fs.existsSync(path.join(dir, "fonts/inter-latin-wght.woff2"))) {
    t.skip("the assembled content (ZV_UI_DIR) is not built");
    return;
  }
  const s = snap({ platform: "windows", devices: [phone({ trusted: false, trust: "asking" })] });
  await story({ snapshot: s, dir }, async (w) => {
    await w.answer("third_party_licenses", "GNU LESSER GENERAL PUBLIC LICENSE\n\u240C\nVersion 2.1, February 1999");
    await w.answer("list_certificates", [{ serialNumber: "S1", name: "Dev", machineName: "Desk", madeByZovazizor: true }]);
    await openSheet(w);
    for (const id of ["help-trust", "help-devmode", "help-untrusted", "help-driver", "help-diagnostics", "help-free", "help-certificates", "help-licences"])
      await w.page.click(`#${id} summary`);
    await w.page.click("#help-show-certificates");
    await w.tick(10);
    await w.page.evaluate(() => document.fonts.ready);
    // Held still, so no poll redraws a node while it is being asked about.
    await w.page.clock.pauseAt((await w.page.evaluate(() => Date.now())) + 1000);

    const cdp = await w.context.newCDPSession(w.page);
    await cdp.send("DOM.enable");
    await cdp.send("CSS.enable");
    const { root } = await cdp.send("DOM.getDocument", { depth: -1 });
    const { nodeIds } = await cdp.send("DOM.querySelectorAll", { nodeId: root.nodeId, selector: "body *" });
    const licence = (await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector: "#help-licence-text" })).nodeId;
    let drawn = 0;
    let gone = 0;
    const others = [];
    for (const nodeId of nodeIds) {
      // A node the drawn phone replaced meanwhile is gone; its successor is
      // drawn the same way.
      const answer = await cdp.send("CSS.getPlatformFontsForNode", { nodeId }).catch(() => null);
      if (!answer) {
        gone++;
        continue;
      }
      const { fonts } = answer;
      for (const f of fonts) {
        drawn += f.glyphCount;
        const inter = f.familyName === "Inter" && f.isCustomFont;
        if (!inter && !(nodeId === licence && f.glyphCount === 1)) others.push(`${nodeId}: ${f.familyName} ${f.glyphCount}`);
      }
    }
    assert.ok(drawn > 500, "the page drew its texts");
    assert.ok(gone < nodeIds.length / 4, `${gone} of ${nodeIds.length} nodes went away`);
    assert.deepEqual(others, []);
  });
});

// One index over every picture in the folder, whichever file ran last.
test.after(() => {
  if (!fs.existsSync(DIR)) return;
  const names = fs.readdirSync(DIR).filter((f) => f.endsWith(".png")).map((f) => f.slice(0, -4)).sort();
  writeIndex(DIR, "Preview scenes and the help sheet", names);
});
