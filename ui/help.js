// The help sheet: everything long lives here, one tap from any screen. It
// rises over the screens, keeps the focus inside while open and is redrawn
// from every snapshot without undoing what the person is doing in it.
"use strict";

(function () {
  const L = window.ZovazizorLogic;
  const App = window.ZovazizorApp;
  const $ = (id) => document.getElementById(id);
  const text = (v) => (typeof v === "string" ? v : "");

  const sheet = {
    open: false,
    state: null,
    extra: {},
    rowsKey: null,
    licenceAsking: false,
    // Each ask for the certificate list is numbered; only the newest ask's
    // answer is drawn, whatever order the answers come back in.
    certAsk: 0,
  };

  // ---- Opening, closing and the focus ----

  const STOPS = "button, summary, a[href], input, select, textarea, [tabindex]:not([tabindex='-1'])";

  // Inside a closed section only its heading shows (a browser may still
  // report boxes for the rest, so the section itself is asked).
  function inClosedSection(el) {
    for (let d = el.closest("details"); d; d = d.parentElement && d.parentElement.closest("details")) {
      if (!d.open && el.parentElement !== d) return true;
      if (!d.open && el.tagName !== "SUMMARY") return true;
    }
    return false;
  }

  // The visible, enabled stops, in page order.
  function stops() {
    return Array.from($("help").querySelectorAll(STOPS)).filter(
      (el) => !el.disabled && !el.closest("[hidden]") && el.getClientRects().length > 0 && !inClosedSection(el),
    );
  }

  function openSheet() {
    if (sheet.open) return;
    sheet.open = true;
    $("help-backdrop").hidden = false;
    const panel = $("help");
    panel.hidden = false;
    panel.classList.remove("leaving");
    void panel.offsetWidth;
    panel.classList.add("enter");
    $("help-backdrop").classList.add("enter");
    const first = stops()[0];
    if (first) first.focus();
  }

  function closeSheet() {
    if (!sheet.open) return;
    sheet.open = false;
    const panel = $("help");
    panel.classList.remove("enter");
    $("help-backdrop").classList.remove("enter");
    const reduced = window.matchMedia && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
    const finish = () => {
      if (sheet.open) return;
      panel.hidden = true;
      panel.classList.remove("leaving");
      $("help-backdrop").hidden = true;
    };
    if (reduced) finish();
    else {
      panel.classList.add("leaving");
      setTimeout(finish, 200);
    }
    $("help-open").focus();
  }

  function onKey(e) {
    if (!sheet.open) return;
    if (e.key === "Escape") {
      e.preventDefault();
      closeSheet();
      return;
    }
    if (e.key !== "Tab") return;
    const list = stops();
    if (!list.length) return;
    e.preventDefault();
    const at = list.indexOf(document.activeElement);
    const next = e.shiftKey ? (at <= 0 ? list.length - 1 : at - 1) : at < 0 || at === list.length - 1 ? 0 : at + 1;
    list[next].focus();
  }

  // A focus that wandered out (a click on the page behind, a script) comes back.
  function onFocusIn(e) {
    if (!sheet.open || $("help").contains(e.target)) return;
    const first = stops()[0];
    if (first) first.focus();
  }

  // ---- Drawing ----

  function avatarLetter(email) {
    const first = Array.from(text(email).trim())[0];
    return first ? first.toUpperCase() : "?";
  }

  function setSwitch(input, on) {
    // A focused switch belongs to the person: a poll must not flip it back
    // before the command's own refresh arrives.
    if (document.activeElement === input) return;
    input.checked = !!on;
  }

  function render(state, extra) {
    sheet.state = state;
    sheet.extra = extra || {};
    const s = state || {};

    const signIn = s.signIn || {};
    const signedIn = signIn.state === "signedIn";
    $("help-apple").hidden = !signedIn;
    if (signedIn) {
      $("help-apple-avatar").textContent = avatarLetter(signIn.email);
      $("help-apple-email").textContent = text(signIn.email);
    }

    const updates = L.updatesView(s);
    setSwitch($("help-auto-update"), updates.on);
    const note = $("help-updates-note");
    note.textContent = updates.note;
    note.classList.toggle("bad", !!updates.bad);
    note.hidden = !updates.note;
    setSwitch($("help-start"), L.startWithComputer(s));
    $("help-account").hidden = !updates.linked;
    $("help-account-email").textContent = updates.account || "";

    const picked = sheet.extra.picked;
    const offered = sheet.extra.screen === "trust" && L.trustView(picked, s).askAgain;
    $("help-ask-again").hidden = !(offered && L.mainDevice(s));

    const windows = s.platform === "windows";
    $("help-diagnostics").hidden = !windows;
    $("help-licences").hidden = !windows;
    if (windows) fillRows(L.diagnosticsRows(s));
  }

  function fillRows(rows) {
    const key = JSON.stringify(rows);
    if (key === sheet.rowsKey) return;
    sheet.rowsKey = key;
    const list = $("help-rows");
    list.replaceChildren();
    for (const [label, value] of rows) {
      const dt = document.createElement("dt");
      dt.textContent = label;
      const dd = document.createElement("dd");
      dd.textContent = String(value);
      list.append(dt, dd);
    }
  }

  // ---- Certificates ----

  function certLine(message, cls) {
    const p = document.createElement("p");
    p.className = cls;
    p.textContent = message;
    $("help-cert-list").replaceChildren(p);
  }

  const failure = (e) => (typeof e === "string" ? e : (e && e.message) || String(e));

  async function showCertificates() {
    const ask = ++sheet.certAsk;
    certLine("Asking Apple…", "muted");
    let failed = null;
    const list = await App.call("list_certificates", {}, (e) => (failed = failure(e)));
    if (ask !== sheet.certAsk) return;
    if (failed !== null) {
      certLine(failed, "bad");
      return;
    }
    const box = $("help-cert-list");
    box.replaceChildren();
    for (const c of Array.isArray(list) ? list : []) {
      if (!c || typeof c !== "object") continue;
      const row = document.createElement("div");
      row.className = "cert";
      const who = document.createElement("span");
      who.className = "who";
      const name = document.createElement("b");
      name.textContent = text(c.machineName) || text(c.name) || "Certificate";
      const made = document.createElement("span");
      made.className = "muted";
      made.textContent = c.madeByZovazizor === true ? "Made by Zovazedez" : "Made elsewhere";
      who.append(name, made);
      row.appendChild(who);
      const serial = text(c.serialNumber);
      if (serial) {
        const remove = document.createElement("button");
        remove.type = "button";
        remove.className = "chip";
        remove.textContent = "Remove";
        remove.addEventListener("click", () => removeCertificate(serial));
        row.appendChild(remove);
      }
      box.appendChild(row);
    }
  }

  async function removeCertificate(serialNumber) {
    if (!window.confirm("Apps signed with this certificate will stop opening. Remove it?")) return;
    let failed = null;
    const ask = sheet.certAsk;
    await App.call("revoke_certificate", { serialNumber }, (e) => (failed = failure(e)));
    if (failed !== null) {
      // A list asked for meanwhile stays drawn.
      if (ask === sheet.certAsk) certLine(failed, "bad");
      return;
    }
    await showCertificates();
  }

  // ---- Licences ----

  async function onLicencesToggle() {
    const block = $("help-licence-text");
    if (!$("help-licences").open || sheet.licenceAsking || block.textContent) return;
    sheet.licenceAsking = true;
    try {
      // A failure leaves the block empty, so the next opening asks again.
      const licence = await App.call("third_party_licenses", {}, () => {});
      if (typeof licence === "string") block.textContent = licence;
    } finally {
      sheet.licenceAsking = false;
    }
  }

  // ---- Wiring ----

  function wire() {
    $("help-open").addEventListener("click", openSheet);
    $("help-close").addEventListener("click", closeSheet);
    $("help-backdrop").addEventListener("click", closeSheet);
    document.addEventListener("keydown", onKey, true);
    document.addEventListener("focusin", onFocusIn);

    $("help-sign-out").addEventListener("click", () => App.call("sign_out", {}));
    const switchCommand = (input, command) =>
      input.addEventListener("change", async () => {
        await App.call(command, { on: input.checked });
        App.refresh();
      });
    switchCommand($("help-auto-update"), "set_auto_update");
    switchCommand($("help-start"), "set_start_with_computer");
    $("help-unlink").addEventListener("click", () => {
      if (window.confirm("Zovazedez stops updating your apps by itself. Unlink it from your Tolvo account?"))
        App.call("unlink_tolvo", {});
    });
    $("help-ask-again").addEventListener("click", () => {
      const d = L.mainDevice(sheet.state);
      if (d && d.udid) App.call("pair_device", { udid: String(d.udid) });
    });
    $("help-show-certificates").addEventListener("click", showCertificates);
    $("help-licences").addEventListener("toggle", onLicencesToggle);

    // Links open in the person's browser through the program, never in here.
    $("help").addEventListener("click", (e) => {
      const a = e.target.closest("a[href]");
      if (!a) return;
      e.preventDefault();
      App.call("open_link", { url: a.getAttribute("href") });
    });
  }

  wire();
  window.ZovazizorHelp = Object.freeze({ render, open: openSheet, close: closeSheet });
  const last = App.lastState();
  if (last) render(last, App.lastExtra());
})();
