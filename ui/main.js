// Reads the program's state through the bridge and shows it. Texts from the
// program are inserted as plain text, never as markup.
"use strict";

async function refresh() {
  const status = document.getElementById("status");
  const out = document.getElementById("state");
  try {
    const state = await window.zovazizor.invoke("get_state", {});
    status.textContent = "Connected to Tolvo Zovazedez " + state.version;
    out.textContent = JSON.stringify(state, null, 2);
  } catch (e) {
    status.textContent = String(e);
  }
}

refresh();
setInterval(refresh, 1500);
