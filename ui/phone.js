// The drawn iPhone's player: a finger that performs the guides' scripts on
// the views of PhoneViews. One script plays at a time; stop() ends every
// pending wait and animation of the old run, which then touches nothing.
"use strict";

(function (root) {
  if (typeof module === "object" && module.exports) return;
  const V = root.PhoneViews;
  const CANCELLED = Symbol("cancelled");
  const DISPLAY_WIDTH = 150;

  const reducedMotion = () =>
    typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;

  function create(host, options) {
    const o = options || {};
    const frame = o.frame || "island";
    const body = V.frameBody(frame);
    const scale = DISPLAY_WIDTH / body.size.w;
    body.screen.style.transform = `scale(${scale})`;
    body.phone.style.width = Math.round(body.size.w * scale) + "px";
    body.phone.style.height = Math.round(body.size.h * scale) + "px";
    host.replaceChildren(body.phone);

    let token = 0;
    let playingKey = null;
    let playingName = null;
    const running = new Set();
    const waits = new Set();
    let views = {};
    let current = null;
    let fingerShown = false;
    let fingerAt = { x: 0, y: 0 };

    const ms = (d) => (reducedMotion() ? 1 : d);

    function check(run) {
      if (run !== token) throw CANCELLED;
    }

    function wait(run, d) {
      check(run);
      return new Promise((resolve, reject) => {
        const w = { reject };
        w.timer = setTimeout(() => {
          waits.delete(w);
          if (run !== token) reject(CANCELLED);
          else resolve();
        }, ms(d));
        waits.add(w);
      });
    }

    async function animate(run, element, keyframes, duration, extra) {
      check(run);
      const a = element.animate(keyframes, Object.assign({ duration: ms(duration), easing: "ease", fill: "forwards" }, extra || {}));
      running.add(a);
      try {
        await a.finished;
      } catch (e) {
        throw CANCELLED;
      } finally {
        running.delete(a);
      }
      check(run);
      // Keep the end state without holding the animation.
      try {
        a.commitStyles();
        a.cancel();
      } catch (e) {
        /* an element that left the page keeps nothing */
      }
    }

    function step(run, index) {
      check(run);
      if (typeof o.onStep === "function") o.onStep(index);
    }

    // Points inside the screen from a page element.
    function centre(element) {
      const s = body.screen.getBoundingClientRect();
      const r = element.getBoundingClientRect();
      return { x: (r.left + r.width / 2 - s.left) / scale, y: (r.top + r.height / 2 - s.top) / scale };
    }

    function key(name) {
      const e = body.screen.querySelector(`[data-key="${CSS.escape(name)}"]`);
      if (!e) throw new Error("the drawing has no " + name);
      return e;
    }

    function show(name) {
      for (const [n, v] of Object.entries(views)) v.classList.toggle("pg-shown", n === name);
      current = name;
      const light = views[name] && views[name].dataset.light === "1";
      body.bar.classList.toggle("pg-status-light", light);
      body.bar.classList.toggle("pg-status-dark", !light);
    }

    function build(names, values, first) {
      body.stage.replaceChildren();
      views = {};
      for (const n of names) {
        const [kind, arg] = n.split(":");
        const v = V.VIEWS[kind](Object.assign({}, values, { switchOn: arg === "on", withApp: arg === "app" }));
        v.dataset.view = kind;
        body.stage.appendChild(v);
        views[kind] = v;
      }
      body.finger.classList.remove("pg-visible");
      fingerShown = false;
      body.bar.classList.remove("pg-hidden");
      show(first);
    }

    async function fingerTo(run, x, y, duration) {
      const f = body.finger;
      if (!fingerShown) {
        fingerShown = true;
        fingerAt = { x, y };
        f.classList.add("pg-visible");
        await animate(run, f, [
          { transform: `translate(${x}px, ${y + 40}px)`, opacity: 0 },
          { transform: `translate(${x}px, ${y}px)`, opacity: 1 },
        ], 380);
        return;
      }
      const from = fingerAt;
      fingerAt = { x, y };
      await animate(run, f, [
        { transform: `translate(${from.x}px, ${from.y}px)`, opacity: 1 },
        { transform: `translate(${x}px, ${y}px)`, opacity: 1 },
      ], duration || 520);
    }

    async function fingerLeaves(run) {
      if (!fingerShown) return;
      const { x, y } = fingerAt;
      await animate(run, body.finger, [
        { transform: `translate(${x}px, ${y}px)`, opacity: 1 },
        { transform: `translate(${x}px, ${y + 40}px)`, opacity: 0 },
      ], 300);
      fingerShown = false;
      body.finger.classList.remove("pg-visible");
    }

    async function tap(run, element, quick) {
      const target = element.closest(".pg-row, .pg-tile, .pg-alert-button, .pg-key, .pg-switch") || element;
      const c = centre(element);
      await fingerTo(run, c.x, c.y);
      target.classList.add("pg-pressed");
      const { x, y } = fingerAt;
      const press = animate(run, body.finger, [
        { transform: `translate(${x}px, ${y}px) scale(1)` },
        { transform: `translate(${x}px, ${y}px) scale(0.84)` },
      ], 110);
      if (!reducedMotion()) {
        const ring = V.el("div", "pg-ring");
        ring.style.left = c.x + "px";
        ring.style.top = c.y + "px";
        body.screen.appendChild(ring);
        animate(run, ring, [
          { transform: "translate(-50%, -50%) scale(0.2)", opacity: 0.6 },
          { transform: "translate(-50%, -50%) scale(1.6)", opacity: 0 },
        ], 520).then(() => ring.remove(), () => ring.remove());
      }
      await press;
      await wait(run, quick ? 60 : 160);
      await animate(run, body.finger, [
        { transform: `translate(${x}px, ${y}px) scale(0.84)` },
        { transform: `translate(${x}px, ${y}px) scale(1)` },
      ], 140);
      target.classList.remove("pg-pressed");
    }

    async function openApp(run, icon, name) {
      const view = views[name];
      const c = centre(icon);
      const from = 62 / body.size.w;
      const dx = c.x - body.size.w / 2;
      const dy = c.y - body.size.h / 2;
      view.classList.add("pg-shown");
      await animate(run, view, [
        { transform: `translate(${dx}px, ${dy}px) scale(${from})`, borderRadius: "120px", opacity: 0.4 },
        { transform: "translate(0, 0) scale(1)", borderRadius: "56px", opacity: 1 },
      ], 560);
      show(name);
    }

    async function push(run, name) {
      const old = views[current];
      const next = views[name];
      next.classList.add("pg-shown");
      const w = body.size.w;
      await Promise.all([
        animate(run, next, [{ transform: `translateX(${w}px)` }, { transform: "translateX(0)" }], 500),
        animate(run, old, [
          { transform: "translateX(0)", filter: "brightness(1)" },
          { transform: `translateX(${-0.3 * w}px)`, filter: "brightness(0.85)" },
        ], 500),
      ]);
      show(name);
      old.getAnimations().forEach((a) => a.cancel());
      old.style.transform = "";
      old.style.filter = "";
    }

    async function scrollTo(run, element, ratio) {
      const view = views[current];
      const content = view.querySelector(".pg-content") || view;
      const c = centre(element);
      const want = body.size.h * (ratio === undefined ? 0.6 : ratio);
      const now = Number(content.dataset.scroll || 0);
      const max = Math.max(0, content.scrollHeight - (body.size.h - 90));
      const to = Math.min(max, Math.max(0, now + (c.y - want)));
      const distance = Math.abs(to - now);
      if (distance < 4) return;
      const x = body.size.w * 0.62;
      const y0 = c.y > want ? body.size.h * 0.75 : body.size.h * 0.3;
      await fingerTo(run, x, y0);
      const duration = Math.min(1300, 500 + distance * 0.5);
      const sign = to > now ? -1 : 1;
      await Promise.all([
        animate(run, content, [{ transform: `translateY(${-now}px)` }, { transform: `translateY(${-to}px)` }], duration),
        fingerTo(run, x, y0 + sign * distance, duration),
      ]);
      content.dataset.scroll = String(to);
    }

    async function toggle(run, sw) {
      const c = centre(sw);
      await fingerTo(run, c.x + 8, c.y);
      await tap(run, sw);
      sw.classList.add("pg-on");
      const knob = sw.querySelector(".pg-knob");
      await animate(run, knob, [{ transform: "translateX(0)" }, { transform: "translateX(20px)" }], 260);
    }

    let alertNode = null;
    async function alert(run, spec) {
      alertNode = V.alertCard(spec);
      body.screen.insertBefore(alertNode, body.finger);
      const card = alertNode.firstChild;
      await Promise.all([
        animate(run, alertNode, [{ backgroundColor: "rgba(0,0,0,0)" }, { backgroundColor: "rgba(0,0,0,0.35)" }], 300),
        animate(run, card, [{ transform: "scale(1.14)", opacity: 0 }, { transform: "scale(1)", opacity: 1 }], 420, { easing: "cubic-bezier(.2,1.4,.4,1)" }),
      ]);
    }

    async function closeAlert(run) {
      const node = alertNode;
      if (!node) return;
      await animate(run, node, [{ opacity: 1 }, { opacity: 0 }], 240);
      node.remove();
      alertNode = null;
    }

    // The finger taps these keys; the drawing shows only dots.
    const DIGITS = ["1", "9", "7", "3", "5", "2"];
    async function passcode(run, title, line) {
      const o = V.passcode(title, line);
      body.screen.insertBefore(o, body.finger);
      await animate(run, o, [{ opacity: 0 }, { opacity: 1 }], 320);
      const dots = o.querySelectorAll(".pg-dot");
      for (let i = 0; i < DIGITS.length; i++) {
        await tap(run, o.querySelector(`[data-key="key${DIGITS[i]}"]`), true);
        dots[i].classList.add("pg-filled");
      }
      await wait(run, 260);
      await animate(run, o, [{ opacity: 1 }, { opacity: 0 }], 300);
      o.remove();
    }

    async function unlock(run) {
      await wait(run, 700);
      const lock = views.lock;
      const parts = lock.querySelectorAll(".pg-lock-top, .pg-lock-corners, .pg-lock-hint");
      const h = body.size.h;
      await fingerTo(run, body.size.w / 2, h - 30);
      await Promise.all([
        fingerTo(run, body.size.w / 2, h * 0.45, 420),
        ...Array.from(parts).map((p) =>
          animate(run, p, [{ transform: "translateY(0)", opacity: 1 }, { transform: `translateY(${-0.3 * h}px)`, opacity: 0 }], 480),
        ),
      ]);
      await passcode(run, "Enter Passcode", "");
      const home = views.home;
      if (home) {
        home.classList.add("pg-shown");
        await animate(run, home, [{ transform: "scale(1.06)", opacity: 0 }, { transform: "scale(1)", opacity: 1 }], 420);
        show("home");
      }
    }

    async function blackout(run) {
      const black = V.el("div", "pg-black");
      black.appendChild(V.spinner());
      body.screen.insertBefore(black, body.finger);
      body.bar.classList.add("pg-hidden");
      body.screen.classList.add("pg-no-indicator");
      await animate(run, black, [{ opacity: 0 }, { opacity: 1 }], 520);
    }

    async function checkMark(run) {
      const badge = V.checkBadge();
      body.screen.insertBefore(badge, body.finger);
      await animate(run, badge, [{ transform: "translate(-50%, -50%) scale(0)" }, { transform: "translate(-50%, -50%) scale(1)" }], 460, { easing: "cubic-bezier(.2,1.4,.4,1)" });
      await animate(run, badge.querySelector(".pg-check-mark"), [{ strokeDashoffset: 50 }, { strokeDashoffset: 0 }], 420);
    }

    function reset() {
      for (const n of body.screen.querySelectorAll(".pg-black, .pg-passcode, .pg-dim, .pg-check, .pg-ring")) n.remove();
      alertNode = null;
      body.screen.classList.remove("pg-no-indicator");
    }

    const scripts = {
      async trust(run) {
        reset();
        build(["lock", "home"], {}, "lock");
        step(run, 0);
        await unlock(run);
        await wait(run, 200);
        step(run, 1);
        await alert(run, {
          title: "Trust This Computer?",
          message: "Your settings and data will be accessible from this computer when connected.",
          buttons: [{ label: "Trust", main: true }, { label: "Don't Trust" }],
        });
        await wait(run, 700);
        await tap(run, key("alert:Trust"));
        await closeAlert(run);
        step(run, 2);
        await passcode(run, "Enter Passcode", "Enter your iPhone passcode to trust this computer.");
        await fingerLeaves(run);
        await wait(run, 1000);
      },
      async devSteps(run, values) {
        reset();
        build(["home", "settings", "privacy", "devmode:off"], values, "home");
        step(run, 0);
        await wait(run, 600);
        const icon = key("settings");
        await tap(run, icon);
        await openApp(run, icon, "settings");
        step(run, 1);
        await wait(run, 300);
        await scrollTo(run, key("privacy"));
        await tap(run, key("privacy"));
        await push(run, "privacy");
        step(run, 2);
        await wait(run, 300);
        await scrollTo(run, key("devmode"), 0.7);
        await tap(run, key("devmode"));
        await push(run, "devmode");
        step(run, 3);
        await wait(run, 400);
        await toggle(run, key("dm-switch"));
        await wait(run, 300);
        step(run, 4);
        await alert(run, {
          title: "Restart iPhone?",
          message: "Your iPhone needs to restart to turn on Developer Mode.",
          buttons: [{ label: "Cancel" }, { label: "Restart", main: true }],
        });
        await wait(run, 500);
        await tap(run, key("alert:Restart"));
        await fingerLeaves(run);
        await closeAlert(run);
        await blackout(run);
        await wait(run, 1400);
      },
      async devRestart(run) {
        reset();
        build(["lock"], {}, "lock");
        step(run, 5);
        await blackout(run);
        await wait(run, 6000);
      },
      async devUnlock(run, values) {
        reset();
        build(["lock", "home", "devmode:on"], values, "lock");
        await unlockThenConfirm(run);
      },
      async devSuccess(run, values) {
        reset();
        build(["settings", "devmode:on"], values, "devmode");
        step(run, 8);
        await wait(run, 200);
        await checkMark(run);
        await wait(run, 4000);
      },
      async devFull(run, values) {
        await scripts.devSteps(run, values);
        step(run, 5);
        await wait(run, 1600);
        await scripts.devUnlock(run, values);
      },
      async untrusted(run, values) {
        reset();
        build(["home:app", "settings", "general", "vpn", "profile"], values, "home");
        step(run, 0);
        await wait(run, 500);
        await tap(run, key("mine"));
        await alert(run, {
          title: "Untrusted Developer",
          message: `Your iPhone has not been set up to trust apps from “Apple Development: ${values.appleId}”.`,
          buttons: [{ label: "Cancel" }],
        });
        await wait(run, 900);
        await tap(run, key("alert:Cancel"));
        await closeAlert(run);
        step(run, 1);
        const icon = key("settings");
        await tap(run, icon);
        await openApp(run, icon, "settings");
        await scrollTo(run, key("general"));
        await tap(run, key("general"));
        await push(run, "general");
        step(run, 2);
        await scrollTo(run, key("vpn"));
        await tap(run, key("vpn"));
        await push(run, "vpn");
        step(run, 3);
        await wait(run, 300);
        await tap(run, key("profile"));
        await push(run, "profile");
        step(run, 4);
        await wait(run, 300);
        await tap(run, key("trust"));
        await alert(run, {
          title: `Trust “Apple Development: ${values.appleId}” Apps on This iPhone`,
          message: "Trusting lets apps from this developer run on your iPhone.",
          buttons: [{ label: "Cancel" }, { label: "Trust", main: true }],
        });
        await wait(run, 600);
        await tap(run, key("alert:Trust"));
        await closeAlert(run);
        key("verified").textContent = "Verified";
        await fingerLeaves(run);
        await wait(run, 1600);
      },
    };

    async function unlockThenConfirm(run) {
      step(run, 6);
      await unlock(run);
      await wait(run, 300);
      await alert(run, {
        title: "Turn On Developer Mode?",
        message: "Developer Mode makes your iPhone less secure. Only turn it on if you're building apps.",
        buttons: [{ label: "Cancel" }, { label: "Turn On", main: true }],
      });
      await wait(run, 600);
      await tap(run, key("alert:Turn On"));
      await closeAlert(run);
      step(run, 7);
      await passcode(run, "Enter Passcode", "Enter your iPhone passcode to turn on Developer Mode.");
      await fingerLeaves(run);
      await wait(run, 1200);
    }

    function stop() {
      token++;
      playingKey = null;
      playingName = null;
      for (const w of waits) {
        clearTimeout(w.timer);
        w.reject(CANCELLED);
      }
      waits.clear();
      for (const a of Array.from(running)) a.cancel();
      running.clear();
    }

    function play(name, values, playOptions) {
      const p = playOptions || {};
      const v = {
        appleId: (values && values.appleId) || V.PLACEHOLDER_APPLE_ID,
        appName: (values && values.appName) || "Your app",
      };
      const k = JSON.stringify([name, v.appleId, v.appName, !!p.loop]);
      if (k === playingKey) return;
      stop();
      if (!scripts[name]) throw new Error("no guide named " + name);
      const run = token;
      playingKey = k;
      playingName = name;
      (async () => {
        try {
          for (;;) {
            await scripts[name](run, v);
            if (!p.loop) break;
            await wait(run, reducedMotion() ? 1200 : 900);
          }
          if (run !== token) return;
          playingKey = null;
          playingName = null;
          if (typeof p.onEnd === "function") p.onEnd();
        } catch (e) {
          if (e === CANCELLED) return;
          console.error("the guide stopped:", e);
          if (run === token) {
            playingKey = null;
            playingName = null;
          }
        }
      })();
    }

    return Object.freeze({
      frame,
      play,
      stop,
      isPlaying: (name) => playingName === name,
    });
  }

  root.PhoneGuide = Object.freeze({ create });
})(typeof globalThis === "object" ? globalThis : this);
