// The install checklist's words and its small readers, shared word for word
// with the web service's page. Pure: no page access, no commands; the clock
// is read only when no time is passed. One frozen global in the page, a
// module under Node.
"use strict";

(function (root) {
  const deepFreeze = (o) => {
    for (const v of Object.values(o)) if (v && typeof v === "object" && !Object.isFrozen(v)) deepFreeze(v);
    return Object.freeze(o);
  };

  const CHECKLIST_STEPS = [
    {
      id: "getZovazizor",
      n: 1,
      device: "computer",
      title: "Get Tolvo Zovazedez",
      sentence: "Tolvo needs a small helper on your computer to put apps on your iPhone.",
      stepText: "Download Tolvo Zovazedez, then open it on this computer.",
      name: "Opening Tolvo Zovazedez",
    },
    {
      id: "connectAccount",
      n: 2,
      device: "computer",
      title: "Connect Tolvo Zovazedez to your Tolvo account",
      sentence: "Connect Tolvo Zovazedez to your Tolvo account.",
      stepText: "In Tolvo Zovazedez, press Connect, then press Connect this computer on the page that opens.",
      name: "Connecting Tolvo Zovazedez",
    },
    {
      id: "appleId",
      n: 3,
      device: "computer",
      title: "Sign in with your Apple ID in Tolvo Zovazedez",
      sentence: "Sign in with your Apple ID in Tolvo Zovazedez.",
      stepText: "A free Apple ID works, and your password stays on this computer.",
      name: "Signing in to Apple",
    },
    {
      id: "plugIn",
      n: 4,
      device: "iphone",
      title: "Plug your iPhone into this computer",
      sentence: "Plug your iPhone into this computer.",
      stepText: "Use a cable the first time, and after that Wi-Fi is enough.",
      name: "Finding your iPhone",
    },
    {
      id: "trust",
      n: 5,
      device: "iphone",
      title: "Unlock your iPhone and tap Trust",
      sentence: "Unlock your iPhone and tap Trust.",
      stepText: "Your iPhone asks once whether to trust this computer.",
      name: "Trusting this computer",
    },
    {
      id: "developerMode",
      n: 6,
      device: "iphone",
      title: "Turn on Developer Mode, just once",
      sentence: "Turn on Developer Mode on your iPhone, just once.",
      stepText: "Your iPhone restarts once, then asks you to confirm.",
      name: "Turning on Developer Mode",
    },
    {
      id: "makeRoom",
      n: 7,
      device: "iphone",
      title: "Make room on your iPhone",
      sentence: "Make room on your iPhone.",
      stepText: null,
      name: "Making room",
    },
    {
      id: "putting",
      n: 8,
      device: "both",
      title: "Put {app} on your iPhone",
      sentence: "Your iPhone is set up, so you can put {app} on it.",
      stepText: null,
      name: "Putting {app} on your iPhone",
    },
    {
      id: "openOnce",
      n: 9,
      device: "iphone",
      title: "Give your iPhone one tap to open it",
      sentence: "Your iPhone needs one tap to open it.",
      stepText: null,
      name: "Opening {app}",
    },
    {
      id: "onIphone",
      n: 10,
      device: "iphone",
      title: "{app} is on your iPhone",
      sentence: "{app} is on your iPhone.",
      stepText: "Open it from your Home Screen.",
      name: "Opening {app}",
    },
  ];

  const STEP_IDS = CHECKLIST_STEPS.map((s) => s.id);

  const STATUS_COPY = {
    checkingComputer: "Checking your computer…",
    checkingIphone: "Checking your iPhone…",
    done: "{app} is on your iPhone.",
    doneStep: "Open it from your Home Screen.",
    after: "Changes reach your iPhone by themselves while Tolvo Zovazedez is open.",
    signingIn: "Signing in to Apple…",
    lookingForIphone: "Looking for your iPhone…",
    tryAnotherCable: "Try another cable, or plug it into another spot on this computer.",
    didntOpen: "Didn't open? Download it again.",
    makingIphoneVersion: "Making the iPhone version…",
    gettingItReady: "Getting it ready…",
    copyingTo: "Copying to {phone}…",
    checkedJustNow: "checked just now",
  };

  const SETUP_COPY = {
    once: "You only set this up once. After that, every app you make goes on your iPhone with one click.",
    allSet: "You're all set. Next time, it's one click.",
    setUp: "You're set up. Every app goes on your iPhone with one click.",
  };

  function setupProgress(p) {
    return `Setup: step ${p.step} of ${p.of}`;
  }

  const DEVICE_LABELS = {
    computer: "On your computer",
    iphone: "On your iPhone",
    both: "On your computer and iPhone",
  };

  const ACTION_KINDS = ["download", "openZovazizor", "update", "showMeHow", "tryAgain", "renew", "sendDetails", "none"];

  const ACTION_LABELS = {
    download: "Download Tolvo Zovazedez",
    openZovazizor: "Open Tolvo Zovazedez",
    update: "Update",
    showMeHow: "Show me how",
    tryAgain: "Try again",
    renew: "Renew",
    sendDetails: "Send details",
    none: null,
  };

  const CHECK_AGAIN_AFTER_MS = 10000;
  const CHECK_AGAIN = "Check again";
  const RETRY_LABEL = "Didn't work? Try again";

  const FALLBACK = {
    app: "your app",
    phone: "your iPhone",
    wifiName: "the same Wi-Fi as this computer",
    when: "in a few days",
    stepName: "This step",
  };

  // Fills the known placeholders with trimmed values or their fallbacks; a
  // text that began with a placeholder starts with a capital letter.
  function fillCopy(text, values) {
    if (typeof text !== "string") return text;
    const v = values || {};
    const filled = text.replace(/\{(app|phone|wifiName|when|stepName)\}/g, (_, key) => {
      const given = v[key];
      return typeof given === "string" && given.trim() ? given.trim() : FALLBACK[key];
    });
    if (text.startsWith("{") && filled) {
      const first = Array.from(filled)[0];
      return first.toUpperCase() + filled.slice(first.length);
    }
    return filled;
  }

  // The same app, also after signing added the team's ten-character suffix.
  function isSameApp(listed, bundleId) {
    if (typeof listed !== "string" || typeof bundleId !== "string") return false;
    if (listed === bundleId) return true;
    const rest = listed.startsWith(bundleId + ".") ? listed.slice(bundleId.length + 1) : null;
    return rest !== null && /^[A-Z0-9]{10}$/.test(rest);
  }

  const WEEKDAYS = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];
  const MONTHS = [
    "January",
    "February",
    "March",
    "April",
    "May",
    "June",
    "July",
    "August",
    "September",
    "October",
    "November",
    "December",
  ];

  // "on Monday 18 January", in UTC; null for an unreadable time.
  function dayPhrase(time) {
    const ms = typeof time === "number" ? time : Date.parse(time);
    if (!Number.isFinite(ms)) return null;
    const d = new Date(ms);
    return `on ${WEEKDAYS[d.getUTCDay()]} ${d.getUTCDate()} ${MONTHS[d.getUTCMonth()]}`;
  }

  function takesWifiUpdates(device) {
    if (!device) return false;
    if (typeof device.wifiUpdates === "boolean") return device.wifiUpdates;
    if (typeof device.wifi === "boolean") return device.wifi;
    return false;
  }

  // The problem of a status answer, in either of its forms.
  function problemOfBeat(beat) {
    if (beat === null || beat === undefined) return null;
    if (typeof beat === "string") return beat ? { code: null, sentence: beat } : null;
    if (typeof beat !== "object") return null;
    const sentence = typeof beat.sentence === "string" && beat.sentence.trim() ? beat.sentence.trim() : null;
    return { code: typeof beat.code === "string" ? beat.code : null, sentence };
  }

  const api = deepFreeze({
    CHECKLIST_STEPS,
    STEP_IDS,
    STATUS_COPY,
    SETUP_COPY,
    setupProgress,
    DEVICE_LABELS,
    ACTION_KINDS,
    ACTION_LABELS,
    CHECK_AGAIN_AFTER_MS,
    CHECK_AGAIN,
    RETRY_LABEL,
    FALLBACK,
    fillCopy,
    isSameApp,
    dayPhrase,
    takesWifiUpdates,
    problemOfBeat,
  });

  if (typeof module === "object" && module.exports) module.exports = api;
  else Object.defineProperty(root, "TolvoDoctor", { value: api, enumerable: true });
})(typeof globalThis === "object" ? globalThis : this);
