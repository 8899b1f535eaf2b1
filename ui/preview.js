// Preview mode: the page opened in a plain browser with ?preview=NAME runs
// against a made-up program. Inside the program (its bridge present) or
// without the parameter this file does nothing.
"use strict";

(function () {
  if (window.zovazizor && typeof window.zovazizor.invoke === "function") return;
  let params;
  try {
    params = new URLSearchParams(window.location.search);
  } catch (e) {
    return;
  }
  const name = params.get("preview");
  if (!name) return;

  const S = window.ZovazizorScenes;
  const model = params.get("model");
  const startedAt = Date.now();
  const SEEN_KEY = "tolvo:untrusted-seen";

  const DRIVER_SCENES = [
    "welcome",
    "connect",
    "connecting",
    "signin",
    "plug",
    "trust",
    "devmode",
    "untrusted",
    "done",
    "opening",
    "tolvoapp",
    "waiting",
    "allset",
  ];

  const notSetUp = { setUpDevices: [], pairedDevices: [], installs: [] };
  const signedOut = { signIn: { codeSentBySms: false, email: null, message: null, phoneNumbers: [], state: "signedOut" } };

  function finishedJob(now) {
    const app = S.APP;
    return {
      appName: app.name,
      bundleId: app.bundleId,
      code: null,
      deviceUdid: S.UDID,
      expiresAt: null,
      finishedAt: new Date(now - 30000).toISOString(),
      id: "44444444-4444-4444-8444-444444444444",
      message: "",
      progress: 1,
      startedAt: new Date(now - 120000).toISOString(),
      state: "done",
    };
  }

  // The phone of the Developer Mode scene: off on the cable, gone while it
  // restarts, back and not yet trusted, asking to confirm, then on.
  function devModePhone(b, elapsed) {
    const phone = b.devices[0];
    const off = { developerMode: false, developerModeEnabled: false, developerModeState: "off", apps: [] };
    if (elapsed < 15000) return { phone: off };
    if (elapsed < 22000) return { devices: [], restartingDevices: [{ name: phone.name, udid: phone.udid }] };
    if (elapsed < 24000) return { phone: Object.assign({}, off, { trust: "no", trusted: false }) };
    if (elapsed < 36000) return { phone: off };
    return {};
  }

  function driverPatch(b, now) {
    const elapsed = now - startedAt;
    const unlinked = { tolvo: Object.assign({}, b.tolvo, { account: null }) };
    switch (name) {
      case "welcome":
      case "connect":
        return Object.assign({}, unlinked, signedOut, notSetUp, { devices: [] });
      case "connecting":
        return Object.assign({}, unlinked, signedOut, notSetUp, {
          devices: [],
          connect: { code: "KQ7M-4TXD", message: null, state: "waiting" },
        });
      case "signin":
        return Object.assign({}, signedOut, notSetUp, { devices: [] });
      case "plug":
        return Object.assign({}, notSetUp, { devices: [] });
      case "trust":
        return Object.assign({ phone: { trust: "asking", trusted: false } }, notSetUp);
      case "devmode":
        return Object.assign(devModePhone(b, elapsed), notSetUp);
      case "untrusted":
      case "done":
        return { jobs: [finishedJob(now)] };
      case "opening":
        return { opening: { appId: S.APP.id, name: S.APP.name } };
      case "tolvoapp":
        return { phone: { tolvoApp: false } };
      case "waiting":
        return {
          tolvo: Object.assign({}, b.tolvo, {
            updater: Object.assign({}, b.tolvo.updater, {
              waiting: [{ appName: S.APP.name, deviceName: "Anna's iPhone", since: new Date(now - 300000).toISOString(), wifiName: "Home" }],
            }),
          }),
        };
      case "allset":
        // A moment of setup first, so the all-set that follows is the fresh one.
        return elapsed < 2000 ? Object.assign({ phone: { trust: "asking", trusted: false } }, notSetUp) : {};
      default:
        return {};
    }
  }

  function snapshot() {
    const now = Date.now();
    let s = DRIVER_SCENES.includes(name) || !S.NAMES.includes(name) ? null : S.scene(name, now);
    if (!s) {
      const b = S.base(now);
      s = S.apply(b, driverPatch(b, now));
    }
    if (model) s.devices = s.devices.map((d) => Object.assign({}, d, { productType: model }));
    return s;
  }

  try {
    if (name === "untrusted") window.localStorage.removeItem(SEEN_KEY);
    if (name === "done") window.localStorage.setItem(SEEN_KEY, JSON.stringify([S.base(startedAt).signIn.email]));
  } catch (e) {
    /* a browser without storage shows the scene as it comes */
  }

  function invoke(command, args) {
    switch (command) {
      case "get_state":
        return Promise.resolve(snapshot());
      case "open_link":
        window.open(String((args && args.url) || ""), "_blank", "noopener");
        return Promise.resolve(null);
      case "third_party_licenses":
        return Promise.resolve("");
      case "list_certificates":
        return Promise.resolve([]);
      default:
        return Promise.resolve(null);
    }
  }

  function label() {
    const box = document.createElement("div");
    box.className = "preview-label";
    box.appendChild(document.createTextNode(`Preview: ${name} · `));
    const again = document.createElement("a");
    again.href = window.location.href;
    again.textContent = "Play again";
    again.addEventListener("click", (e) => {
      e.preventDefault();
      window.location.reload();
    });
    box.appendChild(again);
    document.body.appendChild(box);
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", label);
  else label();

  window.ZovazizorPreview = Object.freeze({ scene: name, startedAt, invoke, skipWelcome: name !== "welcome" });
})();
