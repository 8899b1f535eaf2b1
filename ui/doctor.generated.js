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

  // ---- Problem advice ---------------------------------------------------

  const TRUST_AGAIN_FRAMES = [
    "Unplug your iPhone and plug it back in.",
    "Unlock it and tap Trust when it asks.",
    "Enter your iPhone's passcode.",
    "If it doesn't ask, open Settings on your iPhone, then General, then Transfer or Reset iPhone.",
    "Tap Reset, then Reset Location & Privacy, and plug it in again.",
  ];

  // code, step, device, action, label (null: the action's own words), sentence, stepText, extras
  const ADVICE = [
    ["zovazizorMissing", "getZovazizor", "computer", "download", null,
      "Tolvo Zovazedez isn't on this computer yet.",
      "Download Tolvo Zovazedez, then open it on this computer."],
    ["zovazizorClosed", "getZovazizor", "computer", "openZovazizor", null,
      "Tolvo Zovazedez isn't open on this computer.",
      "Open Tolvo Zovazedez on this computer, and this page goes on by itself."],
    ["zovazizorNotAnswering", "getZovazizor", "computer", "openZovazizor", null,
      "Tolvo Zovazedez stopped answering on this computer.",
      "Open Tolvo Zovazedez again. If it stays quiet, restart this computer."],
    ["computerAsleep", "getZovazizor", "computer", "tryAgain", "Check again",
      "The computer with Tolvo Zovazedez seems to be asleep.",
      "Wake that computer and keep Tolvo Zovazedez open on it, then check again."],
    ["computerOffline", "connectAccount", "computer", "tryAgain", null,
      "Your computer isn't connected to the internet.",
      "Connect this computer to Wi-Fi or a cable, then try again."],
    ["browserBlocked", "getZovazizor", "computer", "none", null,
      "This browser can't reach Tolvo Zovazedez on this computer.",
      "Open this page in another browser on this computer.", { hidden: true }],
    ["zovazizorOld", "getZovazizor", "computer", "update", null,
      "This Tolvo Zovazedez is too old for this app.",
      "Update Tolvo Zovazedez, then open it again."],
    ["otherAccount", "connectAccount", "computer", "openZovazizor", null,
      "Tolvo Zovazedez on this computer is connected to another Tolvo account.",
      "In Tolvo Zovazedez, open Help and settings, press Unlink, then press Connect."],
    ["appleSignedOut", "appleId", "computer", "openZovazizor", null,
      "Tolvo Zovazedez needs your Apple ID to put apps on your iPhone.",
      "Sign in with your Apple ID in Tolvo Zovazedez. A free one works, and your password stays on this computer."],
    ["appleNeedsCode", "appleId", "both", "openZovazizor", null,
      "Apple wants to check that it's really you.",
      "Type the code Apple just sent you into Tolvo Zovazedez."],
    ["appleTerms", "appleId", "computer", "showMeHow", null,
      "Apple wants you to agree to its updated terms once.",
      "Sign in on Apple's page with the same Apple ID and tap Agree, then try again. You don't need to pay or join anything.",
      { showMeHow: [
        "In your browser, open Apple's developer website and sign in with the same Apple ID.",
        "Apple shows its updated terms.",
        "Tick the box and tap Agree.",
        "Come back here and press Try again.",
      ] }],
    ["appleSignInFailed", "appleId", "computer", "openZovazizor", null,
      "Apple didn't accept that sign-in.",
      "Check your Apple ID and password in Tolvo Zovazedez, then sign in again."],
    ["appleDown", "appleId", "computer", "tryAgain", null,
      "Apple isn't answering right now.",
      "Wait a few minutes, then try again. Nothing is wrong on your side."],
    ["tolvoDown", "connectAccount", "computer", "tryAgain", null,
      "Tolvo isn't answering right now.",
      "Wait a few minutes, then try again. Nothing is wrong on your side."],
    ["certificateRevoked", "appleId", "computer", "renew", "Fix it",
      "Apple needs Tolvo Zovazedez to set up your Apple ID again.",
      "Press Fix it, and Tolvo Zovazedez sets it up again by itself."],
    ["appNotBuilt", "putting", "both", "none", null,
      "Tolvo is still making the iPhone version of {app}.",
      "Wait a moment, and it goes on by itself.", { waits: true }],
    ["noPhone", "plugIn", "iphone", "tryAgain", "Check again",
      "Tolvo Zovazedez can't see your iPhone.",
      "Plug your iPhone into this computer with a cable, then unlock it."],
    ["chargeOnlyCable", "plugIn", "iphone", "tryAgain", "Check again",
      "This cable only charges your iPhone.",
      "Use another cable, such as the one that came with your iPhone, then check again."],
    ["windowsDriver", "plugIn", "computer", "showMeHow", "Get it now",
      "Windows is still adding iPhone support.",
      "Keep your iPhone plugged in for a few minutes, or get the update from Windows now.",
      { showMeHow: [
        "Open Settings on this computer and choose Windows Update.",
        "Choose Advanced options, then Optional updates.",
        "Tick the Apple update and choose Download & install.",
        "When it's done, unplug your iPhone and plug it back in.",
      ] }],
    ["differentWifi", "plugIn", "iphone", "none", null,
      "Your iPhone and this computer are on different Wi-Fi networks.",
      "Join {wifiName} on your iPhone, or plug it into this computer with a cable."],
    ["wifiIsolated", "plugIn", "both", "none", null,
      "This Wi-Fi keeps your iPhone and this computer apart.",
      "Plug your iPhone into this computer with a cable, or use another Wi-Fi, such as the one at home."],
    ["vpnComputer", "plugIn", "computer", "tryAgain", null,
      "A VPN on this computer keeps your iPhone out of reach.",
      "Turn off the VPN on this computer, then try again."],
    ["vpnPhone", "plugIn", "iphone", "showMeHow", null,
      "A VPN on your iPhone keeps it out of reach of this computer.",
      "Turn off the VPN on your iPhone for a moment, then try again.",
      { showMeHow: [
        "Open Settings on your iPhone.",
        "Tap General, then VPN & Device Management.",
        "Tap VPN and turn it off.",
        "Come back here and press Try again.",
      ] }],
    ["macLocalNetworkDenied", "plugIn", "computer", "showMeHow", null,
      "Your Mac isn't letting Tolvo Zovazedez look for your iPhone on Wi-Fi.",
      "Allow Tolvo Zovazedez in your Mac's settings, then try again.",
      { showMeHow: [
        "Open the Apple menu and choose System Settings.",
        "Choose Privacy & Security, then Local Network.",
        "Turn on the switch next to Tolvo Zovazedez.",
        "Come back here and press Try again.",
      ] }],
    ["phoneAsleepOnWifi", "plugIn", "iphone", "none", null,
      "Your iPhone is resting, so this computer can't reach it over Wi-Fi.",
      "Unlock your iPhone and keep it near this computer, or plug it in with a cable."],
    ["phoneLocked", "trust", "iphone", "none", null,
      "Your iPhone is locked.",
      "Unlock your iPhone and keep it unlocked for a moment."],
    ["trustAsking", "trust", "iphone", "none", null,
      "Your iPhone is asking whether to trust this computer.",
      "Unlock your iPhone, tap Trust, then enter your passcode."],
    ["trustDenied", "trust", "iphone", "showMeHow", null,
      "Your iPhone was told not to trust this computer.",
      "Unplug your iPhone and plug it back in, then tap Trust this time.",
      { showMeHow: TRUST_AGAIN_FRAMES }],
    ["trustLost", "trust", "iphone", "showMeHow", null,
      "Your iPhone has forgotten this computer.",
      "Unlock your iPhone and tap Trust when it asks again.",
      { showMeHow: TRUST_AGAIN_FRAMES }],
    ["phoneOffline", "trust", "iphone", "tryAgain", null,
      "Your iPhone isn't answering this computer.",
      "Unlock your iPhone and plug it into this computer with a cable, then try again."],
    ["developerModeOff", "developerMode", "iphone", "showMeHow", null,
      "Your iPhone needs Developer Mode turned on, just once.",
      "Turn on Developer Mode on your iPhone and let it restart.",
      { showMeHow: [
        "Open Settings on your iPhone.",
        "Tap Privacy & Security.",
        "Scroll to the bottom and tap Developer Mode.",
        "Turn on Developer Mode and tap Restart.",
        "When your iPhone is back on, unlock it and tap Turn On.",
      ] }],
    ["developerModeRestarting", "developerMode", "iphone", "none", null,
      "Your iPhone is restarting to turn on Developer Mode.",
      "When it's back on, unlock it and tap Turn On.", { waits: true }],
    ["iosTooOld", "putting", "iphone", "showMeHow", null,
      "This app needs a newer iPhone update.",
      "Update your iPhone, then try again.",
      { showMeHow: [
        "Open Settings on your iPhone.",
        "Tap General, then Software Update.",
        "Tap Update Now and wait for your iPhone to restart.",
      ] }],
    ["phoneFull", "makeRoom", "iphone", "showMeHow", null,
      "Your iPhone is too full for this app.",
      "Free up some space on your iPhone, then try again.",
      { showMeHow: [
        "Open Settings on your iPhone.",
        "Tap General, then iPhone Storage.",
        "Remove apps, photos or videos you don't need.",
        "Come back here and press Try again.",
      ] }],
    ["freeAppLimit", "makeRoom", "iphone", "showMeHow", null,
      "With a free Apple ID, your iPhone can hold 3 apps from Tolvo at a time.",
      "Remove one of your Tolvo apps from your iPhone, then try again.",
      { showMeHow: [
        "On your Home Screen, touch and hold an app you made with Tolvo.",
        "Tap Remove App.",
        "Tap Delete App.",
        "Come back here and press Try again.",
      ] }],
    ["freeAppIdLimit", "makeRoom", "iphone", "none", null,
      "A free Apple ID can add 10 new apps a week, and this week's are used up.",
      "You can add another new app {when}."],
    ["copyDropped", "putting", "iphone", "tryAgain", null,
      "Your iPhone was disconnected while the app was being copied.",
      "Plug it back in, keep it unlocked and try again."],
    ["tookTooLong", "putting", "both", "tryAgain", null,
      "Putting {app} on your iPhone took too long.",
      "Keep your iPhone unlocked and near this computer, then try again."],
    ["downloadStalled", "putting", "computer", "tryAgain", null,
      "Getting your app onto this computer stopped partway.",
      "Check this computer's internet connection, then try again."],
    ["computerDiskFull", "putting", "computer", "tryAgain", null,
      "Your computer is out of space, so the app can't be copied.",
      "Free up some space on this computer, then try again."],
    ["untrustedDeveloper", "openOnce", "iphone", "showMeHow", null,
      "Your iPhone needs one tap before it opens apps from your Apple ID.",
      "Allow apps from your Apple ID in your iPhone's settings, just once.",
      { showMeHow: [
        "Open Settings on your iPhone.",
        "Tap General, then VPN & Device Management.",
        "Under Developer App, tap your Apple ID.",
        "Tap Trust, then Trust again.",
        "Open {app} from your Home Screen.",
      ] }],
    ["appExpired", "onIphone", "iphone", "renew", null,
      "It's been 7 days, so {app} needs renewing before it opens again.",
      "Press Renew while your iPhone is near this computer."],
    ["appCrashed", "onIphone", "iphone", "sendDetails", "Tell Tolvo to fix it",
      "{app} closed by itself on your iPhone.",
      "Tell Tolvo so it can be fixed. Meanwhile, you can open the app again."],
    ["macNeedsUpdate", "putting", "computer", "showMeHow", null,
      "Your Mac needs an update before it can put apps on this iPhone.",
      "Update your Mac, then try again.",
      { showMeHow: [
        "Open the Apple menu and choose System Settings.",
        "Choose General, then Software Update.",
        "Install the update and let your Mac restart.",
        "Open Tolvo Zovazedez again and press Try again.",
      ], secondary: "tryAgain", secondaryLabel: "Try again" }],
    ["appRemoved", "putting", "iphone", "tryAgain", "Put it back on your iPhone",
      "{app} isn't on your iPhone anymore.",
      "Keep your iPhone near this computer, and Tolvo Zovazedez puts it back."],
    ["notOnPhone", "putting", "both", "tryAgain", null,
      "That didn't reach your iPhone.",
      "Keep your iPhone unlocked and near this computer, then try again."],
    ["phoneRefused", "putting", "iphone", "tryAgain", null,
      "Your iPhone didn't take the app.",
      "Unlock your iPhone and keep it near this computer, then try again."],
    ["cantCheckIphone", "plugIn", "iphone", "tryAgain", "Check again",
      "Can't check your iPhone right now.",
      "Unlock your iPhone and keep it near this computer, and Tolvo checks again by itself."],
    ["unknown", "putting", "both", "tryAgain", null,
      "{stepName} stopped before it finished.",
      "Try again, and if it stops again, send the details to Tolvo.",
      { secondary: "sendDetails", secondaryLabel: "Send details" }],
  ];

  const PROBLEM_COPY = {};
  for (const [code, step, device, action, label, sentence, stepText, extra] of ADVICE) {
    PROBLEM_COPY[code] = {
      code,
      step,
      device,
      sentence,
      stepText,
      action,
      actionLabel: label || ACTION_LABELS[action],
      showMeHow: (extra && extra.showMeHow && extra.showMeHow.slice()) || null,
      secondary: (extra && extra.secondary) || null,
      secondaryLabel: (extra && extra.secondaryLabel) || null,
      waits: Boolean(extra && extra.waits),
      hidden: Boolean(extra && extra.hidden),
    };
  }
  const PROBLEM_CODES = ADVICE.map((a) => a[0]);

  // Worked out from several readings; each stands only while all its
  // conditions hold.
  const INFERRED_CODES = ["chargeOnlyCable", "wifiIsolated", "vpnPhone", "untrustedDeveloper"];

  function isProblemCode(value) {
    return typeof value === "string" && Object.prototype.hasOwnProperty.call(PROBLEM_COPY, value);
  }

  // ---- Words never shown to people --------------------------------------

  const FORBIDDEN_WORDS = [
    { word: "provisioning", pattern: /\bprovision\w*/i },
    { word: "profile", pattern: /\bprofiles?\b/i },
    { word: "certificate", pattern: /\bcertificates?\b/i },
    { word: "signing", pattern: /\bsigning\b(?!\s+(?:in|out)\b)/i },
    { word: "sign the app", pattern: /\bsign(?:s|ed)?\s+(?:the|your|this|a|an|its)\s+apps?\b/i },
    { word: "pairing", pattern: /\bpair(?:s|ed|ing)?\b/i },
    { word: "sideload", pattern: /\bside-?load\w*/i },
    { word: "IPA", pattern: /\bipas?\b/i },
    { word: "transfer via internet", pattern: /\btransfer\s+via\s+internet\b/i },
    { word: "ready to transfer", pattern: /\bready\s+to\s+transfer\b/i },
    {
      word: "Ready",
      pattern: /\bready\b/i,
      except: /\bgetting\s+it\s+ready\b/i,
      suggestion: "a sentence that names the app on the iPhone",
    },
    { word: "USB", pattern: /\busb\b/i, suggestion: "cable" },
    { word: "usbmux", pattern: /\busbmux\w*/i },
    { word: "driver", pattern: /\bdrivers?\b/i },
    { word: "device", pattern: /\bdevices?\b/i, suggestion: "your iPhone, or its name" },
    { word: "UDID", pattern: /\budids?\b/i },
    { word: "bundle ID", pattern: /\bbundle\s+ids?\b/i },
    { word: "App ID", pattern: /\bapp\s+ids?\b/i },
    { word: "team ID", pattern: /\bteam\s+ids?\b/i },
    { word: "anisette", pattern: /\banisette\b/i },
    { word: "entitlement", pattern: /\bentitlements?\b/i },
    { word: "expire", pattern: /\bexpir\w*/i },
    { word: "re-sign", pattern: /\bre-?sign(?:s|ed|ing)?\b/i },
    { word: "refresh", pattern: /\brefresh\w*/i },
    { word: "daemon", pattern: /\bdaemons?\b/i },
    { word: "service", pattern: /\bservices?\b/i },
    { word: "heartbeat", pattern: /\bheart-?beats?\b/i },
    { word: "sync", pattern: /\bsync\w*/i },
    { word: "link token", pattern: /\blink\s+tokens?\b/i },
    { word: "authenticate", pattern: /\bauthenticat\w*/i },
    { word: "authorize", pattern: /\bauthori[sz]\w*/i },
    { word: "localhost", pattern: /\blocalhost\b/i },
    { word: "port", pattern: /\bports?\b/i },
    { word: "firewall", pattern: /\bfirewalls?\b/i },
    { word: "local network access", pattern: /\blocal\s+network\s+access\b/i },
    { word: "error", pattern: /\berrors?\b/i },
    { word: "exception", pattern: /\bexceptions?\b/i },
    { word: "code 4550", pattern: /\bcode\s+4550\b/i },
    {
      word: "build",
      pattern: /\b(?:re)?buil(?:d|ds|t|ding)\b/i,
      suggestion: "Making the iPhone version",
    },
    { word: "binary", pattern: /\bbinar(?:y|ies)\b/i },
    { word: "compile", pattern: /\bcompil\w*/i },
    { word: "archive", pattern: /\barchiv\w*/i },
  ];

  // Screen names people see on their iPhone or computer; allowed in the
  // show-me-how frames only, where they must match what is on screen.
  const APPLE_SCREEN_NAMES = [
    "VPN & Device Management",
    "Developer App",
    "Developer Mode",
    "Local Network",
    "Privacy & Security",
    "Software Update",
    "iPhone Storage",
    "Transfer or Reset iPhone",
    "Reset Location & Privacy",
    "Optional updates",
    "Windows Update",
  ];

  function findForbiddenWords(text, options) {
    if (typeof text !== "string") return [];
    let t = text;
    if (options && options.showMeHow) for (const name of APPLE_SCREEN_NAMES) t = t.split(name).join(" ");
    // A look-behind would say "not after getting it" in one pattern, but the
    // window's web view may predate look-behinds, so exceptions are cut first.
    return FORBIDDEN_WORDS.filter((f) => f.pattern.test(f.except ? t.replace(new RegExp(f.except.source, "gi"), " ") : t)).map((f) => f.word);
  }

  // ---- Reading a status answer -------------------------------------------

  const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
  const text = (v, max) => (typeof v === "string" && v ? Array.from(v).slice(0, max).join("") : null);
  const flag = (v) => (typeof v === "boolean" ? v : null);
  const whole = (v) => (Number.isInteger(v) && v >= 0 ? v : null);
  const oneOf = (v, words) => (typeof v === "string" && words.includes(v) ? v : null);

  const TRUST_WORDS = ["yes", "no", "asking", "denied", "lost", "lockedBeforeTrust"];
  const DEVELOPER_MODE_WORDS = ["on", "off", "notNeeded", "unknown"];
  const MAX_DEVICES = 10;
  const MAX_APPS = 20;

  function readApp(a) {
    if (!isObject(a)) return null;
    const bundleId = text(a.bundleId, 155);
    if (!bundleId) return null;
    let profile = null;
    if (typeof a.profile === "boolean") profile = a.profile;
    else profile = oneOf(a.profile, ["ok", "missing", "expired"]);
    return {
      bundleId,
      installed: flag(a.installed),
      build: text(a.build, 40),
      expiresAt: text(a.expiresAt, 40),
      profile,
      lastCrashAt: text(a.lastCrashAt, 40),
      removed: a.removed === true,
    };
  }

  function readDevice(d, defaults) {
    const udid = text(d.udid, 64);
    if (!udid) return null;
    let trust = oneOf(d.trust, TRUST_WORDS);
    if (!trust && typeof d.trusted === "boolean") trust = d.trusted ? "yes" : "no";
    let developerMode = oneOf(d.developerModeState, DEVELOPER_MODE_WORDS);
    if (!developerMode && typeof d.developerMode === "boolean") developerMode = d.developerMode ? "on" : "off";
    const connection = d.connection === "usb" ? "usb" : d.connection === "wifi" || d.connection === "network" ? "wifi" : null;
    const fa = isObject(d.freeApps) && whole(d.freeApps.used) !== null && whole(d.freeApps.max) !== null
      ? { used: d.freeApps.used, max: d.freeApps.max }
      : null;
    const device = {
      udid,
      name: text(d.name, 80) || "iPhone",
      nearby: typeof d.nearby === "boolean" ? d.nearby : defaults.nearby,
      wifi: flag(d.wifi),
      productType: text(d.productType, 40),
      iosVersion: text(d.iosVersion, 20),
      connection,
      wifiUpdates: typeof d.wifiUpdates === "boolean" ? d.wifiUpdates : defaults.wifiUpdates || false,
      trust: trust || defaults.trust || null,
      developerMode: developerMode || defaults.developerMode || null,
      restarting: typeof d.restarting === "boolean" ? d.restarting : defaults.restarting || false,
      setUp: d.setUp === true || defaults.setUp === true,
      freeStorageMb: whole(d.freeStorageMb),
      freeApps: fa,
      apps: Array.isArray(d.apps) ? d.apps.slice(0, MAX_APPS).map(readApp).filter(Boolean) : null,
    };
    return device;
  }

  function readComputer(c) {
    if (!isObject(c)) return null;
    let localNetwork = null;
    if (c.localNetwork === true || c.localNetwork === "ok") localNetwork = "ok";
    else if (c.localNetwork === false || c.localNetwork === "denied") localNetwork = "denied";
    const usb = isObject(c.usb)
      ? { appleDevice: flag(c.usb.appleDevice), appleDriver: flag(c.usb.appleDriver), muxInterface: flag(c.usb.muxInterface) }
      : null;
    const subnets = Array.isArray(c.subnets)
      ? c.subnets.filter((s) => typeof s === "string" && s && s.length <= 64).slice(0, 8)
      : [];
    return {
      internet: flag(c.internet),
      apple: flag(c.apple),
      tolvo: flag(c.tolvo),
      vpn: flag(c.vpn),
      localNetwork,
      usb,
      subnets,
    };
  }

  // The program's status answer in the checklist's input shape; lenient, so a
  // field of the wrong type is dropped rather than the whole answer.
  function beatFromLocalStatus(body) {
    if (!isObject(body) || typeof body.version !== "string") return null;
    const devices = [];
    const seen = new Map();
    const add = (list, defaults) => {
      if (!Array.isArray(list)) return;
      for (const raw of list) {
        if (!isObject(raw)) continue;
        const udid = text(raw.udid, 64);
        if (!udid) continue;
        if (seen.has(udid)) {
          if (defaults.markSetUp) seen.get(udid).setUp = true;
          continue;
        }
        if (devices.length >= MAX_DEVICES) continue;
        const d = readDevice(raw, defaults);
        seen.set(udid, d);
        devices.push(d);
      }
    };
    add(body.devices, { nearby: true });
    add(body.restartingDevices, { nearby: false, restarting: true, trust: "yes", developerMode: "off" });
    add(body.pairedDevices, { nearby: false, wifiUpdates: true });
    add(body.setUpDevices, { nearby: false, setUp: true, markSetUp: true });

    const a = isObject(body.apple) ? body.apple : {};
    let appleState = text(a.state, 40) || text(body.signInState, 40);
    if (!appleState) appleState = typeof body.appleId === "string" && body.appleId ? "signedIn" : "signedOut";
    const apple = {
      state: appleState,
      reason: text(a.reason, 40),
      team: oneOf(a.team, ["free", "paid"]),
      appIdsLeft: whole(a.appIdsLeft),
      appIdsMax: whole(a.appIdsMax),
      nextAppIdAt: text(a.nextAppIdAt, 40),
      certificateOk: flag(a.certificateOk),
    };

    let job = null;
    if (isObject(body.job) && text(body.job.id, 64) && text(body.job.state, 20)) {
      const p = body.job.progress;
      job = {
        id: text(body.job.id, 64),
        state: text(body.job.state, 20),
        appId: text(body.job.appId, 100),
        progress: typeof p === "number" && p >= 0 && p <= 1 ? p : null,
        code: text(body.job.code, 40),
      };
    }

    let problem = null;
    if (isObject(body.problem) && text(body.problem.code, 40)) {
      problem = {
        code: text(body.problem.code, 40),
        sentence: text(body.problem.sentence, 200),
        device: oneOf(body.problem.device, ["computer", "iphone", "both"]),
      };
    } else if (typeof body.problem === "string" && body.problem.trim()) {
      problem = text(body.problem.trim(), 200);
    }

    return {
      version: text(body.version, 20),
      os: oneOf(body.os, ["windows", "mac"]) || oneOf(body.platform, ["windows", "mac"]),
      wifiName: text(body.wifiName, 64),
      closing: body.closing === true,
      tolvoAccount: text(body.tolvoAccount, 254) || (isObject(body.tolvo) ? text(body.tolvo.account, 254) : null),
      devices,
      apple,
      computer: readComputer(body.computer),
      job,
      problem,
    };
  }

  // ---- Where is this person, and what is in the way ---------------------

  const HINT_AFTER_MS = 15000;
  const LOOKING_HINT_AFTER_MS = 20000;
  const ISOLATED_REPORT_MS = 2 * 60 * 1000;
  const RECENT_REPORT_MS = 10 * 60 * 1000;
  const UNTRUSTED_AFTER_MS = 120000;
  const CRASH_RECENT_MS = 10 * 60 * 1000;
  const SETUP_STEPS = ["getZovazizor", "connectAccount", "appleId", "plugIn", "trust", "developerMode", "makeRoom"];
  const SHOWN_WHILE_NEEDED = ["makeRoom", "openOnce"];
  const PROGRAM_STEPS = ["connectAccount", "appleId", "plugIn", "trust", "developerMode", "makeRoom", "putting"];

  function timeOf(t) {
    if (typeof t === "number") return Number.isFinite(t) ? t : null;
    if (t instanceof Date) return Number.isFinite(t.getTime()) ? t.getTime() : null;
    if (typeof t === "string") {
      const ms = Date.parse(t);
      return Number.isFinite(ms) ? ms : null;
    }
    return null;
  }

  // Negative when a is below b; missing parts count as 0; null when either
  // cannot be read, so an unreadable version is never below another.
  function compareVersions(a, b) {
    const parts = (v) => {
      if (typeof v !== "string" || !/^\d+(\.\d+)*$/.test(v.trim())) return null;
      return v.trim().split(".").map(Number);
    };
    const x = parts(a);
    const y = parts(b);
    if (!x || !y) return null;
    for (let i = 0; i < Math.max(x.length, y.length); i++) {
      const d = (x[i] || 0) - (y[i] || 0);
      if (d) return d;
    }
    return 0;
  }
  const below = (a, b) => {
    const c = compareVersions(a, b);
    return c !== null && c < 0;
  };

  const sameAccount = (a, b) => {
    const email = (v) => (typeof v === "string" ? v : isObject(v) && typeof v.email === "string" ? v.email : null);
    const x = email(a);
    const y = email(b);
    return x === null || y === null || x.trim().toLowerCase() === y.trim().toLowerCase();
  };
  const accountGiven = (v) =>
    (typeof v === "string" && v.trim() !== "") || (isObject(v) && typeof v.email === "string" && v.email.trim() !== "");

  function pickSource(local, computers) {
    if (local.answer === "silent" && local.answeredBefore) return { beat: null, source: null, silentAfter: true };
    if (local.answer === "answered" && isObject(local.beat)) return { beat: local.beat, source: "local" };
    const closing = (c) => c.closing === true || (isObject(c.beat) && c.beat.closing === true);
    const online = computers.filter((c) => isObject(c) && c.online && isObject(c.beat));
    const open = online.filter((c) => !closing(c));
    const pick =
      open.find((c) => c.thisComputer) ||
      open.find((c) => Array.isArray(c.beat.devices) && c.beat.devices.some((d) => d && d.nearby)) ||
      online[0];
    return pick ? { beat: pick.beat, source: "account", computer: pick } : { beat: null, source: null };
  }

  function pickPhone(devices, udid) {
    if (typeof udid === "string" && udid) return devices.find((d) => d.udid === udid) || null;
    return (
      devices.find((d) => d.nearby && d.connection === "usb") || devices.find((d) => d.nearby) || devices[0] || null
    );
  }

  function diagnose(input) {
    const inp = isObject(input) ? input : {};
    const nowMs = timeOf(inp.now) !== null ? timeOf(inp.now) : Date.now();
    const local = isObject(inp.local) ? inp.local : {};
    const computers = Array.isArray(inp.computers) ? inp.computers.filter(isObject) : null;
    const app = isObject(inp.app) ? inp.app : {};
    const seenReports = Array.isArray(inp.seen) ? inp.seen.filter(isObject) : [];
    const installRecords = Array.isArray(inp.installRecords) ? inp.installRecords.filter(isObject) : [];

    // 1. Whose readings count.
    const src = pickSource(local, computers || []);
    const beat = src.beat;
    const devices = beat && Array.isArray(beat.devices) ? beat.devices.filter(isObject) : [];
    const computer = (beat && isObject(beat.computer) && beat.computer) || {};
    const usb = isObject(computer.usb) ? computer.usb : {};
    const apple = (beat && isObject(beat.apple) && beat.apple) || {};

    // 2. The phone, 3. the app on it.
    const phone = pickPhone(devices, inp.udid);
    const phoneApps = phone && Array.isArray(phone.apps) ? phone.apps.filter(isObject) : null;
    const appEntry = phoneApps && app.bundleId ? phoneApps.find((a) => isSameApp(a.bundleId, app.bundleId)) || null : null;
    let appOnPhone = "unknown";
    if (phone && phone.nearby && app.bundleId && phoneApps) {
      if (!appEntry || appEntry.installed === false) appOnPhone = "absent";
      else if (appEntry.installed === true) appOnPhone = "installed";
    }
    const installed = appOnPhone === "installed";
    const onThisPhone = (udid) => phone && typeof udid === "string" && udid === phone.udid;
    const forThisApp = (bundleId) => app.bundleId && isSameApp(bundleId, app.bundleId);
    const openedHere = seenReports.filter((s) => onThisPhone(s.udid));
    const openedApp = openedHere.filter((s) => forThisApp(s.bundleId));

    // This app's job: the one passed in, else the program's own.
    let job = isObject(inp.job) ? inp.job : null;
    if (!job && beat && isObject(beat.job) && app.id && beat.job.appId === app.id) job = beat.job;
    if (job && app.id && job.appId && job.appId !== app.id) job = null;
    const jobDone = Boolean(job && job.state === "done");
    const jobFinishedAt = job ? timeOf(job.finishedAt) : null;

    // 4. Set up already?
    const trusts = phone && (phone.trust === "yes" || phone.trust === "lost" || takesWifiUpdates(phone));
    const devModeOk = phone && (phone.developerMode === "on" || phone.developerMode === "notNeeded");
    const setUp = Boolean(
      phone &&
        (phone.setUp === true ||
          (trusts && devModeOk) ||
          (phoneApps && phoneApps.some((a) => a.installed === true)) ||
          installRecords.some((r) => onThisPhone(r.udid)) ||
          openedHere.length > 0),
    );

    // 5. Codes worked out from several readings.
    const phoneAway = Boolean(phone && !phone.nearby);
    const nearbyPhone = devices.some((d) => d.nearby);
    const subnets = Array.isArray(computer.subnets) ? computer.subnets : [];
    const ageOf = (s) => {
      const at = timeOf(s.at);
      return at === null ? Infinity : nowMs - at;
    };
    const inferred = {
      chargeOnlyCable: () =>
        !nearbyPhone && usb.appleDevice === false && ((beat && beat.os === "mac") || usb.appleDriver === true),
      wifiIsolated: () =>
        phoneAway &&
        takesWifiUpdates(phone) &&
        computer.vpn !== true &&
        computer.localNetwork !== "denied" &&
        openedHere.some(
          (s) =>
            ageOf(s) < ISOLATED_REPORT_MS &&
            s.network === "wifi" &&
            s.vpn !== true &&
            typeof s.subnetHash === "string" &&
            subnets.includes(s.subnetHash),
        ),
      vpnPhone: () =>
        phoneAway && computer.vpn !== true && openedHere.some((s) => ageOf(s) < RECENT_REPORT_MS && s.vpn === true),
      untrustedDeveloper: () =>
        installed &&
        jobDone &&
        jobFinishedAt !== null &&
        nowMs - jobFinishedAt >= UNTRUSTED_AFTER_MS &&
        openedHere.length === 0,
    };
    const fallback = () => (phone && takesWifiUpdates(phone) ? "phoneAsleepOnWifi" : "noPhone");

    // 6. The problem the program reported, on the step its advice belongs to.
    let reported = null;
    let strayProblem = null; // a code this table does not know, or a bare sentence
    const raw = beat ? problemOfBeat(beat.problem) : null;
    if (raw) {
      if (raw.code && isProblemCode(raw.code)) {
        let code = raw.code;
        let fellBack = false;
        let keep = true;
        if (INFERRED_CODES.includes(code) && !inferred[code]()) {
          if (code === "untrustedDeveloper") keep = false;
          else {
            code = fallback();
            fellBack = true;
          }
        }
        if (keep && code === "appRemoved") {
          const named = raw.sentence && typeof app.name === "string" && app.name.trim() && raw.sentence.includes(app.name.trim());
          keep = Boolean((appEntry && appEntry.removed) || named);
        }
        if (keep) reported = { code, sentence: raw.sentence, fellBack, step: PROBLEM_COPY[code].step };
      } else {
        strayProblem = { code: "unknown", sentence: raw.sentence, fellBack: false };
      }
    }
    const reportedOn = (step) => (reported && reported.step === step ? problemReading(reported) : null);

    function problemReading(p, extra) {
      return Object.assign({ code: p.code, sentence: p.sentence || null, fellBack: Boolean(p.fellBack), fromProgram: true }, extra || {});
    }
    const code = (c, extra) => Object.assign({ code: c, fromProgram: false }, extra || {});
    const done = null;
    const checkingComputer = { tone: "neutral", sentence: STATUS_COPY.checkingComputer };
    const checkingIphone = { tone: "neutral", sentence: STATUS_COPY.checkingIphone };
    const attention = { tone: "attention" };

    const openRequestedAt = timeOf(inp.openRequestedAt);
    const openHint =
      openRequestedAt !== null && nowMs - openRequestedAt >= HINT_AFTER_MS
        ? { sentence: STATUS_COPY.didntOpen, action: "download", label: ACTION_LABELS.download }
        : null;
    const withOpenHint = (c) => code(c, { hint: openHint });

    // 7. Each step's reading: null when done.
    const readers = {
      getZovazizor() {
        if (src.silentAfter) return withOpenHint("zovazizorNotAnswering");
        if (beat) {
          if (inp.minimumVersion && below(beat.version, inp.minimumVersion)) return code("zovazizorOld");
          return reportedOn("getZovazizor") || done;
        }
        if (local.answer === "silent") {
          const known = local.seenBefore || (computers && computers.length > 0);
          return known ? withOpenHint("zovazizorClosed") : code("zovazizorMissing");
        }
        if (!computers) return checkingComputer;
        if (computers.length === 0) return code("zovazizorMissing");
        const mine = computers.find((c) => c.thisComputer);
        const last = computers.reduce((best, c) => {
          const t = timeOf(c.lastSeenAt);
          return t !== null && (best === null || t > timeOf(best.lastSeenAt)) ? c : best;
        }, null);
        const rec = mine || last || computers[0];
        const closing = rec.closing === true || (isObject(rec.beat) && rec.beat.closing === true);
        return withOpenHint(closing ? "zovazizorClosed" : "computerAsleep");
      },
      connectAccount() {
        if (computer.internet === false) return code("computerOffline");
        if (computer.tolvo === false) return code("tolvoDown");
        const r = reportedOn("connectAccount");
        if (r) return r;
        if (src.source === "account") return done;
        const linked = local.tolvoAccount || beat.tolvoAccount;
        if (accountGiven(linked)) return accountGiven(inp.account) && !sameAccount(linked, inp.account) ? code("otherAccount") : done;
        if (computers && computers.some((c) => c.thisComputer)) return done;
        return attention;
      },
      appleId() {
        const r = reportedOn("appleId");
        if (r) return r;
        if (apple.certificateOk === false) return code("certificateRevoked");
        switch (apple.state) {
          case "signedIn":
            return done;
          case "signingIn":
            return { tone: "working", sentence: STATUS_COPY.signingIn };
          case "needsCode":
            return code("appleNeedsCode");
          case "failed": {
            const reason = typeof apple.reason === "string" ? apple.reason : "";
            const low = reason.toLowerCase();
            if (reason === "appleTerms" || low.includes("terms") || low.includes("4550")) return code("appleTerms");
            if (reason === "apple" || /down|unreachable|unavailable/.test(low)) return code("appleDown");
            if (reason === "noInternet" || /internet|offline/.test(low)) return code("computerOffline");
            return code("appleSignInFailed");
          }
          case "signedOut":
            return attention;
          default:
            return checkingComputer;
        }
      },
      plugIn() {
        const r = reportedOn("plugIn");
        if (r) return r;
        if (phone && (phone.nearby || phone.restarting)) return done;
        if (!phone) {
          if (beat.os === "windows" && usb.appleDevice === true && (usb.appleDriver === false || usb.muxInterface === false))
            return code("windowsDriver");
          const since = timeOf(inp.lookingSince);
          if (since === null) return attention;
          return {
            tone: "working",
            sentence: STATUS_COPY.lookingForIphone,
            hint: nowMs - since >= LOOKING_HINT_AFTER_MS ? { sentence: STATUS_COPY.tryAnotherCable, action: "none", label: null } : null,
          };
        }
        if (computer.vpn === true) return code("vpnComputer");
        if (beat.os === "mac" && computer.localNetwork === "denied") return code("macLocalNetworkDenied");
        const recent = openedHere.filter((s) => ageOf(s) < RECENT_REPORT_MS);
        if (
          recent.some(
            (s) =>
              s.network === "cellular" ||
              (s.network === "wifi" && typeof s.subnetHash === "string" && !subnets.includes(s.subnetHash)),
          )
        )
          return code("differentWifi");
        if (inferred.vpnPhone()) return code("vpnPhone");
        if (inferred.wifiIsolated()) return code("wifiIsolated");
        const thereOnce =
          (phoneApps && appEntry && (appEntry.installed === true || appEntry.removed)) ||
          installRecords.some((rec) => onThisPhone(rec.udid) && forThisApp(rec.bundleId));
        if (thereOnce || jobDone) return code("cantCheckIphone");
        return code(fallback());
      },
      trust() {
        const r = reportedOn("trust");
        if (r) return r;
        switch (phone && phone.trust) {
          case "yes":
            return done;
          case "asking":
            return code("trustAsking");
          case "denied":
            return code("trustDenied");
          case "lost":
            return code("trustLost");
          case "lockedBeforeTrust":
            return code("phoneLocked");
          case "no":
            return attention;
          default:
            return checkingIphone;
        }
      },
      developerMode() {
        const r = reportedOn("developerMode");
        if (r) return r;
        if (phone.restarting) return code("developerModeRestarting");
        if (phone.developerMode === "on" || phone.developerMode === "notNeeded") return done;
        if (phone.developerMode === "off") return code("developerModeOff");
        return checkingIphone;
      },
      makeRoom() {
        const r = reportedOn("makeRoom");
        if (r) return r;
        if (installed || !phone) return done;
        if (typeof phone.freeStorageMb === "number" && typeof app.sizeMb === "number" && phone.freeStorageMb < 2 * app.sizeMb)
          return code("phoneFull");
        if (apple.team === "free") {
          const fa = phone.freeApps;
          if (isObject(fa) && typeof fa.used === "number" && typeof fa.max === "number" && fa.used >= fa.max)
            return code("freeAppLimit");
          if (apple.appIdsLeft === 0) return code("freeAppIdLimit");
        }
        return done;
      },
      putting() {
        if (app.built === false) return code("appNotBuilt");
        if (!installed && below(phone.iosVersion, app.minimumIos)) return code("iosTooOld");
        if (job && job.state === "failed") {
          const c = isProblemCode(job.code) ? job.code : "unknown";
          const sentence = typeof job.sentence === "string" ? job.sentence : typeof job.message === "string" ? job.message : null;
          return Object.assign(code(c, { failed: true }), c === "unknown" ? { sentence, fromProgram: true } : {});
        }
        const r = reportedOn("putting");
        if (r) return r;
        if (installed) return done;
        if (job && job.state !== "done") {
          if (job.state === "signing" || job.state === "making") return { tone: "working", sentence: STATUS_COPY.makingIphoneVersion };
          if (job.state === "installing" || job.state === "copying") return { tone: "working", sentence: STATUS_COPY.copyingTo };
          return { tone: "working", sentence: STATUS_COPY.gettingItReady };
        }
        if (jobDone && job.onPhone === false) return code("notOnPhone");
        if (appEntry && appEntry.removed) return code("appRemoved");
        if (appOnPhone === "unknown") return checkingIphone;
        if (jobDone) {
          const openedSince = openedApp.some((s) => jobFinishedAt !== null && timeOf(s.at) !== null && timeOf(s.at) > jobFinishedAt);
          return code(openedSince ? "appRemoved" : "notOnPhone");
        }
        if (installRecords.some((rec) => onThisPhone(rec.udid) && forThisApp(rec.bundleId))) return code("appRemoved");
        return attention;
      },
      openOnce() {
        if (openedApp.length > 0) return done;
        const r = reportedOn("openOnce");
        if (r) return r;
        if (inferred.untrustedDeveloper()) return code("untrustedDeveloper");
        return done;
      },
      onIphone() {
        if (!installed) return checkingIphone;
        const expiresAt = timeOf(appEntry.expiresAt);
        if (
          appEntry.profile === false ||
          appEntry.profile === "missing" ||
          appEntry.profile === "expired" ||
          (expiresAt !== null && expiresAt <= nowMs)
        )
          return code("appExpired");
        const crashAt = timeOf(appEntry.lastCrashAt);
        if (crashAt !== null && nowMs - crashAt < CRASH_RECENT_MS && (jobFinishedAt === null || crashAt >= jobFinishedAt))
          return code("appCrashed");
        return done;
      },
    };

    let current = null;
    let reading = null;
    for (const id of STEP_IDS) {
      const r = readers[id]();
      if (r !== done) {
        current = id;
        reading = r;
        break;
      }
    }

    // 8. A problem this table does not know takes the place of the current
    // step's reading when the program's readings decide that step.
    if (strayProblem && current && PROGRAM_STEPS.includes(current)) reading = problemReading(strayProblem);

    // 9. The answer.
    const appName = typeof app.name === "string" ? app.name : null;
    const stepOf = (id) => CHECKLIST_STEPS.find((s) => s.id === id);
    const values = {
      app: appName,
      phone: phone ? phone.name : null,
      wifiName: beat ? beat.wifiName : null,
      when: dayPhrase(apple.nextAppIdAt),
    };
    values.stepName = current ? fillCopy(stepOf(current).name, values) : null;

    let problem = null;
    if (reading && reading.code) {
      const advice = PROBLEM_COPY[reading.code];
      let sentence = fillCopy(advice.sentence, values);
      const own = reading.sentence;
      if (
        (reading.code === "unknown" || reading.fellBack) &&
        typeof own === "string" &&
        own.trim() &&
        own.length <= 200 &&
        findForbiddenWords(own).length === 0
      )
        sentence = own.trim();
      problem = {
        code: reading.code,
        step: current,
        device: advice.device,
        sentence,
        stepText: advice.stepText ? fillCopy(advice.stepText, values) : null,
        action: advice.action,
        label: advice.actionLabel,
        secondary: advice.secondary ? { action: advice.secondary, label: advice.secondaryLabel } : null,
        frames: advice.showMeHow ? advice.showMeHow.map((f) => fillCopy(f, values)) : null,
        waits: advice.waits,
        fromProgram: Boolean(reading.fromProgram),
      };
    }

    const opened = openedApp.length > 0;
    const steps = CHECKLIST_STEPS.map((s) => {
      const idx = STEP_IDS.indexOf(s.id);
      const at = current ? STEP_IDS.indexOf(current) : STEP_IDS.length;
      let state;
      if (idx < at) state = SHOWN_WHILE_NEEDED.includes(s.id) && !(s.id === "openOnce" && opened) ? "hidden" : "done";
      else if (idx === at) state = problem && !problem.waits ? "blocked" : "current";
      else state = SHOWN_WHILE_NEEDED.includes(s.id) ? "hidden" : "waiting";
      return { id: s.id, n: s.n, device: s.device, title: fillCopy(s.title, values), state };
    });

    let status;
    const step = current || "onIphone";
    if (!current) {
      status = { tone: "done", sentence: fillCopy(STATUS_COPY.done, values), device: stepOf("onIphone").device };
    } else {
      let tone;
      if (problem && problem.waits) tone = "working";
      else if ((reading && reading.failed) || (problem && problem.code === "unknown")) tone = "failed";
      else if (problem) tone = "attention";
      else tone = (reading && reading.tone) || "attention";
      const sentence = problem
        ? problem.sentence
        : reading && reading.sentence
          ? fillCopy(reading.sentence, values)
          : fillCopy(stepOf(current).sentence, values);
      status = { tone, sentence, device: problem ? problem.device : stepOf(current).device };
    }

    const shownSetup = steps.filter((s) => SETUP_STEPS.includes(s.id) && s.state !== "hidden");
    const at = shownSetup.findIndex((s) => s.id === current);
    const setup = !setUp && at >= 0 ? { step: at + 1, of: shownSetup.length } : null;

    return {
      steps,
      step,
      status,
      problem,
      hint: (reading && reading.hint) || null,
      retry: jobDone ? RETRY_LABEL : null,
      after: current ? null : STATUS_COPY.after,
      source: src.source || null,
      phone,
      appOnPhone,
      setup,
      setUp,
    };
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
    FORBIDDEN_WORDS,
    APPLE_SCREEN_NAMES,
    findForbiddenWords,
    PROBLEM_CODES,
    INFERRED_CODES,
    PROBLEM_COPY,
    isProblemCode,
    beatFromLocalStatus,
    diagnose,
  });

  if (typeof module === "object" && module.exports) module.exports = api;
  else Object.defineProperty(root, "TolvoDoctor", { value: api, enumerable: true });
})(typeof globalThis === "object" ? globalThis : this);
