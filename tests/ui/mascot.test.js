// The mascot's timings: blinks, fidgets and their lengths.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");

const M = require("../../ui/mascot.js");

test("blinks and fidgets come at random within their bounds", () => {
  assert.equal(M.BLINK_MS, 160);
  assert.equal(M.blinkDelay(0), 2600);
  assert.equal(M.blinkDelay(0.5), 4300);
  assert.ok(M.blinkDelay(0.999999) < 6000 && M.blinkDelay(0.999999) > 5999);
  assert.equal(M.fidgetDelay(0), 7000);
  assert.ok(M.fidgetDelay(0.999999) <= 13000);
  // Out-of-range inputs stay inside the bounds.
  assert.equal(M.blinkDelay(-1), 2600);
  assert.equal(M.fidgetDelay(7), 13000);
  assert.deepEqual(
    [0, 0.25, 0.5, 0.75, 0.99999].map(M.pickFidget),
    ["doubleBlink", "wiggle", "stretch", "spark"].concat(["spark"]),
  );
  assert.deepEqual(M.FIDGETS.map(M.fidgetLasts), [950, 950, 950, 1100]);
  assert.deepEqual([M.GLIDE_MS, M.REACT_MS], [560, 700]);
  assert.deepEqual(M.MOODS, ["rest", "thinking", "still", "error"]);
});
