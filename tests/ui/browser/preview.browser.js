// Preview mode in a plain browser: the substitute bridge, the label, the
// scripted scenes, and a screenshot of every scene for review.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { Window, baseSnapshot, writeIndex, SHOTS } = require("./harness.js");
const S = require("../../../ui/scenes.js");

const DIR = path.join(SHOTS, "preview");

async function story(options, body) {
  const w = await Window.open(options);
  try {
    await body(w);
    assert.deepEqual(w.errors, []);
    // Without the scripted bridge there is no recorder of policy breaches;
    // the console still reports them as errors.
    if (options.bridge !== false) assert.deepEqual(await w.violations(), []);
  } finally {
    await w.close();
  }
}

const previewInvoke = (w, command, args) => w.page.evaluate(([c, a]) => window.ZovazizorPreview.invoke(c, a), [command, args || {}]);

test("a preview without the bridge: its label, its answers and a link in a new tab", async () => {
  await story({ bridge: false, query: "index.html?preview=trust" }, async (w) => {
    await w.tick();
    assert.equal(await w.shownScreen(), "trust", "the welcome is skipped");
    assert.equal(await w.text(".preview-label"), "Preview: trust · Play again");
    assert.deepEqual(await previewInvoke(w, "list_certificates"), []);
    assert.equal(await previewInvoke(w, "third_party_licenses"), "");
    assert.equal(await previewInvoke(w, "sign_out"), null);
    const s = await previewInvoke(w, "get_state");
    assert.deepEqual(Object.keys(s).sort(), Object.keys(baseSnapshot()).sort());

    // The link opens in a tab of its own; nothing leaves the machine.
    await w.context.route(/^https:/, (route) => route.fulfill({ status: 200, contentType: "text/plain", body: "outside" }));
    await w.page.click("#help-open");
    await w.page.click("#help-devmode summary");
    const [tab] = await Promise.all([w.context.waitForEvent("page"), w.page.click("text=Apple's guide")]);
    await tab.waitForLoadState();
    assert.match(tab.url(), /^https:\/\/developer\.apple\.com\//);
    assert.match(w.page.url(), /preview=trust$/);

    // Play again reloads the page.
    await w.page.evaluate(() => (window.__before = true));
    await Promise.all([w.page.waitForEvent("load"), w.page.click(".preview-label a")]);
    assert.equal(await w.page.evaluate(() => window.__before === undefined), true);
  });
});

test("the welcome scene shows the welcome; the program's bridge turns preview off", async () => {
  await story({ bridge: false, query: "index.html?preview=welcome" }, async (w) => {
    await w.tick();
    assert.equal(await w.shownScreen(), "welcome");
  });
  const s = baseSnapshot();
  await story({ snapshot: s, query: "index.html?preview=trust" }, async (w) => {
    await w.tick();
    assert.equal(await w.page.evaluate(() => window.ZovazizorPreview === undefined), true);
    assert.equal(await w.page.$(".preview-label"), null);
    assert.notEqual(await w.shownScreen(), "trust");
  });
});

test("the Developer Mode scene's phone follows its script; model and storage scenes", async () => {
  await story({ bridge: false, query: "index.html?preview=devmode&model=iPhone10,3" }, async (w) => {
    // The script counts from the page's start; the clock is held still so
    // each reading lands at an exact second of it. It is held just before the
    // first reading rather than a moment after now: on a loaded machine that
    // moment can pass before the pause is asked for, and a clock cannot be
    // held in the past.
    const startedAt = await w.page.evaluate(() => window.ZovazizorPreview.startedAt);
    await w.page.clock.pauseAt(startedAt + 14000);
    const phoneAt = async (ms) => {
      const now = await w.page.evaluate(() => Date.now());
      await w.page.clock.runFor(startedAt + ms - now);
      const s = await previewInvoke(w, "get_state");
      const d = s.devices[0];
      return d ? [d.productType, d.developerModeState, d.trusted, s.restartingDevices.length] : ["gone", s.restartingDevices.length];
    };
    assert.deepEqual(await phoneAt(14900), ["iPhone10,3", "off", true, 0]);
    assert.deepEqual(await phoneAt(15100), ["gone", 1]);
    assert.deepEqual(await phoneAt(21900), ["gone", 1]);
    assert.deepEqual(await phoneAt(22100), ["iPhone10,3", "off", false, 0]);
    assert.deepEqual(await phoneAt(24100), ["iPhone10,3", "off", true, 0]);
    assert.deepEqual(await phoneAt(35900), ["iPhone10,3", "off", true, 0]);
    assert.deepEqual(await phoneAt(36100), ["iPhone10,3", "on", true, 0]);
  });
  await story({ bridge: false, query: "index.html?preview=untrusted" }, async (w) => {
    await w.page.evaluate(() => localStorage.setItem("tolvo:untrusted-seen", '["anna@example.com"]'));
    await w.page.reload();
    await w.tick();
    assert.equal(await w.page.evaluate(() => localStorage.getItem("tolvo:untrusted-seen")), null);
    assert.equal(await w.shownScreen(), "untrusted");
  });
  await story({ bridge: false, query: "index.html?preview=done" }, async (w) => {
    await w.tick();
    assert.equal(await w.page.evaluate(() => localStorage.getItem("tolvo:untrusted-seen")), '["anna@example.com"]');
    assert.equal(await w.shownScreen(), "allset");
  });
});

test("a screenshot of every scene", async () => {
  const driver = ["welcome", "connect", "connecting", "signin", "plug", "trust", "untrusted", "done", "opening", "tolvoapp", "waiting", "ready"];
  const names = [];
  await story({ bridge: false, query: "index.html?preview=welcome", reducedMotion: "reduce" }, async (w) => {
    const port = new URL(w.page.url()).port;
    const shoot = async (scene, query, at) => {
      await w.page.goto(`http://127.0.0.1:${port}/index.html?preview=${query || scene}`);
      await w.tick(at || 1600);
      const name = at ? `${scene}-${Math.round(at / 1000)}s` : scene;
      await w.shot(DIR, "scene-" + name);
      names.push("scene-" + name);
    };
    for (const scene of driver.concat(S.NAMES)) await shoot(scene);
    for (const at of [1600, 15600, 22600, 24600, 36600]) await shoot("devmode", "devmode", at);
    await shoot("allset", "allset", 2600);
  });
  assert.equal(names.length, driver.length + S.NAMES.length + 6);
});

// One index over every picture in the folder, whichever file ran last.
test.after(() => {
  if (!fs.existsSync(DIR)) return;
  const names = fs.readdirSync(DIR).filter((f) => f.endsWith(".png")).map((f) => f.slice(0, -4)).sort();
  writeIndex(DIR, "Preview scenes and the help sheet", names);
});
