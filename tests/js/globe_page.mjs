// docs/globe.html in headless Chromium, offline: the page at --url must load
// CesiumJS and its widgets.css from --cesium (a path of the same server) and
// draw the pyramid under --terrain until every tile in view is loaded,
// without a request to any other server, a failed request or a page error.
//
//   node globe_page.mjs --url URL --cesium /PATH/ --terrain /PATH/ [--chromium PATH] [--timeout S]
//
// Prints what was served as JSON; exits 1 on a problem.
import { rmSync } from 'node:fs';
import { launchChromium } from './headless_chromium.mjs';

function usage(message) {
    console.error(`globe_page: ${message}`);
    process.exit(2);
}

const options = { chromium: '/usr/bin/chromium', timeout: 90 };
const argv = process.argv.slice(2);
for (let k = 0; k < argv.length; k += 2) {
    const [name, value] = [argv[k], argv[k + 1]];
    if (value === undefined) usage(`${name} needs a value`);
    if (!['--url', '--cesium', '--terrain', '--chromium', '--timeout'].includes(name)) usage(`unknown option: ${name}`);
    options[name.slice(2)] = name === '--timeout' ? Number(value) : value;
}
for (const name of ['url', 'cesium', 'terrain']) {
    if (!options[name]) usage(`missing --${name}`);
}
const origin = new URL(options.url).origin;

const problems = [];
const served = { cesiumScript: 0, widgetsCss: 0, layer: 0, tiles: 0 };
const { browser, profile } = await launchChromium(options.chromium, 'globe-page');
try {
    const tab = await browser.newPage();
    tab.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
    tab.on('console', (message) => {
        if (message.type() === 'error') problems.push(`console error: ${message.text()}`);
    });
    // Refused before it leaves: the page must not need the Web's CesiumJS.
    await tab.setRequestInterception(true);
    tab.on('request', (request) => {
        const url = new URL(request.url());
        if (url.origin !== origin && url.protocol !== 'data:' && url.protocol !== 'blob:') {
            problems.push(`request outside the test's server: ${request.url()}`);
            request.abort();
        } else {
            request.continue();
        }
    });
    tab.on('requestfailed', (request) => {
        if (new URL(request.url()).origin === origin) {
            problems.push(`request failed: ${request.url()} (${request.failure()?.errorText})`);
        }
    });
    tab.on('response', (response) => {
        const path = new URL(response.url()).pathname;
        if (response.status() >= 400) problems.push(`HTTP ${response.status()}: ${response.url()}`);
        if (response.status() !== 200) return;
        if (path === `${options.cesium}Cesium.js`) ++served.cesiumScript;
        if (path === `${options.cesium}Widgets/widgets.css`) ++served.widgetsCss;
        if (path === `${options.terrain}layer.json`) ++served.layer;
        if (path.startsWith(options.terrain) && path.endsWith('.terrain')) ++served.tiles;
    });
    await tab.setViewport({ width: 480, height: 300 });
    await tab.goto(options.url);
    await tab.waitForFunction('window.globeReady !== undefined', { timeout: options.timeout * 1000 });
    await tab.evaluate(async () => {
        const viewer = await window.globeReady;
        // Loaded once the globe has said so on several frames in a row.
        let frames = 0;
        let quiet = 0;
        viewer.scene.postRender.addEventListener(() => {
            ++frames;
            quiet = viewer.scene.globe.tilesLoaded ? quiet + 1 : 0;
            window.loaded = frames > 10 && quiet > 5;
        });
    });
    await tab.waitForFunction('window.loaded === true', { timeout: options.timeout * 1000, polling: 100 });
} catch (error) {
    problems.push(error.message);
} finally {
    await browser.close();
    rmSync(profile, { recursive: true, force: true });
}
console.log(JSON.stringify(served));
if (served.cesiumScript !== 1) problems.push(`${options.cesium}Cesium.js served ${served.cesiumScript} times, not once`);
if (served.widgetsCss !== 1) problems.push(`${options.cesium}Widgets/widgets.css served ${served.widgetsCss} times`);
if (served.layer === 0) problems.push(`no ${options.terrain}layer.json served`);
if (served.tiles === 0) problems.push(`no tile under ${options.terrain} served`);
for (const problem of problems) console.error(`FAILED: ${problem}`);
process.exitCode = problems.length === 0 ? 0 : 1;
