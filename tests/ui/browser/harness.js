// The window content in Debian's Chromium, driven by playwright-core: the
// page is served from 127.0.0.1 under the program's own content-security
// policy, a scripted invoke (installed before the page's scripts) answers
// get_state from the test's snapshots and records every command, and
// Playwright's clock drives the page's timers.
"use strict";

const http = require("node:http");
const fs = require("node:fs");
const path = require("node:path");
const { chromium } = require("playwright-core");

const ROOT = path.resolve(__dirname, "../../..");
const UI = process.env.ZV_UI_DIR || path.join(ROOT, "ui");

// The policy the program serves its content with, read from its source so
// the two cannot drift.
function programPolicy() {
  const header = fs.readFileSync(path.join(ROOT, "src/app/shell_config.hpp"), "utf8");
  const m = header.match(/kContentSecurityPolicy =\s*((?:"[^"]*"\s*)+);/);
  if (!m) throw new Error("no content-security policy in shell_config.hpp");
  return Array.from(m[1].matchAll(/"([^"]*)"/g), (x) => x[1]).join("");
}

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
  ".txt": "text/plain; charset=utf-8",
  ".svg": "image/svg+xml",
};

// Serves the content folder on 127.0.0.1 with an ephemeral port.
function serve(dir) {
  const policy = programPolicy();
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    const rel = decodeURIComponent(url.pathname).replace(/^\/+/, "") || "index.html";
    if (rel === "favicon.ico") {
      res.writeHead(204);
      res.end();
      return;
    }
    const file = path.resolve(dir, rel);
    if (!file.startsWith(path.resolve(dir) + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, {
      "Content-Type": TYPES[path.extname(file)] || "application/octet-stream",
      "Content-Security-Policy": policy,
    });
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// Every key of the state tests' golden snapshot, patched per story.
function goldenSnapshot() {
  return JSON.parse(fs.readFileSync(path.join(ROOT, "tests/state/golden/snapshot_rich.json"), "utf8"));
}

// A linked, signed-in program with no phone, nothing running.
function baseSnapshot() {
  const s = goldenSnapshot();
  return Object.assign(s, {
    apiError: null,
    computerName: "Desk",
    connect: { code: null, message: null, state: "idle" },
    devices: [],
    installs: [],
    jobs: [],
    job: null,
    pairedDevices: [],
    setUpDevices: [],
    restartingDevices: [],
    problem: null,
    rememberedAppleId: null,
    signIn: { codeSentBySms: false, email: "anna@example.com", message: null, phoneNumbers: [], state: "signedIn" },
    supportInstall: { message: null, state: "idle" },
    usb: Object.assign({}, s.usb, { appleDevice: false, appleDeviceSeconds: 0, muxInterface: false, helperError: null }),
    usbDriver: "ok",
  });
}

function phone(patch) {
  return Object.assign(
    {
      apps: null,
      connection: "usb",
      developerMode: true,
      developerModeEnabled: true,
      developerModeRequired: true,
      developerModeRevealed: false,
      developerModeState: "on",
      freeApps: null,
      freeStorageMb: null,
      iosVersion: "17.4",
      name: "Anna's iPhone",
      productType: "iPhone15,2",
      restarting: false,
      tolvoApp: false,
      trust: "yes",
      trustLost: false,
      trusted: true,
      udid: "00008110-00AA",
      wifiUnavailable: false,
      wifiUpdates: false,
    },
    patch || {},
  );
}

// Installed before any script of the page: the program's bridge, scripted.
function bridgeScript() {
  window.__zv = { snapshot: null, calls: [], answers: {}, violations: [], hold: false, held: [] };
  document.addEventListener("securitypolicyviolation", (e) => {
    window.__zv.violations.push(e.violatedDirective + " " + e.blockedURI);
  });
  const invoke = (command, args) => {
    const zv = window.__zv;
    zv.calls.push({ command, args: JSON.parse(JSON.stringify(args === undefined ? {} : args)) });
    if (command === "get_state") {
      if (!zv.snapshot) return new Promise(() => {});
      return Promise.resolve(JSON.parse(JSON.stringify(zv.snapshot)));
    }
    const a = zv.answers[command];
    if (a && a.held) return new Promise((resolve, reject) => zv.held.push({ command, resolve, reject }));
    if (a && a.error !== undefined) return Promise.reject(a.error);
    return Promise.resolve(a ? a.value : null);
  };
  Object.defineProperty(window, "zovazizor", { value: Object.freeze({ invoke }) });
}

class Window {
  static async open(options) {
    const o = options || {};
    const w = new Window();
    w.server = await serve(o.dir || UI);
    w.browser = await chromium.launch({
      executablePath: process.env.ZV_CHROMIUM || "/usr/bin/chromium",
      // No name resolves to anything but loopback: a page that reaches for
      // the outside (a link opened in a tab) never leaves the machine.
      args: ["--no-sandbox", "--disable-gpu", "--font-render-hinting=none", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"],
    });
    w.context = await w.browser.newContext({ viewport: { width: 560, height: 640 }, reducedMotion: o.reducedMotion || "no-preference" });
    w.page = await w.context.newPage();
    w.errors = [];
    w.page.on("console", (m) => {
      if (m.type() === "error") w.errors.push(m.text());
    });
    w.page.on("pageerror", (e) => w.errors.push(String(e)));
    await w.page.clock.install({ time: o.time || Date.parse("2027-01-15T08:00:00Z") });
    if (o.bridge !== false) await w.page.addInitScript(bridgeScript);
    if (o.snapshot) await w.page.addInitScript((s) => (window.__zv.snapshot = s), o.snapshot);
    await w.page.goto(`http://127.0.0.1:${w.server.address().port}/${o.query || "index.html"}`);
    return w;
  }

  async setSnapshot(s) {
    await this.page.evaluate((x) => (window.__zv.snapshot = x), s);
  }
  async answer(command, value) {
    await this.page.evaluate(([c, v]) => (window.__zv.answers[c] = { value: v }), [command, value]);
  }
  async refuse(command, error) {
    await this.page.evaluate(([c, e]) => (window.__zv.answers[c] = { error: e }), [command, error]);
  }
  // The command's calls wait until `settle` answers them, in any order.
  async hold(command) {
    await this.page.evaluate((c) => (window.__zv.answers[c] = { held: true }), command);
  }
  // Answers the command's held call number `index` (from 0) with { value } or { error }.
  async settle(command, index, outcome) {
    await this.page.evaluate(
      ([c, i, o]) => {
        const call = window.__zv.held.filter((h) => h.command === c)[i];
        if (o.error !== undefined) call.reject(o.error);
        else call.resolve(o.value);
      },
      [command, index, outcome],
    );
  }
  async calls(command) {
    const all = await this.page.evaluate(() => window.__zv.calls);
    return command ? all.filter((c) => c.command === command) : all;
  }
  async violations() {
    return this.page.evaluate(() => window.__zv.violations);
  }
  // Lets the page's poll run and its promises settle.
  async tick(ms) {
    await this.page.clock.runFor(ms === undefined ? 1600 : ms);
    await this.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    await this.page.clock.runFor(1);
  }
  async shownScreen() {
    return this.page.evaluate(() => {
      const s = document.querySelector(".screen.shown");
      return s && s.dataset.screen;
    });
  }
  async text(selector) {
    return this.page.locator(selector).innerText();
  }
  async shot(dir, name, list) {
    fs.mkdirSync(dir, { recursive: true });
    await this.page.screenshot({ path: path.join(dir, name + ".png"), animations: "disabled" });
    if (list) list.push(name);
  }
  async close() {
    await this.browser.close();
    await new Promise((r) => this.server.close(r));
  }
}

// An index page a reviewer opens in a browser.
function writeIndex(dir, title, names) {
  fs.mkdirSync(dir, { recursive: true });
  const esc = (s) => s.replace(/[&<>"]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" })[c]);
  const items = names
    .map((n) => `<figure><img src="${esc(n)}.png" alt="${esc(n)}"><figcaption>${esc(n)}</figcaption></figure>`)
    .join("\n");
  fs.writeFileSync(
    path.join(dir, "index.html"),
    `<!doctype html><meta charset="utf-8"><title>${esc(title)}</title>` +
      "<style>body{font:14px sans-serif;display:flex;flex-wrap:wrap;gap:16px}figure{margin:0}img{width:280px;border:1px solid #ccc}</style>\n" +
      items + "\n",
  );
}

const SHOTS = process.env.ZV_SCREENSHOT_DIR || path.join(ROOT, "build-test/ui-screenshots");

module.exports = { Window, baseSnapshot, goldenSnapshot, phone, writeIndex, SHOTS, programPolicy };
