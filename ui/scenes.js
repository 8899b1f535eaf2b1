// Made-up snapshots for looking at the window outside the program: one
// complete, set-up base and one patch per checklist step and per problem
// code. Inside the program this file is loaded but never read.
"use strict";

(function (root) {
  const Doctor = typeof module === "object" && module.exports ? require("./doctor.generated.js") : root.TolvoDoctor;

  const UDID = "00008110-001A2B3C4D5E801E";
  const APP = { id: "a1", name: "Demo", bundleId: "one.tolvo.demo" };
  const iso = (ms) => new Date(ms).toISOString();

  // A linked, signed-in program with one trusted phone that holds Demo.
  function base(now) {
    return {
      apiError: null,
      apiPort: 47821,
      apple: {
        appIdsLeft: 7,
        appIdsMax: 10,
        certificateOk: true,
        nextAppIdAt: null,
        reason: null,
        state: "signedIn",
        team: "free",
      },
      computer: {
        apple: true,
        internet: true,
        localNetwork: "ok",
        subnets: ["a1b2"],
        tolvo: true,
        usb: { appleDevice: true, appleDriver: true, muxInterface: true },
        vpn: false,
      },
      computerName: "Anna's laptop",
      connect: { code: null, message: null, state: "idle" },
      devices: [
        {
          apps: [
            {
              build: "12",
              bundleId: APP.bundleId,
              expiresAt: iso(now + 6 * 86400000),
              installed: true,
              lastCrashAt: null,
              profile: true,
              removed: false,
            },
          ],
          connection: "usb",
          developerMode: true,
          developerModeEnabled: true,
          developerModeRequired: true,
          developerModeRevealed: true,
          developerModeState: "on",
          freeApps: { max: 3, used: 1 },
          freeStorageMb: 24000,
          iosVersion: "17.4",
          name: "Anna's iPhone",
          productType: "iPhone15,2",
          restarting: false,
          tolvoApp: true,
          trust: "yes",
          trustLost: false,
          trusted: true,
          udid: UDID,
          wifiUnavailable: false,
          wifiUpdates: true,
        },
      ],
      installs: [
        {
          appName: APP.name,
          bundleId: APP.bundleId,
          canReinstall: true,
          deviceName: "Anna's iPhone",
          expired: false,
          expiresAt: iso(now + 6 * 86400000),
          expiresInDays: 6,
          installedAt: iso(now - 86400000),
          onPhone: true,
          signedBundleId: APP.bundleId + ".AB12CD34EF",
          udid: UDID,
        },
      ],
      job: null,
      jobs: [],
      lan: { error: null, launcherPaired: true, port: 47822 },
      library: {
        apps: [{ built: true, bundleId: APP.bundleId, id: APP.id, name: APP.name, updatedAt: null }],
        making: null,
        updates: [],
      },
      opening: null,
      pairedDevices: [{ name: "Anna's iPhone", udid: UDID }],
      platform: "windows",
      problem: null,
      rememberedAppleId: "anna@example.com",
      restartingDevices: [],
      setUpDevices: [{ name: "Anna's iPhone", udid: UDID }],
      signIn: { codeSentBySms: false, email: "anna@example.com", message: null, phoneNumbers: [], state: "signedIn" },
      supportInstall: { message: null, state: "idle" },
      tolvo: {
        account: "anna@tolvo.one",
        autoUpdate: true,
        problem: null,
        startWithComputer: true,
        updater: { lastCheckedAt: iso(now - 60000), lastDone: "Demo is up to date", problem: null, renewalProblem: null, waiting: [] },
      },
      usb: {
        appleDevice: true,
        appleDeviceSeconds: 120,
        appleDriver: true,
        eventHeld: false,
        helperError: null,
        muxInterface: true,
        path: "builtIn",
        starting: false,
        supportInstalled: true,
      },
      usbDriver: "ok",
      version: "0.1.11",
      wifiName: "Home",
    };
  }

  // Patches are applied one level deep: a key given replaces the base's
  // value, except the phone, whose fields are merged into the base phone.
  function apply(snapshot, patch) {
    const out = Object.assign({}, snapshot);
    for (const [k, v] of Object.entries(patch || {})) {
      if (k === "phone") continue;
      out[k] = v;
    }
    if (patch && patch.phone) out.devices = [Object.assign({}, snapshot.devices[0], patch.phone)];
    return out;
  }

  const notSetUp = { setUpDevices: [], pairedDevices: [], installs: [] };
  const noPhone = { devices: [] };
  const phoneAway = { devices: [] };
  const unlinked = (b) => ({ tolvo: Object.assign({}, b.tolvo, { account: null }) });
  const signedOut = {
    signIn: { codeSentBySms: false, email: null, message: null, phoneNumbers: [], state: "signedOut" },
    apple: { appIdsLeft: null, appIdsMax: null, certificateOk: null, nextAppIdAt: null, reason: null, state: "signedOut", team: null },
  };
  // The computer's cable report lives twice: for the window and for the checklist.
  const cable = (b, usb) => ({
    usb: Object.assign({}, b.usb, usb),
    computer: Object.assign({}, b.computer, {
      usb: { appleDevice: usb.appleDevice, appleDriver: usb.appleDriver, muxInterface: usb.muxInterface },
    }),
  });
  const signInFailed = (message, reason) => ({
    signIn: { codeSentBySms: false, email: "anna@example.com", message, phoneNumbers: [], state: "failed" },
    apple: { appIdsLeft: null, appIdsMax: null, certificateOk: null, nextAppIdAt: null, reason, state: "failed", team: null },
  });
  const job = (now, state, patch) => ({
    appName: APP.name,
    bundleId: APP.bundleId,
    code: null,
    deviceUdid: UDID,
    expiresAt: null,
    finishedAt: state === "done" || state === "failed" ? iso(now - 30000) : null,
    id: "33333333-3333-4333-8333-333333333333",
    message: "",
    progress: state === "installing" ? 0.4 : state === "done" ? 1 : 0,
    startedAt: iso(now - 90000),
    state,
    ...patch,
  });
  const failedJob = (now, code, message) => ({ jobs: [job(now, "failed", { code, message })] });
  const appEntry = (b, patch) => ({ phone: { apps: [Object.assign({}, b.devices[0].apps[0], patch)] } });

  // Extra state that makes a problem show the way the program would see it.
  const PROBLEM_STATE = {
    zovazizorNotAnswering: () => ({ apiError: "Tolvo Zovazedez stopped answering on this computer." }),
    computerOffline: (b) => ({ computer: Object.assign({}, b.computer, { internet: false }) }),
    tolvoDown: (b) => ({ computer: Object.assign({}, b.computer, { tolvo: false }) }),
    otherAccount: (b) => ({ tolvo: Object.assign({}, b.tolvo, { account: "someone@tolvo.one" }) }),
    appleSignedOut: () => signedOut,
    appleNeedsCode: () => ({
      signIn: { codeSentBySms: false, email: "anna@example.com", message: null, phoneNumbers: [], state: "needsCode" },
    }),
    appleTerms: () => signInFailed("Apple updated its terms, so sign in with your Apple ID, tap Agree (it's free) and try again.", "appleTerms"),
    appleSignInFailed: () =>
      signInFailed("That Apple ID email or password is not right, so check both and try again.", "appleSignIn"),
    appleDown: () => signInFailed("Zovazedez could not reach its sign-in helper, so try again in a few minutes.", "apple"),
    certificateRevoked: (b) => ({ apple: Object.assign({}, b.apple, { certificateOk: false }) }),
    appNotBuilt: (b, now) => ({
      library: Object.assign({}, b.library, {
        making: { appId: APP.id, appName: APP.name, bundleId: APP.bundleId, failed: null, startedAt: iso(now - 20000), udid: UDID },
      }),
    }),
    noPhone: () => Object.assign({}, noPhone, notSetUp),
    chargeOnlyCable: (b) =>
      Object.assign({}, noPhone, notSetUp, cable(b, { appleDevice: false, appleDriver: true, muxInterface: true })),
    windowsDriver: (b) =>
      Object.assign(
        {},
        noPhone,
        notSetUp,
        cable(b, { appleDevice: true, appleDriver: false, muxInterface: false, appleDeviceSeconds: 90, supportInstalled: false }),
      ),
    differentWifi: () => phoneAway,
    wifiIsolated: () => phoneAway,
    vpnComputer: (b) => Object.assign({}, phoneAway, { computer: Object.assign({}, b.computer, { vpn: true }) }),
    vpnPhone: () => phoneAway,
    macLocalNetworkDenied: (b) =>
      Object.assign({}, phoneAway, { platform: "mac", computer: Object.assign({}, b.computer, { localNetwork: "denied" }) }),
    phoneAsleepOnWifi: () => phoneAway,
    phoneOffline: () => ({ phone: { trust: "no", trusted: false } }),
    cantCheckIphone: () => phoneAway,
    phoneLocked: () => Object.assign({ phone: { trust: "lockedBeforeTrust", trusted: false } }, notSetUp),
    trustAsking: () => Object.assign({ phone: { trust: "asking", trusted: false } }, notSetUp),
    trustDenied: () => Object.assign({ phone: { trust: "denied", trusted: false } }, notSetUp),
    trustLost: () => Object.assign({ phone: { trust: "lost", trusted: false, trustLost: true } }, notSetUp),
    developerModeOff: () =>
      Object.assign(
        { phone: { developerMode: false, developerModeEnabled: false, developerModeState: "off", apps: [] } },
        notSetUp,
      ),
    developerModeRestarting: () =>
      Object.assign({}, noPhone, notSetUp, { restartingDevices: [{ name: "Anna's iPhone", udid: UDID }] }),
    iosTooOld: (b, now) => Object.assign({ phone: { iosVersion: "15.8", apps: [] } }, failedJob(now, "iosTooOld", "")),
    phoneFull: (b, now) => Object.assign({ phone: { freeStorageMb: 40, apps: [] } }, failedJob(now, "phoneFull", "")),
    freeAppLimit: (b, now) => Object.assign({ phone: { freeApps: { max: 3, used: 3 }, apps: [] } }, failedJob(now, "freeAppLimit", "")),
    freeAppIdLimit: (b, now) => ({
      apple: Object.assign({}, b.apple, { appIdsLeft: 0, nextAppIdAt: iso(now + 3 * 86400000) }),
      phone: { apps: [] },
    }),
    untrustedDeveloper: (b, now) => ({ jobs: [job(now, "done", { finishedAt: iso(now - 150000) })] }),
    appExpired: (b, now) =>
      Object.assign(appEntry(b, { profile: false, expiresAt: iso(now - 3600000) }), {
        installs: [Object.assign({}, b.installs[0], { expired: true, expiresInDays: 0, expiresAt: iso(now - 3600000) })],
      }),
    appCrashed: (b, now) => appEntry(b, { lastCrashAt: iso(now - 120000) }),
    appRemoved: (b) => appEntry(b, { installed: false, removed: true }),
  };
  for (const code of ["copyDropped", "tookTooLong", "downloadStalled", "computerDiskFull", "macNeedsUpdate", "notOnPhone", "phoneRefused", "unknown"])
    PROBLEM_STATE[code] = (b, now) => failedJob(now, code, Doctor.fillCopy(Doctor.PROBLEM_COPY[code].sentence, { app: APP.name, stepName: "Putting Demo on your iPhone" }));

  // One scene per checklist step: where a person stands on it.
  const STEP_STATE = {
    getZovazizor: (b) => Object.assign({}, unlinked(b), signedOut, noPhone, notSetUp),
    connectAccount: (b) =>
      Object.assign({}, unlinked(b), signedOut, noPhone, notSetUp, { connect: { code: "KQ7M-4TXD", message: null, state: "waiting" } }),
    appleId: () => Object.assign({}, signedOut, noPhone, notSetUp),
    plugIn: () => Object.assign({}, noPhone, notSetUp),
    trust: () => Object.assign({ phone: { trust: "asking", trusted: false, apps: [] } }, notSetUp),
    developerMode: () =>
      Object.assign({ phone: { developerMode: false, developerModeEnabled: false, developerModeState: "off", apps: [] } }, notSetUp),
    makeRoom: () => ({ phone: { freeStorageMb: 40, apps: [] } }),
    putting: (b, now) => ({ phone: { apps: [] }, job: { appId: APP.id, code: null, id: "j1", progress: 0.4, state: "installing" }, jobs: [job(now, "installing")] }),
    openOnce: (b, now) => ({ jobs: [job(now, "done", { finishedAt: iso(now - 150000) })] }),
    onIphone: () => ({}),
  };

  function problemRecord(code) {
    const advice = Doctor.PROBLEM_COPY[code];
    const sentence = Doctor.fillCopy(advice.sentence, { app: APP.name, stepName: "Putting Demo on your iPhone" });
    return { problem: { code, device: advice.device, sentence } };
  }

  const NAMES = Doctor.STEP_IDS.map((id) => "step-" + id).concat(Doctor.PROBLEM_CODES);

  // The made-up snapshot of a scene at a time; null for a name not here.
  function scene(name, now) {
    const b = base(now);
    if (typeof name !== "string") return null;
    if (name.startsWith("step-")) {
      const make = Object.prototype.hasOwnProperty.call(STEP_STATE, name.slice(5)) && STEP_STATE[name.slice(5)];
      return make ? apply(b, make(b, now)) : null;
    }
    if (!Doctor.isProblemCode(name)) return null;
    const extra = Object.prototype.hasOwnProperty.call(PROBLEM_STATE, name) ? PROBLEM_STATE[name](b, now) : {};
    return apply(b, Object.assign(problemRecord(name), extra));
  }

  const api = Object.freeze({ NAMES: Object.freeze(NAMES), APP: Object.freeze(APP), UDID, base, apply, scene });
  if (typeof module === "object" && module.exports) module.exports = api;
  else root.ZovazizorScenes = api;
})(typeof globalThis === "object" ? globalThis : this);
