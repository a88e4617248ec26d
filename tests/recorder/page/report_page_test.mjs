// The report's page as a reader meets it: opened in Debian's chromium
// (headless), with no console error, every image loaded and every table
// there, a screenshot kept beside the test's output; its plots' parts where
// they belong; and its BIDS motion set under the BIDS validator and against
// the tables the BIDS specification gives.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";

const env = (name) => {
    const value = process.env[name];
    if (!value) throw new Error(`${name} is not set`);
    return value;
};
const modules = env("QMX_NODE_MODULES");
const require = createRequire(path.join(modules, "package.json"));
const puppeteer = require("puppeteer-core");
const out = env("QMX_PAGE_TEST_OUT");
const examples = env("QMX_EXAMPLES");

fs.rmSync(out, { recursive: true, force: true });
fs.mkdirSync(out, { recursive: true });

function report(name, args) {
    const dir = path.join(out, name);
    execFileSync(env("QMX_PYTHON"), [env("QMX_REPORT_TOOL"), ...args, "--out", dir, "--json", `${dir}.json`], {
        stdio: ["ignore", fs.openSync(`${dir}.txt`, "w"), "inherit"],
    });
    return dir;
}

// A copy of an example whose header says what a cut, crowded recording's says.
function notClosed() {
    const dir = path.join(out, "not_closed_recording");
    fs.cpSync(path.join(examples, "rest_and_move"), dir, { recursive: true });
    const header = JSON.parse(fs.readFileSync(path.join(dir, "recording.json"), "utf8"));
    header.complete = false;
    header.untracked = 3;
    header.streams.poses.dropped = 7;
    fs.writeFileSync(path.join(dir, "recording.json"), JSON.stringify(header));
    return dir;
}

async function withBrowser(body) {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), "qmx-chromium-"));
    const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", `--user-data-dir=${profile}`];
    if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
    // Generous limits: a busy machine starts a browser slowly, and a slow
    // start is not a fault of the page.
    const browser = await puppeteer.launch({ executablePath: env("QMX_CHROMIUM"), headless: true, args,
        userDataDir: profile, timeout: 120000, protocolTimeout: 240000 });
    try {
        return await body(browser);
    } finally {
        await browser.close();
        fs.rmSync(profile, { recursive: true, force: true });
    }
}

// Opens a file and lists what went wrong while it loaded.
async function open(browser, file) {
    const page = await browser.newPage();
    const problems = [];
    page.on("console", (m) => { if (m.type() === "error") problems.push(`console: ${m.text()}`); });
    page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
    page.on("requestfailed", (r) => problems.push(`failed: ${r.url()} ${r.failure()?.errorText}`));
    page.on("response", (r) => { if (r.status() >= 400) problems.push(`status ${r.status()}: ${r.url()}`); });
    await page.goto(pathToFileURL(file).href, { waitUntil: "load", timeout: 120000 });
    return { page, problems };
}

async function checkPage(browser, dir, { tables, texts, images }) {
    const { page, problems } = await open(browser, path.join(dir, "report.html"));
    const seen = await page.evaluate(() => ({
        images: [...document.images].map((i) => ({ src: i.getAttribute("src"), ok: i.complete && i.naturalWidth > 0 })),
        tables: [...document.querySelectorAll("table")].map((t) => ({ id: t.id, rows: t.rows.length })),
        text: document.body.innerText,
    }));
    await page.screenshot({ path: path.join(out, `${path.basename(dir)}.png`), fullPage: true });
    assert.deepEqual(problems, [], "the page loads cleanly");
    assert.deepEqual(seen.images.map((i) => i.src).sort(), [...images].sort());
    for (const image of seen.images) assert.ok(image.ok, `${image.src} did not load`);
    for (const id of tables) {
        const table = seen.tables.find((t) => t.id === id);
        assert.ok(table, `no table ${id} among ${seen.tables.map((t) => t.id)}`);
        assert.ok(table.rows > 1, `table ${id} has no rows`);
    }
    for (const text of texts) assert.ok(seen.text.includes(text), `the page does not say "${text}"`);
    await page.close();
    return seen;
}

const TABLES = ["streams", "precision", "events", "reference-free", "timing"];

test("the report page of a recording", async () => {
    const dir = report("rest_and_move", [path.join(examples, "rest_and_move")]);
    await withBrowser((browser) => checkPage(browser, dir, {
        tables: TABLES,
        images: ["deviation.svg", "timing.svg"],
        texts: ["locate_rate_hz", "valid_percent", "tracking lost", "jump of 49.8 mm", "dropped records: poses: 0",
            "untracked (actions, bindings or spaces beyond the layer's tables): 0", "complete",
            "Max Delta from Initial Position: 0.001222", "room green in frame 700", "position_rms_s2s_mm",
            "Definitions"],
    }));
});

test("the report page of a recording not closed, with dropped records", async () => {
    const dir = report("not_closed", [notClosed()]);
    await withBrowser((browser) => checkPage(browser, dir, {
        tables: TABLES,
        images: ["deviation.svg", "timing.svg"],
        texts: ["recording not closed", "poses: 7", "spaces beyond the layer's tables): 3"],
    }));
});

test("the page comparing two recordings", async () => {
    const dir = report("compare", ["--compare", path.join(examples, "rest_and_move"),
        path.join(examples, "spike_before_move")]);
    await withBrowser((browser) => checkPage(browser, dir, {
        tables: ["compare", "A-streams", "B-streams", "A-precision", "B-precision", "B-events"],
        images: ["compare.svg", "deviation_A.svg", "deviation_B.svg", "timing_A.svg", "timing_B.svg"],
        texts: ["before the hand moved", "max_delta_m"],
    }));
});

test("the deviation plot draws each part where it belongs", async () => {
    const dir = path.join(out, "rest_and_move");
    if (!fs.existsSync(path.join(dir, "deviation.svg"))) report("rest_and_move", [path.join(examples, "rest_and_move")]);
    await withBrowser(async (browser) => {
        const { page, problems } = await open(browser, path.join(dir, "deviation.svg"));
        const panels = await page.evaluate(() => {
            const box = (e) => { const b = e.getBBox(); return { x: b.x, y: b.y, w: b.width, h: b.height }; };
            const colour = (e) => (e?.querySelector("path")?.getAttribute("style") || "").match(/stroke: ?([^;]+)/)?.[1];
            const out = {};
            for (const g of document.querySelectorAll('g[id^="panel "]')) {
                const count = (id) => g.querySelectorAll(`[id="${id}"]`).length;
                const frame = g.querySelector('g[id^="patch"]');
                const legend = g.querySelector('g[id^="legend"]');
                const lines = {};
                for (const axis of ["x", "y", "z", "3d"]) {
                    const l = g.querySelector(`[id="line ${axis}"]`);
                    if (l) lines[axis] = { moves: (l.querySelector("path").getAttribute("d").match(/M/g) || []).length,
                        colour: colour(l) };
                }
                const threshold = g.querySelector('[id="threshold"]');
                out[g.id] = { threshold: count("threshold"), rest: count("rest window"), detection: count("detection"),
                    gaps: count("gap"), frame: box(frame), legend: legend && box(legend), lines,
                    detectionColour: colour(g.querySelector('[id="detection"]')),
                    thresholdBox: threshold && box(threshold) };
            }
            return out;
        });
        assert.deepEqual(problems, []);
        const left = panels["panel axes left grip"], right = panels["panel axes right grip"];
        const distance = panels["panel distance right grip"], rest = panels["panel rest right grip"];
        assert.ok(left && right && distance && rest, `panels: ${Object.keys(panels)}`);
        // The test's lines only on the right grip's distance panels.
        for (const p of [left, right]) assert.deepEqual([p.threshold, p.rest, p.detection], [0, 0, 0]);
        assert.deepEqual([distance.threshold, distance.rest, distance.detection], [1, 1, 1]);
        // The loss (frames 200 to 215) shaded, and each axis's line broken there.
        assert.equal(left.gaps, 1);
        for (const axis of ["x", "y", "z"]) assert.ok(left.lines[axis].moves >= 2, `the ${axis} line joins the gap`);
        // The legend beside the data, not on it.
        for (const [name, p] of Object.entries(panels)) {
            assert.ok(p.legend.x >= p.frame.x + p.frame.w, `${name}: the legend covers the data`);
        }
        // z and the detection line in colours of their own.
        assert.ok(distance.detectionColour);
        assert.notEqual(right.lines.z.colour, distance.detectionColour);
        // The rest window's scale shows the threshold.
        const t = rest.thresholdBox;
        assert.ok(t && t.y >= rest.frame.y && t.y <= rest.frame.y + rest.frame.h, "the threshold is off the scale");
        await page.close();
    });
});

// The tables the BIDS specification gives for motion data.
function checkBidsTables(root) {
    const folder = path.join(root, "sub-01", "motion");
    const files = fs.readdirSync(folder);
    const channelsFile = files.find((f) => f.endsWith("_channels.tsv"));
    const motionFile = files.find((f) => f.endsWith("_motion.tsv"));
    const sidecarFile = files.find((f) => f.endsWith("_motion.json"));
    const eventsFile = files.find((f) => f.endsWith("_events.tsv"));
    assert.ok(channelsFile && motionFile && sidecarFile && eventsFile, `files: ${files}`);
    for (const f of [channelsFile, motionFile, sidecarFile]) assert.match(f, /^sub-01_task-[a-z0-9]+_tracksys-[a-z0-9]+_/);
    const rows = (f) => fs.readFileSync(path.join(folder, f), "utf8").trimEnd().split("\n").map((l) => l.split("\t"));
    const channels = rows(channelsFile);
    assert.deepEqual(channels[0], ["name", "component", "type", "tracked_point", "units"]);
    const types = new Set(["ACCEL", "ANGACCEL", "GYRO", "JNTANG", "LATENCY", "MAGN", "MISC", "ORNT", "POS", "VEL"]);
    const components = new Set(["x", "y", "z", "quat_x", "quat_y", "quat_z", "quat_w", "n/a"]);
    for (const c of channels.slice(1)) {
        assert.ok(types.has(c[2]), `channel type ${c[2]}`);
        assert.ok(components.has(c[1]), `component ${c[1]}`);
        if (c[2] === "POS") assert.equal(c[4], "m");
    }
    const motion = rows(motionFile);
    for (const [i, r] of motion.entries()) {
        assert.equal(r.length, channels.length - 1, `motion.tsv line ${i + 1}: one value per channel, no header`);
        for (const v of r) assert.ok(v === "n/a" || Number.isFinite(Number(v)), `motion.tsv line ${i + 1}: ${v}`);
    }
    const sidecar = JSON.parse(fs.readFileSync(path.join(folder, sidecarFile), "utf8"));
    for (const field of ["SamplingFrequency", "TaskName"]) assert.ok(field in sidecar, `motion.json lacks ${field}`);
    assert.ok(Math.abs(sidecar.SamplingFrequency - 90) < 1e-6, "the examples run at 90 Hz");
    const events = rows(eventsFile);
    assert.deepEqual(events[0].slice(0, 2), ["onset", "duration"]);
    assert.deepEqual(events.slice(1).map((e) => e[2]),
        ["press", "delay over", "sampling from", "sampling to", "green", "complete"]);
    const description = JSON.parse(fs.readFileSync(path.join(root, "dataset_description.json"), "utf8"));
    assert.ok(description.Name && description.BIDSVersion);
}

test("the BIDS motion set passes the BIDS validator and has the specification's tables", () => {
    const dir = path.join(out, "rest_and_move");
    if (!fs.existsSync(path.join(dir, "bids"))) report("rest_and_move", [path.join(examples, "rest_and_move")]);
    checkBidsTables(path.join(dir, "bids"));
    // This validator version knows motion files by name and checks
    // motion.json, not the contents of the motion tables (above).
    let text;
    try {
        text = execFileSync(process.execPath, [path.join(modules, "node_modules", "bids-validator", "bin", "bids-validator"),
            path.join(dir, "bids"), "--json"], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
    } catch (e) {
        text = e.stdout;  // it exits non-zero on errors; the JSON says which
    }
    const result = JSON.parse(text);
    assert.deepEqual(result.issues.errors.map((e) => `${e.key}: ${e.files?.[0]?.evidence ?? e.reason}`), []);
});
