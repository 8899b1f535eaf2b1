// The help sheet's readings of the snapshot.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");

const L = require("../../ui/logic.js");

const withTolvo = (tolvo) => ({ tolvo });
const updater = (u) => ({ lastDone: null, problem: null, renewalProblem: null, ...u });

test("the automatic-updates note and its colour", () => {
  const linked = (t) => withTolvo({ account: "anna@tolvo.one", autoUpdate: true, startWithComputer: true, ...t });
  const cases = [
    ["no tolvo record", {}, { on: false, linked: false, account: null, note: "", bad: false }],
    [
      "off with a renewal problem",
      linked({ autoUpdate: false, updater: updater({ renewalProblem: "Demo could not be renewed." }) }),
      { on: false, linked: true, account: "anna@tolvo.one", note: "Demo could not be renewed.", bad: true },
    ],
    [
      "both problems, on",
      linked({ updater: updater({ renewalProblem: "R.", problem: "Updating stopped." }) }),
      { on: true, linked: true, account: "anna@tolvo.one", note: "Updating stopped.", bad: true },
    ],
    [
      "off, with an update problem",
      linked({ autoUpdate: false, updater: updater({ renewalProblem: "R.", problem: "P." }) }),
      { on: false, linked: true, account: "anna@tolvo.one", note: "Your apps wait for you: press Reinstall before they run out.", bad: false },
    ],
    [
      "on unless exactly false",
      linked({ autoUpdate: null, account: null, updater: null }),
      {
        on: true,
        linked: false,
        account: null,
        note: "Keeps your apps opening. Press Connect on the main screen to get new versions too.",
        bad: false,
      },
    ],
    [
      "linked, nothing wrong, last done",
      linked({ updater: updater({ lastDone: "Updated Demo today at 09:12." }) }),
      { on: true, linked: true, account: "anna@tolvo.one", note: "Updated Demo today at 09:12.", bad: false },
    ],
    [
      "linked, nothing wrong, nothing done yet",
      linked({ updater: updater({}) }),
      {
        on: true,
        linked: true,
        account: "anna@tolvo.one",
        note: "New versions install while Zovazedez is open and your iPhone is on the same Wi-Fi.",
        bad: false,
      },
    ],
  ];
  for (const [name, state, want] of cases) assert.deepEqual(L.updatesView(state), want, name);
  assert.deepEqual(L.updatesView(null).note, "");
});

test("start with the computer is on unless exactly false", () => {
  for (const [v, want] of [
    [false, false],
    [true, true],
    [null, true],
    [0, true],
    [undefined, true],
  ])
    assert.equal(L.startWithComputer(withTolvo({ startWithComputer: v })), want, String(v));
  assert.equal(L.startWithComputer({}), true);
});

test("the connection's diagnostics rows speak of iPhone support and the cable", () => {
  // This program always sends the platform word "windows".
  const win = (usb) => ({ platform: "windows", usb });
  const cases = [
    [
      "nothing plugged in, support not installed",
      win({ appleDevice: false, appleDriver: false, muxInterface: false, path: "builtIn", supportInstalled: false }),
      [
        ["iPhone support", "Not installed"],
        ["USB link", "No iPhone plugged in"],
        ["Talking through", "Built in (netmuxd)"],
      ],
    ],
    [
      "a phone the support has not taken yet, the helper failing",
      win({ appleDevice: true, appleDriver: false, muxInterface: false, path: "none", helperError: "It stopped." }),
      [
        ["iPhone support", "Not installed"],
        ["USB link", "Plugged in, not ready yet"],
        ["Talking through", "None"],
        ["Built-in connection", "It stopped."],
      ],
    ],
    [
      "installed, nothing plugged in",
      win({ appleDevice: false, appleDriver: false, muxInterface: false, path: "apple", supportInstalled: true }),
      [
        ["iPhone support", "Installed"],
        ["USB link", "No iPhone plugged in"],
        ["Talking through", "System service"],
      ],
    ],
    [
      "all there",
      win({ appleDevice: true, appleDriver: true, muxInterface: true, path: "apple", supportInstalled: true }),
      [
        ["iPhone support", "Installed"],
        ["USB link", "Ready"],
        ["Talking through", "System service"],
      ],
    ],
    ["elsewhere, a custom address", { platform: "mac", usb: { path: "custom" } }, [["Talking through", "Custom address"]]],
    ["an unknown word", { platform: "linux", usb: { path: "toString" } }, [["Talking through", "None"]]],
    ["no usb record", { platform: "mac" }, [["Talking through", "None"]]],
  ];
  for (const [name, state, want] of cases) assert.deepEqual(L.diagnosticsRows(state), want, name);
  // No row sends a person to a Windows driver.
  for (const [, state] of cases)
    for (const [label, value] of L.diagnosticsRows(state)) assert.doesNotMatch(label + value, /driver|Windows/i);
  // The system's multiplexer (usbmuxd) is a system service here.
  assert.equal(L.PATH_LABEL.system, "System service");
});

test("the sheet's links are the program's allowed addresses", () => {
  const fs = require("node:fs");
  const path = require("node:path");
  const html = fs.readFileSync(path.join(__dirname, "../../ui/index.html"), "utf8");
  const sheet = html.slice(html.indexOf('<aside id="help"'), html.indexOf("</aside>"));
  const hrefs = Array.from(sheet.matchAll(/href="([^"]*)"/g), (m) => m[1].replace(/&amp;/g, "&"));
  const allow = JSON.parse(fs.readFileSync(path.join(__dirname, "../app/link_allow_list.json"), "utf8"));
  assert.deepEqual(hrefs, [allow[0]]);
});
