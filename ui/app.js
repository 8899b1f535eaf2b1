// Draws the window from the program's snapshot: asks for it after every
// command and on a timer, picks the screen with ZovazizorLogic and fills it.
// Every text from outside goes in as text, never as markup.
"use strict";

(function () {
  const L = window.ZovazizorLogic;
  const $ = (id) => document.getElementById(id);

  // The program's bridge; without it the page is outside the program (a
  // preview may bring a substitute of its own).
  const bridge = () => (window.zovazizor && window.zovazizor.invoke) || (window.ZovazizorPreview && window.ZovazizorPreview.invoke);
  const inProgram = () => !!(window.zovazizor && typeof window.zovazizor.invoke === "function");

  const page = {
    lastState: null,
    dismissed: new Set(),
    started: false,
    sawSetup: false,
    guide: null,
    found: null,
    allset: { fresh: false, hideAt: 0, timer: null },
    trayLine: null,
    lastAutoSent: null,
    refreshing: false,
    refreshAgain: false,
    extra: null,
    shown: null,
    dotsKey: null,
    chipsKey: null,
    phones: {},
  };

  const errorText = (e) => (typeof e === "string" ? e : (e && e.message) || String(e));

  function invoke(command, args) {
    const fn = bridge();
    if (!fn) return Promise.reject("Open this window from Tolvo Zovazedez.");
    return fn(command, args || {});
  }

  // ---- Commands ----

  async function call(command, args, onError) {
    try {
      return await invoke(command, args);
    } catch (e) {
      (onError || notice)(errorText(e));
      return undefined;
    } finally {
      if (command !== "set_status_line" && command !== "get_state") refresh();
    }
  }

  // ---- Toast ----

  const toast = { timer: null };
  function notice(message) {
    const t = $("toast");
    t.textContent = String(message);
    t.hidden = false;
    t.classList.remove("enter");
    void t.offsetWidth;
    t.classList.add("enter");
    clearTimeout(toast.timer);
    toast.timer = setTimeout(hideToast, L.noticeLasts(message));
  }
  function hideToast() {
    clearTimeout(toast.timer);
    toast.timer = null;
    $("toast").hidden = true;
  }

  // ---- Banner ----

  function banner(textOrNull) {
    const b = $("banner");
    if (textOrNull) b.textContent = textOrNull;
    show(b, !!textOrNull);
  }

  // ---- Snapshot ----

  // One snapshot request at a time; one asked for meanwhile runs after it, as
  // the one in flight may predate the command that wanted a fresh picture.
  async function refresh() {
    if (page.refreshing) {
      page.refreshAgain = true;
      return;
    }
    page.refreshing = true;
    try {
      const state = await invoke("get_state", {});
      render(state);
    } catch (e) {
      banner(errorText(e));
    } finally {
      page.refreshing = false;
    }
    if (page.refreshAgain) {
      page.refreshAgain = false;
      refresh();
    }
  }

  function readSeen() {
    try {
      return L.readSeen(window.localStorage.getItem(L.UNTRUSTED_SEEN_KEY));
    } catch (e) {
      return [];
    }
  }
  function addSeen(email) {
    try {
      const seen = readSeen();
      if (!seen.includes(email)) seen.push(email);
      window.localStorage.setItem(L.UNTRUSTED_SEEN_KEY, JSON.stringify(seen));
    } catch (e) {
      /* the screen shows again next time */
    }
  }

  function render(state) {
    const now = Date.now();
    page.lastState = state;
    banner(state && state.apiError ? String(state.apiError) : null);
    $("version").textContent = "Version " + String((state && state.version) || "");

    page.guide = L.devModeGuide(page.guide, state, now);
    const picked = L.pickScreen(state, page.dismissed, now, {
      guide: page.guide,
      seen: new Set(readSeen()),
      started: page.started,
    });

    let screen = picked.screen;
    if (picked.screen === "plug") page.found = null;
    // One moment per way out of the plug screen: it is cleared only when the
    // plug screen is picked again.
    if (!page.found && page.shown === "plug" && picked.screen !== "plug" && picked.device) {
      page.found = { until: now + L.FOUND_MS, name: String(picked.device.name || "").trim() || "your iPhone" };
      setTimeout(() => page.lastState && render(page.lastState), L.FOUND_REDRAW_MS);
    }
    if (page.found && now < page.found.until) screen = "plug";

    setScreen(screen);
    fillDots(state, screen);
    fillConnect(state);
    fillSignIn(state);
    fillCode(state);
    fillSigning(state);
    if (screen === "driver") fillDriver(state, picked.setup);
    if (screen === "trust") fillTrust(picked, state);
    fillPlug(state);
    fillGuides(screen, picked, state);
    fillAllset(screen, state);
    sendTrayLine(screen);
    page.extra = { screen, picked };
    if (typeof window.ZovazizorHelp === "object" && window.ZovazizorHelp.render) window.ZovazizorHelp.render(state, page.extra);
  }

  // ---- Screens ----

  function section(name) {
    return document.querySelector(`.screen[data-screen="${name}"]`);
  }

  function setScreen(name) {
    if (page.shown === name) return;
    const old = page.shown && section(page.shown);
    const next = section(name);
    if (old) {
      old.classList.remove("shown", "enter");
      old.classList.add("leaving");
      setTimeout(() => old.classList.remove("leaving"), 200);
    }
    stopPhonesOutside(name);
    if (name !== "allset") stopCountdown();
    page.shown = name;
    next.classList.add("shown");
    next.classList.remove("enter");
    void next.offsetWidth;
    next.classList.add("enter");
    placeMascot(next);
    focusFirst(name);
  }

  function placeMascot(screenEl) {
    const place = screenEl.querySelector(".mascot-place");
    const m = $("mascot");
    if (!place) {
      m.hidden = true;
      return;
    }
    const wasHidden = m.hidden;
    m.hidden = false;
    if (window.ZovazizorMascot && !wasHidden) window.ZovazizorMascot.moveTo(m, place);
    else place.appendChild(m);
    m.dataset.mood = place.dataset.mood || "still";
    m.classList.toggle("big", place.classList.contains("mascot-big"));
  }

  function focusFirst(name) {
    if (!document.hasFocus()) return;
    const active = document.activeElement;
    if (active && active.matches("input") && active.offsetParent !== null) return;
    if (name === "signin") ($("email").value ? $("password") : $("email")).focus();
    if (name === "code") $("code").focus();
  }

  function titleText(name) {
    const s = section(name);
    const h = s && s.querySelector(".title");
    if (!h) return "";
    const lines = h.querySelectorAll(".line");
    if (lines.length) return Array.from(lines, (l) => l.textContent.trim()).join(" ");
    return h.textContent.trim();
  }

  function sendTrayLine(name) {
    if (!inProgram() || name === "loading") return;
    const line = titleText(name);
    if (!line || line === page.trayLine) return;
    page.trayLine = line;
    invoke("set_status_line", { line }).catch(() => {});
  }

  function setLines(element, lines) {
    element.replaceChildren();
    (lines || []).forEach((line, i) => {
      if (i) element.appendChild(document.createElement("br"));
      element.appendChild(document.createTextNode(line));
    });
  }

  const reducedMotion = () => !!(window.matchMedia && window.matchMedia("(prefers-reduced-motion: reduce)").matches);
  const closing = new WeakMap();

  // Error lines and the banner shrink away rather than vanish.
  function show(element, visible) {
    if (visible) element.classList.remove("closing");
    else if (!element.hidden && element.matches(".error, .banner") && !reducedMotion()) {
      element.classList.add("closing");
      clearTimeout(closing.get(element));
      closing.set(
        element,
        setTimeout(() => element.classList.remove("closing"), 200),
      );
    }
    element.hidden = !visible;
  }

  // A title or lead whose words change in place rises out of a blur; the
  // same words written again by a poll do not move.
  function watchTexts() {
    const last = new WeakMap();
    const seen = (el) => {
      const now = el.textContent;
      const before = last.get(el);
      last.set(el, now);
      return before !== undefined && before !== now;
    };
    document.querySelectorAll(".screen .title, .screen .lead").forEach((el) => last.set(el, el.textContent));
    new MutationObserver((records) => {
      const changed = new Set();
      for (const r of records) {
        const node = r.target.nodeType === 1 ? r.target : r.target.parentElement;
        const el = node && node.closest(".title, .lead");
        if (el && el.closest(".screen.shown")) changed.add(el);
      }
      for (const el of changed) {
        if (!seen(el) || reducedMotion()) continue;
        el.classList.remove("swap");
        void el.offsetWidth;
        el.classList.add("swap");
      }
    }).observe($("screens"), { subtree: true, childList: true, characterData: true });
  }

  function fillDots(state, screen) {
    const dots = L.setupDots(state, screen);
    const box = $("dots");
    const key = dots ? `${dots.count}/${dots.position}` : "";
    if (key !== page.dotsKey) {
      page.dotsKey = key;
      box.replaceChildren();
      if (dots) {
        for (let i = 0; i < dots.count; i++) {
          const d = document.createElement("span");
          d.className = "dot" + (i < dots.position ? " done" : i === dots.position ? " current" : "");
          box.appendChild(d);
        }
      }
    }
    if (dots) page.sawSetup = true;
    if (screen !== "allset") $("foot").textContent = dots && screen !== "welcome" ? "One-time setup" : "";
  }

  function fillConnect(state) {
    const v = L.connectView(state);
    $("connect-title").textContent = v.title;
    $("connect-lead").textContent = v.lead;
    $("connect-site").textContent = L.SITE;
    $("connect-computer").textContent = L.computerLabel(state);
    $("connect-waiting").textContent = v.waiting;
    show($("connect-waiting"), !!v.waiting);
    show($("connect-continue"), v.showContinue);
    show($("connect-cancel"), v.showCancel);
    section("connect").classList.toggle("waiting", !!v.waiting);
  }

  function fillSignIn(state) {
    const s = (state && state.signIn) || {};
    const failed = s.state === "failed" && s.message;
    $("signin-error").textContent = failed ? String(s.message) : "";
    show($("signin-error"), !!failed);
    $("signin-mascot").dataset.mood = failed ? "error" : "still";
    if (page.shown === "signin") $("mascot").dataset.mood = failed ? "error" : "still";
    if (s.state !== "needsCode" && s.email && !$("email").value) $("email").value = String(s.email);
  }

  function fillCode(state) {
    const s = (state && state.signIn) || {};
    $("code-lead").textContent = s.codeSentBySms ? "Apple texted it to your phone." : "Apple sent it to your devices.";
    const message = s.state === "needsCode" && s.message ? String(s.message) : "";
    $("code-error").textContent = message;
    show($("code-error"), !!message);
    if (message) $("code-boxes").classList.add("wrong");
    const key = L.phoneNumbersKey(state);
    if (key !== page.chipsKey) {
      page.chipsKey = key;
      const chips = $("chips");
      chips.replaceChildren();
      for (const p of Array.isArray(s.phoneNumbers) ? s.phoneNumbers : []) {
        const b = document.createElement("button");
        b.type = "button";
        b.className = "chip";
        b.textContent = "Text " + String(p.number);
        b.addEventListener("click", () => call("send_code_by_sms", { phoneId: p.id }));
        chips.appendChild(b);
      }
    }
  }

  function fillSigning(state) {
    const v = L.signingView(state);
    $("signing-lead").textContent = v.lead;
    show($("signing-retry"), v.showRetry);
  }

  function actionButton(button, action) {
    show(button, !!action);
    if (!action) return;
    button.textContent = action.label;
    button.onclick = () => (action.link ? call("open_link", { url: action.link }) : call(action.command, {}));
  }

  function fillDriver(state, setup) {
    const v = L.driverView(state, setup);
    $("driver-title").textContent = v.title;
    $("driver-lead").textContent = v.lead;
    $("driver-error").textContent = v.error;
    show($("driver-error"), !!v.error);
    $("driver-foot").textContent = v.foot;
    show($("driver-foot"), !!v.foot);
    actionButton($("driver-primary"), v.primary);
    actionButton($("driver-secondary"), v.secondary);
    show($("driver-art"), !v.busy);
    const place = $("driver-mascot");
    place.dataset.mood = "thinking";
    show(place, v.busy);
    if (page.shown === "driver") $("mascot").hidden = !v.busy;
  }

  function fillTrust(picked, state) {
    const v = L.trustView(picked, state);
    $("trust-title").textContent = v.title;
    $("trust-lead").textContent = v.lead;
    $("trust-foot").textContent = v.foot;
    show($("trust-foot"), !!v.foot);
  }

  function fillPlug(state) {
    const moment = page.found && Date.now() < page.found.until;
    $("plug-moves").textContent = moment ? `Found ${page.found.name}` : "It moves on by itself";
    section("plug").classList.toggle("found", !!moment);
    const line = L.helperLine(state);
    $("plug-error").textContent = line;
    show($("plug-error"), !!line);
  }

  // ---- The drawn iPhone ----

  function phoneIn(hostId, productType) {
    const frame = L.phoneFrame(productType);
    let p = page.phones[hostId];
    if (!p || p.frame !== frame) {
      if (p) p.stop();
      p = window.PhoneGuide.create($(hostId), {
        frame,
        onStep: (i) => onGuideStep(hostId, i),
      });
      page.phones[hostId] = p;
    }
    return p;
  }

  function stopPhonesOutside(name) {
    const keep = { trust: "trust-phone", devmode: "devmode-phone", untrusted: "untrusted-phone" }[name];
    for (const [id, p] of Object.entries(page.phones)) if (id !== keep) p.stop();
  }

  function onGuideStep(hostId, index) {
    if (hostId !== "untrusted-phone") return;
    $("untrusted-lead").textContent = L.captionSentence(L.GUIDE_CAPTIONS.untrusted[index]);
  }

  function fillGuides(screen, picked, state) {
    const appleId = L.appleIdOf(state);
    if (screen === "trust") {
      const d = picked.device || L.mainDevice(state);
      phoneIn("trust-phone", d && d.productType).play("trust", { appleId }, { loop: true });
    }
    if (screen === "devmode" && picked.guide) {
      const g = picked.guide;
      $("devmode-title").textContent = L.devModeTitle(g);
      const lead = L.devModeLead(g);
      setLines($("devmode-lead"), lead || []);
      show($("devmode-lead"), !!lead);
      show($("devmode-over"), g.phase === "unlock");
      const script = L.devModeScript(g);
      phoneIn("devmode-phone", g.productType).play(script.name, { appleId }, { loop: script.loop });
    }
    if (screen === "untrusted" && picked.job) {
      const d = L.mainDevice(state);
      page.untrustedJob = picked.job;
      phoneIn("untrusted-phone", d && d.productType).play(
        "untrusted",
        { appName: String(picked.job.appName || "") || "Your app", appleId },
        { loop: true },
      );
    }
  }

  // ---- All set ----

  function stopCountdown() {
    clearTimeout(page.allset.timer);
    page.allset.timer = null;
  }

  function hideWindow() {
    stopCountdown();
    page.allset.fresh = false;
    page.sawSetup = false;
    call("hide_window", {});
  }

  function tick() {
    const c = L.closesIn(page.allset.hideAt, Date.now());
    if (c.done) {
      page.allset.timer = null;
      hideWindow();
      return;
    }
    $("foot").textContent = c.text;
    page.allset.timer = setTimeout(tick, c.next);
  }

  function fillAllset(screen, state) {
    if (screen !== "allset") return;
    if (!page.allset.timer && page.sawSetup) {
      page.allset.fresh = true;
      page.allset.hideAt = Date.now() + L.ALLSET_HIDE_MS;
      tick();
    }
    const v = L.allsetView(state, page.allset.fresh);
    $("allset-title").textContent = v.title;
    setLines($("allset-lead"), v.lead);
    if (!page.allset.fresh) $("foot").textContent = v.foot;
  }

  // ---- Forms and buttons ----

  function wire() {
    $("get-started").addEventListener("click", () => {
      page.started = true;
      keepStarted();
      if (page.lastState) render(page.lastState);
    });
    $("connect-continue").addEventListener("click", () => call("connect_tolvo", {}));
    $("connect-cancel").addEventListener("click", () => call("cancel_connect", {}));
    $("signing-retry").addEventListener("click", () => call("stop_retrying_sign_in", {}));

    $("signin-form").addEventListener("submit", (e) => {
      e.preventDefault();
      $("signin-error").hidden = true;
      const email = $("email").value;
      const password = $("password").value;
      $("password").value = "";
      call("sign_in", { email, password, remember: true });
      refresh();
    });

    const code = $("code");
    const boxes = () => Array.from($("code-boxes").children);
    const mirror = () => {
      const v = code.value;
      boxes().forEach((b, i) => {
        b.textContent = v[i] || "";
        b.classList.toggle("active", document.activeElement === code && i === v.length);
      });
    };
    const sendCode = () => {
      const value = code.value;
      code.value = "";
      mirror();
      call("submit_code", { code: value });
    };
    code.addEventListener("input", () => {
      const before = code.value;
      code.value = L.codeDigits(before);
      if (/[0-9]/.test(before)) $("code-boxes").classList.remove("wrong");
      mirror();
      if (code.value.length === 6) {
        if (code.value !== page.lastAutoSent) {
          page.lastAutoSent = code.value;
          sendCode();
        }
      } else {
        page.lastAutoSent = null;
      }
    });
    code.addEventListener("focus", mirror);
    code.addEventListener("blur", mirror);
    $("code-form").addEventListener("submit", (e) => {
      e.preventDefault();
      sendCode();
    });
    $("code-again").addEventListener("click", () => call("send_code_to_devices", {}));
    $("code-cancel").addEventListener("click", () => call("cancel_sign_in", {}));

    $("devmode-over").addEventListener("click", () => {
      if (page.guide) page.guide = L.restartGuide(page.guide, Date.now());
      if (page.lastState) render(page.lastState);
    });
    $("untrusted-ok").addEventListener("click", () => {
      const email = L.appleIdOf(page.lastState);
      if (email) addSeen(email);
      if (page.untrustedJob) page.dismissed.add(page.untrustedJob.id);
      if (page.lastState) render(page.lastState);
    });
    $("allset-done").addEventListener("click", hideWindow);

    const t = $("toast");
    t.addEventListener("mouseenter", () => clearTimeout(toast.timer));
    t.addEventListener("mouseleave", () => {
      clearTimeout(toast.timer);
      toast.timer = setTimeout(hideToast, 2500);
    });
  }

  // "Get started" lasts as long as the window, which outlives the page: the
  // program lets the web view go while the window is hidden and opens the
  // next one at the address this page was at, fragment included.
  const STARTED_MARK = "#started";
  function keepStarted() {
    try {
      window.history.replaceState(null, "", STARTED_MARK);
    } catch (e) {
      /* the welcome may show once more */
    }
  }

  function start() {
    // A preview starts past the welcome unless the welcome is the scene.
    if (window.ZovazizorPreview && window.ZovazizorPreview.skipWelcome && !inProgram()) page.started = true;
    if (window.location.hash === STARTED_MARK) page.started = true;
    wire();
    watchTexts();
    if (window.ZovazizorMascot) window.ZovazizorMascot.start($("mascot"));
    setScreen("loading");
    refresh();
    setInterval(() => {
      if (L.shouldPoll(page.lastState, document.visibilityState === "visible")) refresh();
    }, L.POLL_MS);
  }

  window.ZovazizorApp = Object.freeze({
    call,
    notice,
    refresh,
    render,
    lastState: () => page.lastState,
    lastExtra: () => page.extra,
  });
  start();
})();
