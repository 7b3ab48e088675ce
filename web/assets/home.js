// The device home screen: one tile per app that the agent reports, the device name, and whether
// the agent reaches its cloud. Everything comes from the agent itself; nothing is fetched from outside.

const APPS_PERIOD_MS = 3000;
const STATE_PERIOD_MS = 300000;
const REQUEST_TIMEOUT_MS = 60000;
const ORDER_KEY = "varnoke.tileOrder";
const TOKEN_KEY = "token";

const ui = {
  title: document.getElementById("device-name"),
  grid: document.getElementById("grid"),
  empty: document.getElementById("empty"),
  status: document.getElementById("status"),
  statusText: document.getElementById("status-text"),
  edit: document.getElementById("edit"),
};

const model = {
  deviceName: "",
  apps: [],
  state: null, // last "/state" answer, null until one arrives
  editing: false,
  loaded: false,
  appsFailed: false, // the last "/apps" came back with an error or not at all
};

// Why there is no tile to show: the list could not be read, or there is no app yet.
const EMPTY_TEXT = {
  unreadable: "The app list could not be read.",
  none: "No apps are running on this device yet.",
};

async function getJson(path) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
  const headers = { Accept: "application/json", "Content-Type": "application/json" };
  const token = readStorage(TOKEN_KEY);
  if (token) headers.Authorization = `Bearer ${token}`;
  try {
    const response = await fetch(path, { headers, signal: controller.signal, cache: "no-store" });
    if (!response.ok) throw new Error(`${path}: ${response.status}`);
    return await response.json();
  } finally {
    clearTimeout(timer);
  }
}

function readStorage(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function savedOrder() {
  try {
    const order = JSON.parse(readStorage(ORDER_KEY) || "[]");
    return Array.isArray(order) ? order.filter((k) => typeof k === "string") : [];
  } catch {
    return [];
  }
}

function saveOrder(keys) {
  try {
    localStorage.setItem(ORDER_KEY, JSON.stringify(keys));
  } catch {
    // Private mode or a full store: the order lasts until the page is reloaded.
  }
}

// An app keeps its place by its link, which survives redeployments; its name is the fallback.
function appKey(app, index) {
  if (typeof app.appUrl === "string" && app.appUrl) return `url:${app.appUrl}`;
  if (typeof app.name === "string" && app.name) return `name:${app.name}`;
  return `pos:${index}`;
}

// The visible apps in list order, with the user's own order on top; apps the user never placed
// keep their list order after the placed ones.
function arrangedApps() {
  const rank = new Map(savedOrder().map((key, i) => [key, i]));
  const visible = model.apps
    .map((app, index) => ({ app, index, key: appKey(app, index) }))
    .filter(({ app }) => app && app.isVisible !== false);
  return visible
    .map((entry, listPos) => ({ ...entry, listPos, rank: rank.has(entry.key) ? rank.get(entry.key) : Infinity }))
    .sort((a, b) => a.rank - b.rank || a.listPos - b.listPos);
}

function move(key, delta) {
  const keys = arrangedApps().map((e) => e.key);
  const from = keys.indexOf(key);
  const to = from + delta;
  if (from < 0 || to < 0 || to >= keys.length) return;
  [keys[from], keys[to]] = [keys[to], keys[from]];
  // Apps that are not running right now keep their saved place for when they come back.
  const rest = savedOrder().filter((k) => !keys.includes(k));
  saveOrder([...keys, ...rest]);
  render();
  const button = ui.grid.querySelector(`li[data-key="${CSS.escape(key)}"] .move[data-delta="${delta}"]`);
  if (button && !button.disabled) button.focus();
}

function safeLink(url) {
  if (typeof url !== "string" || !url) return null;
  try {
    const parsed = new URL(url, location.href);
    return parsed.protocol === "http:" || parsed.protocol === "https:" ? parsed.href : null;
  } catch {
    return null;
  }
}

function hueOf(text) {
  let h = 0;
  for (const ch of text) h = (h * 31 + ch.codePointAt(0)) >>> 0;
  return h % 360;
}

function placeholderIcon(icon, title) {
  icon.classList.remove("has-image");
  icon.classList.add("placeholder");
  icon.style.setProperty("--hue", String(hueOf(title)));
  icon.textContent = (Array.from(title.trim())[0] || "?").toUpperCase();
}

function tileFor({ app, index, key }, position, count) {
  const title = typeof app.name === "string" && app.name ? app.name : `App #${index + 1}`;
  const item = document.createElement("li");
  item.dataset.key = key;

  const link = document.createElement("a");
  link.className = "tile";
  const href = safeLink(app.appUrl);
  if (href && !model.editing) link.href = href;
  else link.setAttribute("aria-disabled", "true");
  link.draggable = false;

  const icon = document.createElement("span");
  icon.className = "icon";
  icon.setAttribute("aria-hidden", "true");
  if (typeof app.appIcon === "string" && app.appIcon && app.appIcon !== "none") {
    const img = document.createElement("img");
    img.alt = "";
    img.src = app.appIcon;
    img.draggable = false;
    img.addEventListener("error", () => {
      img.remove();
      placeholderIcon(icon, title);
    });
    icon.classList.add("has-image");
    icon.append(img);
  } else {
    placeholderIcon(icon, title);
  }

  const name = document.createElement("span");
  name.className = "name";
  name.textContent = title;
  link.append(icon, name);

  const moves = document.createElement("span");
  moves.className = "moves";
  for (const [delta, label, glyph] of [[-1, "earlier", "\u2190"], [1, "later", "\u2192"]]) {
    const button = document.createElement("button");
    button.type = "button";
    button.className = "move";
    button.dataset.delta = String(delta);
    button.textContent = glyph;
    button.setAttribute("aria-label", `Move ${title} ${label}`);
    button.disabled = position + delta < 0 || position + delta >= count;
    button.addEventListener("click", () => move(key, delta));
    moves.append(button);
  }

  item.append(link, moves);
  return item;
}

function render() {
  ui.title.textContent = model.deviceName;
  document.title = model.deviceName ? `${model.deviceName} \u00b7 varnoke os` : "varnoke os";

  const entries = arrangedApps();
  ui.grid.replaceChildren(...entries.map((e, i) => tileFor(e, i, entries.length)));
  ui.grid.classList.toggle("editing", model.editing);
  // Tiles already shown stay through a failed poll; only an empty screen says why it is empty.
  const reason = entries.length > 0 ? null : model.appsFailed ? "unreadable" : model.loaded ? "none" : null;
  ui.empty.hidden = reason === null;
  if (reason) {
    ui.empty.dataset.reason = reason;
    ui.empty.textContent = EMPTY_TEXT[reason];
  }
  ui.edit.setAttribute("aria-pressed", String(model.editing));
  ui.edit.textContent = model.editing ? "Done" : "Arrange";
  ui.edit.hidden = entries.length < 2 && !model.editing;
  renderStatus();
}

function renderStatus() {
  let state = "unknown";
  if (!navigator.onLine || model.state === "offline") state = "offline";
  else if (model.state !== null) state = "online";
  ui.status.dataset.state = state;
  ui.statusText.textContent = { online: "Online", offline: "Offline", unknown: "Connecting" }[state];
}

// Redraws only when the answer differs, so a tile being pressed is not replaced under the finger.
let lastApps = "";
async function refreshApps() {
  let body;
  try {
    body = await getJson("/apps");
  } catch (e) {
    console.warn("apps:", e);
    if (!model.appsFailed) {
      model.appsFailed = true;
      render();
    }
    return;
  }
  const apps = body && typeof body.apps === "object" && body.apps ? body.apps : {};
  const list = Array.isArray(apps.list) ? apps.list : [];
  const deviceName = typeof apps.deviceName === "string" ? apps.deviceName : "";
  const text = JSON.stringify([deviceName, list]);
  const recovered = model.appsFailed || !model.loaded;
  model.loaded = true;
  model.appsFailed = false;
  if (text === lastApps && !recovered) return;
  lastApps = text;
  model.deviceName = deviceName;
  model.apps = list;
  render();
}

async function refreshState() {
  try {
    const body = await getJson("/state");
    model.state = body && typeof body.state === "string" ? body.state : "online";
  } catch (e) {
    console.warn("state:", e);
  }
  renderStatus();
}

// A poll does not start while the previous one is still waiting for its answer.
function every(periodMs, task) {
  let busy = false;
  const run = async () => {
    if (busy) return;
    busy = true;
    try {
      await task();
    } finally {
      busy = false;
    }
  };
  run();
  setInterval(run, periodMs);
}

ui.edit.addEventListener("click", () => {
  model.editing = !model.editing;
  render();
});
window.addEventListener("online", renderStatus);
window.addEventListener("offline", renderStatus);
document.addEventListener("contextmenu", (e) => e.preventDefault());

render();
every(APPS_PERIOD_MS, refreshApps);
every(STATE_PERIOD_MS, refreshState);
