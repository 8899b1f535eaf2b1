// Every decision of the window that does not touch the page: which screen
// to show and with which words, as pure functions of the snapshot, the time
// (milliseconds) and their arguments. Loaded as one global in the page and as
// a module under Node, where the tests run it.
"use strict";

(function (root) {
  // The web service's site as people see it (the host of the program's
  // site setting; a test keeps the two equal).
  const SITE = "tolvo.one";

  const RUNNING = ["connecting", "downloading", "signing", "installing"];
  const RETRYING = "Couldn't reach Apple, trying again";
  const SETTING_UP_AFTER_S = 10;
  const NO_DRIVER_AFTER_S = 60;
  const STUCK_TRUST_AFTER_S = 60;
  const RECENT_MS = 600000;
  const GUIDE_SUCCESS_MS = 2600;
  const GUIDE_RESTART_MS = 150000;
  const ALLSET_HIDE_MS = 5000;
  const FOUND_MS = 1800;
  const FOUND_REDRAW_MS = 1850;
  const POLL_MS = 1500;
  const UNTRUSTED_SEEN_KEY = "tolvo:untrusted-seen";

  const list = (v) => (Array.isArray(v) ? v : []);
  const text = (v) => (typeof v === "string" ? v : "");
  const num = (v) => {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  };
  const devicesOf = (state) => list(state && state.devices);
  const signInOf = (state) => (state && state.signIn) || {};
  const supportOf = (state) => (state && state.supportInstall) || { state: "idle" };
  const connectOf = (state) => (state && state.connect) || { state: "idle" };

  function isLinked(state) {
    return text(state && state.tolvo && state.tolvo.account) !== "";
  }

  function mainDevice(state) {
    const devices = devicesOf(state);
    return devices.find((d) => d && d.trusted === true) || devices[0] || null;
  }

  function isSetUp(state) {
    if (!state) return false;
    if (list(state.setUpDevices).length || list(state.pairedDevices).length) return true;
    if (list(state.installs).length) return true;
    return devicesOf(state).some(
      (d) =>
        d &&
        d.trusted === true &&
        (d.developerModeRequired === false || d.developerModeEnabled === true),
    );
  }

  // What a plugged-in iPhone is waiting for before it is listed; null when
  // there is nothing to say.
  function usbSetup(state) {
    if (!state || state.platform !== "windows") return null;
    if (supportOf(state).state === "running") return "installing";
    const usb = state.usb;
    if (!usb || usb.appleDevice !== true) return null;
    if (devicesOf(state).some((d) => d && (d.connection === "usb" || d.trusted === true)))
      return null;
    if (usb.starting) return "connecting";
    if (usb.muxInterface) return "trust";
    const seconds = num(usb.appleDeviceSeconds);
    if (usb.appleDriver) return seconds >= SETTING_UP_AFTER_S ? "settingUp" : "connecting";
    if (seconds < NO_DRIVER_AFTER_S) return "connecting";
    // Installing the support again would change nothing: it is there and did
    // not start for this phone.
    return usb.supportInstalled === true ? "notRunning" : "noDriver";
  }

  function hasSet(collection, value) {
    if (!collection) return false;
    if (typeof collection.has === "function") return collection.has(value);
    return list(collection).includes(value);
  }

  function recentFinished(state, dismissed, now) {
    for (const job of list(state && state.jobs)) {
      if (!job || (job.state !== "done" && job.state !== "failed")) continue;
      if (hasSet(dismissed, job.id)) continue;
      if (!job.finishedAt) continue;
      const at = Date.parse(job.finishedAt);
      if (!Number.isFinite(at)) continue;
      if (now - at < RECENT_MS) return job;
    }
    return null;
  }

  function appleIdOf(state) {
    const s = signInOf(state);
    return text(s.email) || text(state && state.rememberedAppleId);
  }

  function untrustedGuide(state, job, seen) {
    if (!job || job.state !== "done") return false;
    const email = text(signInOf(state).email);
    return email !== "" && !hasSet(seen, email);
  }

  function pickScreen(state, dismissed, now, extra) {
    const x = extra || {};
    const signIn = signInOf(state);
    if (signIn.state === "needsCode") return { screen: "code" };
    if (!isLinked(state)) return { screen: x.started ? "connect" : "welcome" };
    if (signIn.state === "signingIn") return { screen: "signing" };
    if (signIn.state !== "signedIn") return { screen: "signin" };
    if (x.guide) return { screen: "devmode", guide: x.guide, device: mainDevice(state) };
    const setUp = isSetUp(state);
    const setup = usbSetup(state);
    if (setup === "installing") return { screen: "driver", setup: "installing" };
    if (state.usbDriver === "missing") return { screen: "driver", setup: "missing" };
    if (setup === "trust") return { screen: "trust", device: null, setup: "trust" };
    if (setup && !(setUp && (setup === "connecting" || setup === "settingUp")))
      return { screen: "driver", setup };
    const device = mainDevice(state);
    if (!device) return { screen: setUp ? "allset" : "plug" };
    if (!device.trusted) return { screen: "trust", device };
    if (device.developerModeRequired && device.developerModeEnabled === false) {
      return {
        screen: "devmode",
        device,
        guide: {
          udid: device.udid,
          name: device.name,
          productType: device.productType || "",
          phase: "manual",
          since: now,
        },
      };
    }
    if (
      !setUp &&
      device.developerModeRequired &&
      (device.developerModeEnabled === null || device.developerModeEnabled === undefined)
    )
      return { screen: "loading", device };
    const finished = recentFinished(state, dismissed, now);
    if (finished && finished.state === "done" && untrustedGuide(state, finished, x.seen))
      return { screen: "untrusted", job: finished, device };
    return { screen: "allset", device };
  }

  const DOT_POSITIONS = Object.freeze({
    welcome: 0,
    connect: 1,
    signin: 2,
    signing: 2,
    code: 2,
    driver: 3,
    plug: 3,
    trust: 4,
    devmode: 5,
  });

  // {count, position} on a setup screen; null elsewhere or once set up.
  function setupDots(state, screen) {
    if (!(screen in DOT_POSITIONS) || isSetUp(state)) return null;
    const device = mainDevice(state);
    const count = device && device.developerModeRequired === false ? 5 : 6;
    return { count, position: DOT_POSITIONS[screen] };
  }

  function connectView(state, site) {
    const s = site || SITE;
    const c = connectOf(state);
    const view = { title: "Link your Tolvo account", lead: `One tap on ${s}.` };
    if (c.state === "waiting") {
      return Object.assign(view, {
        showContinue: false,
        waiting: `Waiting for you on ${s}`,
        showCancel: true,
      });
    }
    if (c.state === "failed" && text(c.message)) view.lead = c.message;
    return Object.assign(view, { showContinue: true, waiting: "", showCancel: false });
  }

  function computerLabel(state) {
    return text(state && state.computerName).trim() || "This computer";
  }

  function signingView(state) {
    if (signInOf(state).message === RETRYING) return { lead: RETRYING + "…", showRetry: true };
    return { lead: "Talking to Apple…", showRetry: false };
  }

  function helperLine(state) {
    if (!state || state.platform !== "windows") return "";
    const usb = state.usb || {};
    if (usb.path === "apple") return "";
    return text(usb.helperError);
  }

  // The driver screen. This program adds iPhone support through the
  // system's software installer (the usbmuxd package), so its words say so.
  function driverView(state, setup) {
    const support = supportOf(state);
    const install = { label: "Install iPhone support", command: "install_iphone_support" };
    switch (setup) {
      case "installing":
        return {
          title: "Adding iPhone support",
          lead: text(support.message) || "Installing iPhone support…",
          primary: null,
          secondary: null,
          error: "",
          foot: "",
          busy: true,
        };
      case "connecting":
        return {
          title: "Getting your iPhone ready",
          lead: "Keep it plugged in and unlocked. The first time can take a minute.",
          primary: null,
          secondary: null,
          error: helperLine(state),
          foot: "",
          busy: true,
        };
      // Linux has no store or settings page that finishes the set-up: the
      // one piece that can be missing is the iPhone support package, which
      // "Get it now" installs.
      case "settingUp":
        return {
          title: "This computer is still setting up your iPhone",
          lead: "It needs one more piece: iPhone support.",
          primary: { label: "Get it now", command: install.command },
          secondary: null,
          error: helperLine(state),
          foot: "This installs the iPhone support package (usbmuxd), then plug your iPhone in again.",
          busy: false,
        };
      // The system starts iPhone support when a phone is plugged in; when
      // that did not happen, plugging in again is what starts it.
      case "notRunning":
        return {
          title: "iPhone support isn't running",
          lead: "It's installed, but it didn't start for your iPhone. Unplug your iPhone and plug it in again.",
          primary: null,
          secondary: null,
          error: helperLine(state),
          foot: "Still not working? Restart the computer, then plug your iPhone in again.",
          busy: false,
        };
      default: {
        const failed = support.state === "failed";
        return {
          title: "Add iPhone support",
          lead:
            setup === "noDriver"
              ? "This computer has no iPhone support yet. Zovazedez can add it."
              : "This computer needs iPhone support to see your iPhone.",
          primary: { label: failed ? "Try again" : install.label, command: install.command },
          secondary: null,
          error: failed ? text(support.message) : helperLine(state),
          foot:
            support.state === "done"
              ? text(support.message)
              : "This installs the iPhone support package (usbmuxd) with your system's software installer.",
          busy: false,
        };
      }
    }
  }

  function trustView(picked, state) {
    const title = "Tap Trust on your iPhone";
    const device = picked && picked.device;
    if (device && device.trustLost === true)
      return { title, lead: "Your iPhone forgot this computer.", askAgain: true, foot: "" };
    if (!device) {
      const stuck = num(state && state.usb && state.usb.appleDeviceSeconds) >= STUCK_TRUST_AFTER_S;
      return {
        title,
        lead: "Unlock it first.",
        askAgain: false,
        foot: stuck ? "Still waiting? Unplug your iPhone, plug it in again and unlock it." : "",
      };
    }
    return { title, lead: "Unlock it first.", askAgain: true, foot: "" };
  }

  function devModeGuide(prev, state, now) {
    const devices = devicesOf(state);
    if (!prev) {
      const d = devices.find(
        (p) =>
          p &&
          p.connection === "usb" &&
          p.trusted === true &&
          p.developerModeRequired &&
          p.developerModeEnabled === false,
      );
      if (!d) return null;
      return {
        udid: d.udid,
        name: d.name,
        productType: d.productType || "",
        phase: "steps",
        since: now,
      };
    }
    if (prev.phase === "success") return now - prev.since >= GUIDE_SUCCESS_MS ? null : prev;
    const d = devices.find((p) => p && p.udid === prev.udid);
    if (d && d.developerModeEnabled === true)
      return Object.assign({}, prev, { phase: "success", since: now });
    if (!d || (prev.phase === "steps" && d.connection !== "usb")) {
      if (prev.phase === "restarting")
        return now - prev.since >= GUIDE_RESTART_MS ? null : prev;
      return Object.assign({}, prev, { phase: "restarting", since: now });
    }
    if (prev.phase === "restarting") return Object.assign({}, prev, { phase: "unlock", since: now });
    return prev;
  }

  // "Start over": the alert was cancelled, so the switch goes on again.
  function restartGuide(guide, now) {
    return Object.assign({}, guide, { phase: "steps", since: now });
  }

  function devModeTitle(guide) {
    switch (guide && guide.phase) {
      case "restarting":
        return "Your iPhone is restarting";
      case "unlock":
        return "Almost there";
      case "success":
        return "Developer Mode is on";
      default:
        return "Allow your own apps";
    }
  }

  // The lead's lines; null when the lead is hidden.
  function devModeLead(guide) {
    switch (guide && guide.phase) {
      case "restarting":
        return ["It comes back by itself."];
      case "unlock":
        return ["Unlock it, then tap Turn On."];
      case "success":
        return null;
      default:
        return ["Turn on Developer Mode.", "The guide shows you how."];
    }
  }

  // The script the drawn iPhone plays in each phase, and whether it loops.
  function devModeScript(guide) {
    switch (guide && guide.phase) {
      case "restarting":
        return { name: "devRestart", loop: true };
      case "unlock":
        return { name: "devUnlock", loop: true };
      case "success":
        return { name: "devSuccess", loop: false };
      case "manual":
        return { name: "devFull", loop: true };
      default:
        return { name: "devSteps", loop: true };
    }
  }

  function allsetView(state, fresh, site) {
    const s = site || SITE;
    const devices = devicesOf(state);
    const here = devices.find((d) => d && d.trusted === true);
    const known =
      here ||
      list(state && state.setUpDevices)[0] ||
      list(state && state.pairedDevices)[0] ||
      (list(state && state.installs)[0] ? { name: list(state.installs)[0].deviceName } : null);
    const name = text(known && known.name).trim();
    const install = `Install your apps from ${s}.`;
    if (fresh)
      return {
        title: "You're all set",
        lead: [install, "You won't need this window again."],
        foot: "",
      };
    return {
      title: "All set",
      lead: name ? [`${name} is set up.`, install] : [install],
      foot: name && !here ? `${name} isn't nearby right now` : "",
    };
  }

  // The all-set countdown at `now`: the number shown, the wait to the next
  // tick, and whether the time is up.
  function closesIn(hideAt, now) {
    const remaining = hideAt - now;
    if (remaining <= 0) return { done: true, seconds: 0, next: 0, text: "" };
    const seconds = Math.max(1, Math.ceil(remaining / 1000));
    const next = Math.min(1000, remaining % 1000 || 1000);
    return { done: false, seconds, next, text: `Closes in ${seconds} s` };
  }

  function noticeLasts(message) {
    const n = Array.from(String(message)).length;
    return Math.max(6000, Math.min(9000, 60 * n));
  }

  // Whether the poll timer asks for a snapshot now.
  function shouldPoll(state, visible) {
    if (visible) return true;
    if (!state) return false;
    if (signInOf(state).state === "signingIn") return true;
    return list(state.jobs).some((j) => j && RUNNING.includes(j.state));
  }

  // The code field's value: digits only, at most six.
  function codeDigits(value) {
    return String(value).replace(/[^0-9]/g, "").slice(0, 6);
  }

  // The chips' key: rebuilt only when the (id, number) pairs change.
  function phoneNumbersKey(state) {
    return JSON.stringify(list(signInOf(state).phoneNumbers).map((p) => [p.id, p.number]));
  }

  const HOME_FRAMES = [
    "iPhone8,4",
    "iPhone9,1",
    "iPhone9,3",
    "iPhone10,1",
    "iPhone10,4",
    "iPhone12,8",
    "iPhone14,6",
  ];
  const NOTCH_FRAMES = [
    "iPhone10,3",
    "iPhone10,6",
    "iPhone12,1",
    "iPhone12,3",
    "iPhone12,5",
    "iPhone14,2",
    "iPhone14,3",
    "iPhone14,4",
    "iPhone14,5",
    "iPhone14,7",
    "iPhone14,8",
    "iPhone17,5",
  ];

  function phoneFrame(productType) {
    const p = text(productType);
    if (HOME_FRAMES.includes(p)) return "home";
    if (NOTCH_FRAMES.includes(p) || /^iPhone1[13],\d+$/.test(p)) return "notch";
    return "island";
  }

  const GUIDE_CAPTIONS = Object.freeze({
    trust: Object.freeze(["Unlock your iPhone", "Tap Trust", "Enter your passcode"]),
    dev: Object.freeze([
      "Open Settings",
      "Tap Privacy & Security",
      "Scroll down and tap Developer Mode",
      "Turn on Developer Mode",
      "Tap Restart",
      "Your iPhone restarts by itself",
      "Unlock it, then tap Turn On",
      "Enter your passcode",
      "That's it",
    ]),
    untrusted: Object.freeze([
      "Your app says Untrusted Developer the first time",
      "Open Settings, then General",
      "Tap VPN & Device Management",
      "Tap your Apple ID",
      "Tap Trust, then Trust again",
    ]),
  });

  // A caption as a sentence of the lead.
  function captionSentence(caption) {
    const c = text(caption);
    return /[.!?…]$/.test(c) ? c : c + ".";
  }

  // The e-mails of "tolvo:untrusted-seen"; anything unreadable is none.
  function readSeen(raw) {
    try {
      const v = JSON.parse(raw);
      return Array.isArray(v) ? v.filter((e) => typeof e === "string") : [];
    } catch (e) {
      return [];
    }
  }

  // ---- The help sheet ----

  // How the program reaches the phone, by the snapshot's usb.path word. On
  // this desktop "apple" is the system's multiplexer (usbmuxd), as is
  // "system".
  const PATH_LABEL = Object.freeze({
    apple: "System service",
    builtIn: "Built in (netmuxd)",
    system: "System service",
    custom: "Custom address",
    none: "None",
  });

  // The automatic-updates switch and the note under it.
  function updatesView(state) {
    const tolvo = state && state.tolvo;
    if (!tolvo || typeof tolvo !== "object") return { on: false, linked: false, account: null, note: "", bad: false };
    const on = tolvo.autoUpdate !== false;
    const account = text(tolvo.account) || null;
    const linked = account !== null;
    const updater = (tolvo.updater && typeof tolvo.updater === "object" && tolvo.updater) || {};
    const view = (note, bad) => ({ on, linked, account, note, bad });
    // A renewal that failed by itself matters even with updates off.
    if (text(updater.renewalProblem) && !text(updater.problem)) return view(updater.renewalProblem, true);
    if (!on) return view("Your apps wait for you: press Reinstall before they run out.", false);
    if (text(updater.problem)) return view(updater.problem, true);
    if (!linked) return view("Keeps your apps opening. Press Connect on the main screen to get new versions too.", false);
    return view(
      text(updater.lastDone) || "New versions install while Zovazedez is open and your iPhone is on the same Wi-Fi.",
      false,
    );
  }

  function startWithComputer(state) {
    return !(state && state.tolvo && state.tolvo.startWithComputer === false);
  }

  // Label and value rows of the iPhone connection section. The program's
  // platform word is "windows" (the web service keys on it), but on this
  // desktop there is no Apple driver: the rows tell whether the iPhone
  // support package is installed and how far the phone on the cable is.
  function diagnosticsRows(state) {
    const usb = (state && state.usb) || {};
    const rows = [];
    if (state && state.platform === "windows") {
      rows.push(["iPhone support", usb.supportInstalled === true ? "Installed" : "Not installed"]);
      rows.push([
        "USB link",
        usb.muxInterface ? "Ready" : usb.appleDevice ? "Plugged in, not ready yet" : "No iPhone plugged in",
      ]);
    }
    const label = typeof usb.path === "string" && Object.prototype.hasOwnProperty.call(PATH_LABEL, usb.path);
    rows.push(["Talking through", label ? PATH_LABEL[usb.path] : "None"]);
    if (text(usb.helperError)) rows.push(["Built-in connection", usb.helperError]);
    return rows;
  }

  const api = Object.freeze({
    SITE,
    RUNNING,
    RETRYING,
    SETTING_UP_AFTER_S,
    NO_DRIVER_AFTER_S,
    STUCK_TRUST_AFTER_S,
    RECENT_MS,
    GUIDE_SUCCESS_MS,
    GUIDE_RESTART_MS,
    ALLSET_HIDE_MS,
    FOUND_MS,
    FOUND_REDRAW_MS,
    POLL_MS,
    UNTRUSTED_SEEN_KEY,
    GUIDE_CAPTIONS,
    isLinked,
    mainDevice,
    isSetUp,
    usbSetup,
    recentFinished,
    appleIdOf,
    untrustedGuide,
    pickScreen,
    setupDots,
    connectView,
    computerLabel,
    signingView,
    helperLine,
    driverView,
    trustView,
    devModeGuide,
    restartGuide,
    devModeTitle,
    devModeLead,
    devModeScript,
    allsetView,
    closesIn,
    noticeLasts,
    shouldPoll,
    codeDigits,
    phoneNumbersKey,
    phoneFrame,
    captionSentence,
    readSeen,
    PATH_LABEL,
    updatesView,
    startWithComputer,
    diagnosticsRows,
  });

  if (typeof module === "object" && module.exports) module.exports = api;
  else root.ZovazizorLogic = api;
})(typeof globalThis === "object" ? globalThis : this);
