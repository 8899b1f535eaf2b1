// The mascot: one drawing, moved from place to place, with a mood per place.
// It blinks now and then and, while resting or thinking, fidgets a little.
// All of it stops when the system asks for reduced motion.
"use strict";

(function (root) {
  const BLINK_MS = 160;
  const BLINK_EVERY_MS = [2600, 6000];
  const FIDGET_MS = 950;
  const SPARK_MS = 1100;
  const FIDGET_EVERY_MS = [7000, 13000];
  const GLIDE_MS = 560;
  const REACT_MS = 700;
  const MOODS = ["rest", "thinking", "still", "error"];
  const FIDGETS = ["doubleBlink", "wiggle", "stretch", "spark"];
  // Moods in which the mascot is busy enough to fidget.
  const FIDGETY = ["rest", "thinking", "checking"];

  // The waits, from a random number in [0, 1).
  const between = ([lo, hi], r) => lo + Math.min(Math.max(r, 0), 1) * (hi - lo);
  const blinkDelay = (r) => between(BLINK_EVERY_MS, r);
  const fidgetDelay = (r) => between(FIDGET_EVERY_MS, r);
  const pickFidget = (r) => FIDGETS[Math.min(FIDGETS.length - 1, Math.floor(Math.max(r, 0) * FIDGETS.length))];
  const fidgetLasts = (kind) => (kind === "spark" ? SPARK_MS : FIDGET_MS);

  const logic = { BLINK_MS, BLINK_EVERY_MS, FIDGET_MS, SPARK_MS, FIDGET_EVERY_MS, GLIDE_MS, REACT_MS, MOODS, FIDGETS, FIDGETY };
  Object.assign(logic, { blinkDelay, fidgetDelay, pickFidget, fidgetLasts });

  if (typeof module === "object" && module.exports) {
    module.exports = Object.freeze(logic);
    return;
  }

  const doc = root.document;
  const SVG = "http://www.w3.org/2000/svg";
  function el(name, attrs, parent) {
    const e = doc.createElementNS(SVG, name);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
    if (parent) parent.appendChild(e);
    return e;
  }

  // A round creature with two eyes, a cheek blush, two sparks above it and
  // thought bubbles that show while it thinks.
  function draw() {
    const svg = el("svg", { viewBox: "0 0 120 120", class: "mascot-art", "aria-hidden": "true" });
    const bubbles = el("g", { class: "m-bubbles" }, svg);
    el("circle", { cx: 92, cy: 26, r: 4 }, bubbles);
    el("circle", { cx: 102, cy: 14, r: 6 }, bubbles);
    const sparks = el("g", { class: "m-sparks" }, svg);
    el("path", { d: "M22 18 l3 7 7 3 -7 3 -3 7 -3 -7 -7 -3 7 -3z" }, sparks);
    el("path", { d: "M98 48 l2 4.5 4.5 2 -4.5 2 -2 4.5 -2 -4.5 -4.5 -2 4.5 -2z" }, sparks);
    const body = el("g", { class: "m-body" }, svg);
    el("path", { class: "m-shape", d: "M60 30 C86 30 100 50 100 74 C100 96 84 106 60 106 C36 106 20 96 20 74 C20 50 34 30 60 30z" }, body);
    el("ellipse", { class: "m-cheek", cx: 38, cy: 82, rx: 7, ry: 4 }, body);
    el("ellipse", { class: "m-cheek", cx: 82, cy: 82, rx: 7, ry: 4 }, body);
    const eyes = el("g", { class: "m-eyes" }, body);
    el("ellipse", { class: "m-eye", cx: 47, cy: 68, rx: 5.5, ry: 8 }, eyes);
    el("ellipse", { class: "m-eye", cx: 73, cy: 68, rx: 5.5, ry: 8 }, eyes);
    el("path", { class: "m-mouth", d: "M52 88 Q60 94 68 88" }, body);
    return svg;
  }

  const reduced = () => !!(root.matchMedia && root.matchMedia("(prefers-reduced-motion: reduce)").matches);

  function start(mascot) {
    if (!mascot || mascot.querySelector(".mascot-art")) return;
    mascot.appendChild(draw());

    const play = (cls, ms) => {
      mascot.classList.remove(cls);
      void mascot.getBoundingClientRect();
      mascot.classList.add(cls);
      setTimeout(() => mascot.classList.remove(cls), ms);
    };

    const blink = () => {
      if (!reduced() && !mascot.hidden) play("blink", BLINK_MS);
      setTimeout(blink, blinkDelay(Math.random()));
    };
    const fidget = () => {
      if (!reduced() && !mascot.hidden && FIDGETY.includes(mascot.dataset.mood)) {
        const kind = pickFidget(Math.random());
        play("fidget-" + kind, fidgetLasts(kind));
      }
      setTimeout(fidget, fidgetDelay(Math.random()));
    };
    setTimeout(blink, blinkDelay(Math.random()));
    setTimeout(fidget, fidgetDelay(Math.random()));

    // A changed mood gets a short reaction.
    let mood = mascot.dataset.mood;
    new MutationObserver(() => {
      if (mascot.dataset.mood === mood) return;
      mood = mascot.dataset.mood;
      if (!reduced()) play("react", REACT_MS);
    }).observe(mascot, { attributes: true, attributeFilter: ["data-mood"] });
  }

  // Moves the drawing into a new place, gliding from where it was.
  function moveTo(mascot, place) {
    const before = mascot.isConnected && !mascot.hidden ? mascot.getBoundingClientRect() : null;
    place.appendChild(mascot);
    if (!before || reduced() || !before.width) return;
    const after = mascot.getBoundingClientRect();
    const dx = before.left - after.left;
    const dy = before.top - after.top;
    if (!dx && !dy) return;
    mascot.style.transition = "none";
    mascot.style.transform = `translate(${dx}px, ${dy}px)`;
    void mascot.getBoundingClientRect();
    mascot.style.transition = `transform ${GLIDE_MS}ms cubic-bezier(0.2, 0.8, 0.2, 1)`;
    mascot.style.transform = "";
  }

  root.ZovazizorMascot = Object.freeze(Object.assign({ start, moveTo, draw }, logic));
})(typeof globalThis === "object" ? globalThis : this);
