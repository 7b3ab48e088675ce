// Drives Debian's chromium against a running agent web server whose engine lists these apps:
//   Camera (visible, no icon), Hidden (isVisible false), Dashboard (icon "/android-chrome-192x192.png"),
//   "" (visible, empty name), Logs (visible); device name "Hall Kiosk"; the agent autonomous.
// Usage: node home_screen.mjs <base-url> <screenshot.png>
// Prints "home screen OK" and exits 0 when every check passes; otherwise names the failed check.
import { chromium } from "playwright-core";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const [base, screenshot] = process.argv.slice(2);
if (!base || !screenshot) {
  console.error("usage: node home_screen.mjs <base-url> <screenshot.png>");
  process.exit(2);
}
const origin = new URL(base).origin;

function check(cond, what, detail = "") {
  if (!cond) throw new Error(`check failed: ${what}${detail ? ` (${detail})` : ""}`);
  console.log(`ok: ${what}`);
}

// The bound of every wait for the page: generous, since chromium on a loaded two-core machine can
// take seconds to load a page and render a change; a wait that works ends as soon as it holds.
const waitBound = { timeout: 30000 };

const names = (page) => page.$$eval("#grid li .name", (els) => els.map((e) => e.textContent));

async function waitForTiles(page, count) {
  await page.waitForFunction((n) => document.querySelectorAll("#grid li").length === n, count, waitBound);
}

const userDataDir = mkdtempSync(join(tmpdir(), "varnoke-chromium-"));
let context;
try {
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const requests = [];
  page.on("request", (r) => requests.push({ url: r.url(), headers: r.headers(), at: Date.now() }));
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));

  await page.goto(base + "/", { waitUntil: "load" });
  await waitForTiles(page, 4);

  check((await page.title()).includes("Hall Kiosk"), "document title names the device", await page.title());
  check((await page.textContent("#device-name")) === "Hall Kiosk", "device name is the heading");
  check(
    JSON.stringify(await names(page)) === JSON.stringify(["Camera", "Dashboard", "App #4", "Logs"]),
    "tiles in list order, hidden app left out, unnamed app shown as App #n",
    JSON.stringify(await names(page)),
  );
  check(
    (await page.getAttribute("#grid li:nth-child(1) a", "href")) === "http://127.0.0.1:9/camera",
    "a tile links to its appUrl",
  );
  check(
    (await page.textContent("#grid li:nth-child(1) .icon.placeholder")) === "C",
    "an app without an icon gets a lettered placeholder",
  );
  await page.waitForFunction(() => {
    const img = document.querySelector("#grid li:nth-child(2) .icon img");
    return img && img.complete && img.naturalWidth === 192;
  }, null, waitBound);
  check(true, "an app icon loads from appIcon");

  await page.waitForFunction(() => document.querySelector("#status").dataset.state === "offline", null, waitBound);
  check((await page.textContent("#status-text")) === "Offline", "offline badge while the agent is autonomous");

  const viewport = await page.getAttribute('meta[name="viewport"]', "content");
  check(viewport.includes("user-scalable=no") && viewport.includes("maximum-scale=1"), "zoom is disabled");
  const cache = await page.getAttribute('meta[http-equiv="Cache-Control"]', "content");
  check(cache === "no-cache, no-store, must-revalidate", "no-cache meta tag");

  // The polls: their headers, and /apps again after 3 s.
  const appsCalls = () => requests.filter((r) => new URL(r.url).pathname === "/apps");
  const stateCalls = () => requests.filter((r) => new URL(r.url).pathname === "/state");
  const first = appsCalls()[0];
  check(first && first.headers["accept"] === "application/json", "requests accept JSON");
  check(first.headers["content-type"] === "application/json", "requests carry a JSON content type");
  check(!("authorization" in first.headers), "no Authorization header without a stored token");
  check(stateCalls().length === 1, "/state is asked once on load", String(stateCalls().length));
  // The next poll, timed by the page itself (its resource timings): the gap between the first two
  // /apps requests is the period, however late a loaded machine hands the requests to this script.
  const polled = await page.waitForFunction(() => {
    const starts = performance.getEntriesByType("resource")
      .filter((e) => new URL(e.name).pathname === "/apps")
      .map((e) => e.startTime);
    return starts.length >= 2 && starts;
  }, null, waitBound);
  const starts = await polled.jsonValue();
  check(starts[1] - starts[0] >= 2900, "/apps is polled every 3 seconds",
        starts.map((t) => Math.round(t - starts[0])).join(", "));

  // Reorder in arrange mode, then reload: the order stays.
  await page.click("#edit");
  check((await page.getAttribute("#edit", "aria-pressed")) === "true", "arrange mode on");
  check(
    (await page.getAttribute("#grid li:nth-child(1) a", "href")) === null,
    "links are inert while arranging",
  );
  await page.click('button[aria-label="Move Logs earlier"]');
  await page.click('button[aria-label="Move Camera later"]');
  await page.click("#edit");
  const arranged = ["Dashboard", "Camera", "Logs", "App #4"];
  check(JSON.stringify(await names(page)) === JSON.stringify(arranged), "tiles move", JSON.stringify(await names(page)));

  await page.evaluate(() => localStorage.setItem("token", "secret-token"));
  requests.length = 0;
  await page.reload({ waitUntil: "load" });
  await waitForTiles(page, 4);
  check(JSON.stringify(await names(page)) === JSON.stringify(arranged), "the order survives a reload", JSON.stringify(await names(page)));
  await page.waitForFunction(() => document.querySelector("#status").dataset.state === "offline", null, waitBound);
  const withToken = appsCalls()[0];
  check(withToken && withToken.headers["authorization"] === "Bearer secret-token", "a stored token is sent as a bearer");

  const foreign = requests.filter((r) => !r.url.startsWith(origin) && !r.url.startsWith("data:"));
  check(foreign.length === 0, "nothing is fetched from outside the device", foreign.map((r) => r.url).join(" "));

  await page.waitForTimeout(300);  // let the wallpaper and icons settle
  await page.screenshot({ path: screenshot });
  console.log(`screenshot: ${screenshot}`);
  // A phone in arrange mode, to look at.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.click("#edit");
  const phoneShot = screenshot.replace(/\.png$/, "") + "-phone-arrange.png";
  await page.screenshot({ path: phoneShot });
  await page.click("#edit");
  console.log(`screenshot: ${phoneShot}`);

  // The badge logic on its own: any other state is online, a browser offline is offline.
  const second = await context.newPage();
  // Chromium's own online state follows the machine's network: with only loopback up (no network,
  // or a network namespace) it reports itself offline, and emulating "not offline" does not lift
  // that. The page talks to loopback only, so an emulated connection (1 ms latency) pins it online;
  // context.setOffline(true) below still takes it offline.
  const cdp = await context.newCDPSession(second);
  await cdp.send("Network.enable");
  await cdp.send("Network.emulateNetworkConditions", { offline: false, latency: 1, downloadThroughput: -1, uploadThroughput: -1 });
  await second.route("**/state", (route) => route.fulfill({ status: 200, body: '{"state":"online"}' }));
  await second.goto(base + "/", { waitUntil: "load" });
  await second.waitForFunction(() => document.querySelector("#status").dataset.state === "online", null, waitBound);
  check((await second.textContent("#status-text")) === "Online", "online badge when the agent is online");
  await context.setOffline(true);
  await second.waitForFunction(() => document.querySelector("#status").dataset.state === "offline", null, waitBound);
  check(true, "offline badge when the browser is offline");
  await context.setOffline(false);

  // An empty screen says why: an app list that cannot be read (the engine not up yet), then, once
  // the next poll reads it, a device with no app yet.
  const empty = await context.newPage();
  empty.on("pageerror", (e) => errors.push(String(e)));
  await empty.route("**/apps", (route) => route.fulfill({ status: 500, body: "Failed to fetch app info" }));
  await empty.goto(base + "/", { waitUntil: "load" });
  const emptyLine = (reason) =>
    empty.waitForFunction((r) => {
      const p = document.querySelector("#empty");
      return !p.hidden && p.dataset.reason === r && p.getBoundingClientRect().height > 0;
    }, reason, waitBound);
  await emptyLine("unreadable");
  check((await empty.textContent("#empty")) === "The app list could not be read.", "an unreadable app list is said so");
  await empty.screenshot({ path: screenshot.replace(/\.png$/, "") + "-unreadable.png" });
  await empty.unroute("**/apps");
  await empty.route("**/apps", (route) =>
    route.fulfill({ status: 200, contentType: "application/json", body: '{"apps":{"deviceName":"Hall Kiosk","list":[]}}' }));
  await emptyLine("none");
  check((await empty.textContent("#empty")) === "No apps are running on this device yet.", "a device with no app says so");
  check((await empty.$$("#grid li")).length === 0, "no tile on an empty device");
  check(!(await empty.isVisible("#edit")), "nothing to arrange on an empty device");
  await empty.screenshot({ path: screenshot.replace(/\.png$/, "") + "-empty.png" });
  // And the tiles of a readable list hide the line.
  check(await page.evaluate(() => document.querySelector("#empty").hidden), "the line is hidden while tiles show");

  check(errors.length === 0, "no script errors", errors.join("; "));
  console.log("home screen OK");
} catch (e) {
  console.error(String(e && e.stack ? e.stack : e));
  process.exitCode = 1;
} finally {
  if (context) await context.close().catch(() => {});
  rmSync(userDataDir, { recursive: true, force: true });
}
