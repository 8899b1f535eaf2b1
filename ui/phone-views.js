// The pieces of the drawn iPhone: its frame, status bar and the views the
// guides walk through, built with the DOM only (texts as text, styles as
// classes or through the CSSOM, glyphs as SVG with presentation attributes).
// The pure tables (sizes, tile colours and letters, owner names) also load
// under Node.
"use strict";

(function (root) {
  const SIZES = Object.freeze({
    home: Object.freeze({ w: 375, h: 667 }),
    notch: Object.freeze({ w: 393, h: 852 }),
    island: Object.freeze({ w: 393, h: 852 }),
  });

  function screenSize(frame) {
    return SIZES[frame] || SIZES.island;
  }

  const TILE_COLOURS = Object.freeze([
    ["#5b8def", "#2f61ac"],
    ["#ff8a5c", "#e2531f"],
    ["#4fd18b", "#1f9d5c"],
    ["#b18cff", "#7a4fe0"],
    ["#ffc94d", "#f5a10c"],
    ["#ff7aa8", "#e0457b"],
  ]);

  // The colour pair of the person's app tile: a 32-bit hash over the UTF-16
  // code units of the name (the first unit of each character).
  function tileColours(name) {
    let hash = 0;
    for (const ch of String(name || "")) {
      hash = (Math.imul(hash, 31) + ch.charCodeAt(0)) >>> 0;
    }
    return TILE_COLOURS[hash % 6];
  }

  function tileLetter(name) {
    const first = Array.from(String(name || "").trim())[0];
    return first ? first.toUpperCase() : "A";
  }

  function ownerName(appleId) {
    const id = String(appleId || "");
    const at = id.indexOf("@");
    const part = at >= 0 ? id.slice(0, at) : "";
    return part || "Your Name";
  }

  function ownerInitial(appleId) {
    const first = Array.from(String(appleId || ""))[0];
    return first ? first.toUpperCase() : "A";
  }

  const PLACEHOLDER_APPLE_ID = "you@example.com";

  const HOME_TILES = [
    "Calendar",
    "Photos",
    "Camera",
    "Mail",
    "Clock",
    "Weather",
    "Notes",
    "Maps",
    "Music",
    "Settings",
  ];

  const tables = {
    SIZES,
    TILE_COLOURS,
    HOME_TILES,
    PLACEHOLDER_APPLE_ID,
    screenSize,
    tileColours,
    tileLetter,
    ownerName,
    ownerInitial,
  };

  if (typeof module === "object" && module.exports) {
    module.exports = Object.freeze(tables);
    return;
  }

  // ---- Drawing (page only) ----

  const SVG = "http://www.w3.org/2000/svg";

  function el(tag, className, textContent) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (textContent !== undefined) e.textContent = textContent;
    return e;
  }

  function svg(width, height, children) {
    const s = document.createElementNS(SVG, "svg");
    s.setAttribute("viewBox", `0 0 ${width} ${height}`);
    s.setAttribute("width", String(width));
    s.setAttribute("height", String(height));
    s.setAttribute("aria-hidden", "true");
    for (const [tag, attrs] of children) {
      const c = document.createElementNS(SVG, tag);
      for (const k of Object.keys(attrs)) c.setAttribute(k, String(attrs[k]));
      s.appendChild(c);
    }
    return s;
  }

  // The program's own small glyphs for the tiles: simple shapes only.
  const GLYPHS = {
    Calendar: [["rect", { x: 8, y: 10, width: 24, height: 22, rx: 4, fill: "#fff" }]],
    Photos: [["circle", { cx: 20, cy: 20, r: 10, fill: "#ffd24d" }]],
    Camera: [["circle", { cx: 20, cy: 21, r: 8, fill: "none", stroke: "#fff", "stroke-width": 3 }]],
    Mail: [["rect", { x: 7, y: 12, width: 26, height: 17, rx: 3, fill: "#fff" }]],
    Clock: [["circle", { cx: 20, cy: 20, r: 12, fill: "#fff" }]],
    Weather: [["circle", { cx: 17, cy: 17, r: 7, fill: "#ffe066" }]],
    Notes: [["rect", { x: 10, y: 8, width: 20, height: 24, rx: 3, fill: "#fff" }]],
    Maps: [["path", { d: "M8 30 L16 10 L24 26 L32 12", fill: "none", stroke: "#fff", "stroke-width": 3 }]],
    Music: [["circle", { cx: 16, cy: 26, r: 5, fill: "#fff" }]],
    Settings: [
      ["circle", { cx: 20, cy: 20, r: 11, fill: "none", stroke: "#fff", "stroke-width": 4, "stroke-dasharray": "4 3" }],
      ["circle", { cx: 20, cy: 20, r: 4, fill: "#fff" }],
    ],
  };

  function tile(name, key) {
    const t = el("div", "pg-tile");
    const icon = el("div", "pg-icon pg-icon-" + name.toLowerCase());
    icon.appendChild(svg(40, 40, GLYPHS[name] || []));
    t.appendChild(icon);
    t.appendChild(el("div", "pg-tile-name", name));
    if (key) t.dataset.key = key;
    return t;
  }

  function appTile(appName) {
    const t = el("div", "pg-tile");
    const icon = el("div", "pg-icon pg-icon-mine");
    const [a, b] = tileColours(appName);
    icon.style.background = `linear-gradient(160deg, ${a}, ${b})`;
    icon.appendChild(el("span", "pg-letter", tileLetter(appName)));
    t.appendChild(icon);
    t.appendChild(el("div", "pg-tile-name", appName));
    t.dataset.key = "mine";
    return t;
  }

  function statusBar(dark) {
    const bar = el("div", "pg-status" + (dark ? " pg-status-dark" : ""));
    bar.appendChild(el("span", "pg-time", "9:41"));
    const right = el("span", "pg-status-icons");
    right.appendChild(
      svg(18, 12, [
        ["rect", { x: 0, y: 8, width: 3, height: 4, rx: 1, fill: "currentColor" }],
        ["rect", { x: 5, y: 5, width: 3, height: 7, rx: 1, fill: "currentColor" }],
        ["rect", { x: 10, y: 2, width: 3, height: 10, rx: 1, fill: "currentColor" }],
        ["rect", { x: 15, y: 0, width: 3, height: 12, rx: 1, fill: "currentColor" }],
      ]),
    );
    right.appendChild(
      svg(16, 12, [
        ["path", { d: "M1 4 Q8 -2 15 4", fill: "none", stroke: "currentColor", "stroke-width": 2 }],
        ["path", { d: "M4 7 Q8 3 12 7", fill: "none", stroke: "currentColor", "stroke-width": 2 }],
        ["circle", { cx: 8, cy: 10, r: 1.6, fill: "currentColor" }],
      ]),
    );
    right.appendChild(
      svg(26, 12, [
        ["rect", { x: 0.5, y: 0.5, width: 22, height: 11, rx: 3, fill: "none", stroke: "currentColor" }],
        ["rect", { x: 2, y: 2, width: 17, height: 8, rx: 2, fill: "currentColor" }],
        ["rect", { x: 23.5, y: 4, width: 2, height: 4, rx: 1, fill: "currentColor" }],
      ]),
    );
    bar.appendChild(right);
    return bar;
  }

  function row(label, value, key, options) {
    const o = options || {};
    const r = el("div", "pg-row");
    if (o.icon) {
      const i = el("span", "pg-row-icon");
      i.style.background = o.icon;
      r.appendChild(i);
    }
    r.appendChild(el("span", "pg-row-label", label));
    if (o.switchOn !== undefined) {
      const sw = el("span", "pg-switch" + (o.switchOn ? " pg-on" : ""));
      sw.appendChild(el("span", "pg-knob"));
      sw.dataset.key = "dm-switch";
      r.appendChild(sw);
    } else {
      if (value) r.appendChild(el("span", "pg-row-value", value));
      if (!o.noChevron) r.appendChild(el("span", "pg-chevron", "›"));
    }
    if (key) r.dataset.key = key;
    return r;
  }

  function group(rows, header, footer) {
    const g = el("div", "pg-group-wrap");
    if (header) g.appendChild(el("div", "pg-group-header", header));
    const box = el("div", "pg-group");
    for (const r of rows) box.appendChild(r);
    g.appendChild(box);
    if (footer) g.appendChild(el("div", "pg-group-footer", footer));
    return g;
  }

  function page(title, large, back) {
    const v = el("div", "pg-view pg-page");
    const nav = el("div", "pg-nav");
    if (back) nav.appendChild(el("span", "pg-back", "‹ " + back));
    if (!large) nav.appendChild(el("span", "pg-nav-title", title));
    v.appendChild(nav);
    const content = el("div", "pg-content");
    if (large) content.appendChild(el("div", "pg-large-title", title));
    v.appendChild(content);
    return { view: v, content };
  }

  const ICON_COLOURS = ["#8e8e93", "#3478f6", "#34c759", "#ff9500", "#ff3b30", "#5856d6", "#af52de"];
  const ic = (i) => ({ icon: ICON_COLOURS[i % ICON_COLOURS.length] });

  const VIEWS = {
    home(values) {
      const v = el("div", "pg-view pg-home pg-wallpaper");
      const grid = el("div", "pg-grid");
      for (const name of HOME_TILES) grid.appendChild(tile(name, name === "Settings" ? "settings" : ""));
      if (values.withApp) grid.appendChild(appTile(values.appName));
      v.appendChild(grid);
      v.appendChild(el("div", "pg-search-pill", "Search"));
      const dock = el("div", "pg-dock");
      for (const name of ["Mail", "Photos", "Music", "Camera"]) dock.appendChild(tile(name));
      v.appendChild(dock);
      v.dataset.light = "1";
      return v;
    },
    lock() {
      const v = el("div", "pg-view pg-lock pg-wallpaper");
      const top = el("div", "pg-lock-top");
      top.appendChild(el("div", "pg-lock-date", "Monday 27 October"));
      top.appendChild(el("div", "pg-lock-time", "9:41"));
      v.appendChild(top);
      const corners = el("div", "pg-lock-corners");
      corners.appendChild(el("span", "pg-corner"));
      corners.appendChild(el("span", "pg-corner"));
      v.appendChild(corners);
      v.appendChild(el("div", "pg-lock-hint", "Swipe up to open"));
      v.dataset.light = "1";
      return v;
    },
    settings(values) {
      const { view, content } = page("Settings", true);
      content.appendChild(el("div", "pg-search", "Search"));
      const account = el("div", "pg-row pg-account");
      account.appendChild(el("span", "pg-avatar", ownerInitial(values.appleId)));
      const who = el("span", "pg-account-text");
      who.appendChild(el("span", "pg-account-name", ownerName(values.appleId)));
      who.appendChild(el("span", "pg-account-sub", "Apple Account, iCloud and more"));
      account.appendChild(who);
      account.appendChild(el("span", "pg-chevron", "›"));
      content.appendChild(group([account]));
      content.appendChild(
        group([
          row("Wi-Fi", "Home", "", ic(1)),
          row("Bluetooth", "On", "", ic(1)),
          row("Cellular", "", "", ic(2)),
          row("Battery", "", "", ic(2)),
        ]),
      );
      content.appendChild(
        group([
          row("General", "", "general", ic(0)),
          row("Accessibility", "", "", ic(1)),
          row("Camera", "", "", ic(0)),
          row("Control Center", "", "", ic(0)),
          row("Display & Brightness", "", "", ic(1)),
          row("Home Screen & App Library", "", "", ic(5)),
          row("Search", "", "", ic(0)),
          row("Wallpaper", "", "", ic(1)),
        ]),
      );
      content.appendChild(
        group([
          row("Notifications", "", "", ic(4)),
          row("Sounds & Haptics", "", "", ic(4)),
          row("Focus", "", "", ic(5)),
          row("Screen Time", "", "", ic(5)),
        ]),
      );
      content.appendChild(
        group([row("Privacy & Security", "", "privacy", ic(1)), row("Passwords", "", "", ic(0))]),
      );
      return view;
    },
    privacy() {
      const { view, content } = page("Privacy & Security", true, "Settings");
      content.appendChild(group([row("Location Services", "On", "", ic(1)), row("Tracking", "", "", ic(3))]));
      content.appendChild(
        group(
          ["Calendars", "Contacts", "Files & Folders", "Focus", "Health", "Camera", "Photos"].map((n, i) =>
            row(n, "", "", ic(i)),
          ),
        ),
      );
      content.appendChild(group([row("Safety Check", "", "", ic(1))]));
      content.appendChild(group([row("Analytics & Improvements", ""), row("Advertising", "")]));
      content.appendChild(group([row("App Privacy Report", "")]));
      content.appendChild(
        group([row("Developer Mode", "Off", "devmode"), row("Lockdown Mode", "Off")], "Security"),
      );
      return view;
    },
    devmode(values) {
      const { view, content } = page("Developer Mode", false, "Privacy & Security");
      content.appendChild(
        group(
          [row("Developer Mode", "", "", { switchOn: !!values.switchOn })],
          "",
          "Developer Mode lets apps you build run on this iPhone. It makes your iPhone less secure.",
        ),
      );
      return view;
    },
    general() {
      const { view, content } = page("General", true, "Settings");
      content.appendChild(group([row("About", ""), row("Software Update", "")]));
      content.appendChild(
        group([row("AirDrop", ""), row("AirPlay & Continuity", ""), row("Picture in Picture", "")]),
      );
      content.appendChild(
        group(
          [
            "AutoFill & Passwords",
            "Background App Refresh",
            "Date & Time",
            "Dictionary",
            "Fonts",
            "Keyboard",
            "Language & Region",
          ].map((n) => row(n, "")),
        ),
      );
      content.appendChild(group([row("VPN & Device Management", "", "vpn")]));
      content.appendChild(group([row("Legal & Regulatory", "")]));
      content.appendChild(group([row("Transfer or Reset iPhone", ""), row("Shut Down", "", "", { noChevron: true })]));
      return view;
    },
    vpn(values) {
      const { view, content } = page("VPN & Device Management", false, "General");
      content.appendChild(group([row("VPN", "Not Connected")]));
      content.appendChild(
        group([row(`Apple Development: ${values.appleId}`, "", "profile")], "Developer App"),
      );
      return view;
    },
    profile(values) {
      const { view, content } = page("Apple Development", false, "Back");
      const trust = row(`Trust “Apple Development: ${values.appleId}”`, "", "trust", { noChevron: true });
      trust.classList.add("pg-link-row");
      content.appendChild(
        group(
          [trust],
          "Developer App",
          `Apps from developer “Apple Development: ${values.appleId}” are not trusted on this iPhone and won't run until the developer is trusted.`,
        ),
      );
      const app = el("div", "pg-row");
      const t = appTile(values.appName);
      t.dataset.key = "";
      t.classList.add("pg-tile-small");
      app.appendChild(t);
      app.appendChild(el("span", "pg-row-label", values.appName));
      const verified = el("span", "pg-row-value", "Not Verified");
      verified.dataset.key = "verified";
      app.appendChild(verified);
      content.appendChild(group([app], "Apps from this developer"));
      return view;
    },
  };

  function passcode(title, line) {
    const o = el("div", "pg-passcode");
    o.appendChild(el("div", "pg-pass-title", title));
    if (line) o.appendChild(el("div", "pg-pass-line", line));
    const dots = el("div", "pg-dots");
    for (let i = 0; i < 6; i++) dots.appendChild(el("span", "pg-dot"));
    o.appendChild(dots);
    const pad = el("div", "pg-keypad");
    const letters = ["", "ABC", "DEF", "GHI", "JKL", "MNO", "PQRS", "TUV", "WXYZ"];
    const key = (d, sub) => {
      const k = el("div", "pg-key");
      k.appendChild(el("span", "pg-key-digit", d));
      if (sub) k.appendChild(el("span", "pg-key-letters", sub));
      k.dataset.key = "key" + d;
      return k;
    };
    for (let d = 1; d <= 9; d++) pad.appendChild(key(String(d), letters[d - 1]));
    pad.appendChild(el("div", "pg-key pg-key-empty"));
    pad.appendChild(key("0", ""));
    o.appendChild(pad);
    return o;
  }

  function alertCard(spec) {
    const dim = el("div", "pg-dim");
    const card = el("div", "pg-alert");
    card.appendChild(el("div", "pg-alert-title", spec.title));
    if (spec.message) card.appendChild(el("div", "pg-alert-message", spec.message));
    const buttons = el("div", "pg-alert-buttons" + (spec.buttons.length > 2 ? " pg-stacked" : ""));
    for (const b of spec.buttons) {
      const btn = el("div", "pg-alert-button" + (b.main ? " pg-main" : ""), b.label);
      btn.dataset.key = "alert:" + b.label;
      buttons.appendChild(btn);
    }
    card.appendChild(buttons);
    dim.appendChild(card);
    return dim;
  }

  function spinner() {
    const s = el("div", "pg-spinner");
    const children = [];
    for (let i = 0; i < 8; i++) {
      children.push([
        "rect",
        {
          x: 18,
          y: 2,
          width: 4,
          height: 10,
          rx: 2,
          fill: "#fff",
          opacity: (0.25 + 0.1 * i).toFixed(2),
          transform: `rotate(${i * 45} 20 20)`,
        },
      ]);
    }
    s.appendChild(svg(40, 40, children));
    return s;
  }

  function checkBadge() {
    const b = el("div", "pg-check");
    b.appendChild(
      svg(64, 64, [
        ["circle", { cx: 32, cy: 32, r: 30, fill: "#34c759" }],
        [
          "path",
          {
            d: "M18 33 L28 43 L47 22",
            fill: "none",
            stroke: "#fff",
            "stroke-width": 6,
            "stroke-linecap": "round",
            "stroke-linejoin": "round",
            "stroke-dasharray": 50,
            "stroke-dashoffset": 50,
            class: "pg-check-mark",
          },
        ],
      ]),
    );
    return b;
  }

  // The phone's body: frame, screen (sized in points), status bar, finger.
  function frameBody(frame) {
    const size = screenSize(frame);
    const phone = el("div", "pg-phone pg-frame-" + frame);
    const screen = el("div", "pg-screen");
    screen.style.width = size.w + "px";
    screen.style.height = size.h + "px";
    const stage = el("div", "pg-stage");
    screen.appendChild(stage);
    const bar = statusBar(false);
    screen.appendChild(bar);
    if (frame === "notch") screen.appendChild(el("div", "pg-notch"));
    if (frame === "island") screen.appendChild(el("div", "pg-island"));
    if (frame !== "home") screen.appendChild(el("div", "pg-home-indicator"));
    const finger = el("div", "pg-finger");
    screen.appendChild(finger);
    phone.appendChild(screen);
    if (frame === "home") phone.appendChild(el("div", "pg-home-button"));
    return { phone, screen, stage, bar, finger, size };
  }

  root.PhoneViews = Object.freeze(
    Object.assign({}, tables, {
      el,
      VIEWS,
      frameBody,
      passcode,
      alertCard,
      spinner,
      checkBadge,
    }),
  );
})(typeof globalThis === "object" ? globalThis : this);
