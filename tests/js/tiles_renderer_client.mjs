// Another real client of heightmap_to_tiles's pyramids: 3d-tiles-renderer's
// QuantizedMeshPlugin (three.js) in headless Chromium. The camera flies over
// the pyramid's extent and down to its finest level at a few spots, waiting
// at each until no tile is queued, downloading or parsing. Every tile request
// is recorded with its answer: none may fail, go past layer.json's maxzoom or
// ask for a tile the folder does not hold, and the finest level must be
// reached.
//
//   node tiles_renderer_client.mjs --tiles DIR [--timeout S] [--chromium PATH]
//
// Prints the requests per level as JSON; exits 1 on any of the above, a page
// error or a timeout.
import { existsSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, extname, join, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium, reportPageProblems, withTimeout } from './headless_chromium.mjs';

const here = dirname(fileURLToPath(import.meta.url));

function usage(message) {
    console.error(`tiles_renderer_client: ${message}`);
    process.exit(2);
}

function parseOptions(argv) {
    const options = { chromium: '/usr/bin/chromium', timeout: 90 };
    for (let k = 0; k < argv.length; k += 2) {
        const name = argv[k].replace(/^--/, '');
        if (!['tiles', 'timeout', 'chromium'].includes(name) || k + 1 >= argv.length) {
            usage(`unknown or incomplete option: ${argv[k]}`);
        }
        options[name] = name === 'timeout' ? Number(argv[k + 1]) : argv[k + 1];
    }
    if (!options.tiles) usage('missing --tiles');
    if (!(options.timeout > 0)) usage('--timeout must be a number above 0');
    return options;
}

// "L/x/y" of every tile in the folder.
function tilesOnDisk(root) {
    const found = new Set();
    for (const level of readdirSync(root)) {
        if (!/^\d+$/.test(level)) continue;
        for (const x of readdirSync(join(root, level))) {
            for (const name of readdirSync(join(root, level, x))) {
                if (name.endsWith('.terrain')) found.add(`${level}/${x}/${name.slice(0, -'.terrain'.length)}`);
            }
        }
    }
    return found;
}

// The pyramid under /terrain/, three.js under /three/, 3d-tiles-renderer
// under /renderer/, the page at /. Paths that leave their folder are refused.
function serve(tiles, pageHtml) {
    const roots = { terrain: tiles, three: join(here, 'node_modules', 'three'),
                    renderer: join(here, 'node_modules', '3d-tiles-renderer') };
    const types = { '.js': 'text/javascript', '.json': 'application/json',
                    '.terrain': 'application/vnd.quantized-mesh' };
    const server = createServer((request, response) => {
        const url = decodeURIComponent(new URL(request.url, 'http://localhost').pathname);
        if (url === '/') {
            response.writeHead(200, { 'Content-Type': 'text/html' });
            response.end(pageHtml);
            return;
        }
        const [, top, rest] = url.match(/^\/([^/]+)\/(.*)$/) ?? [];
        const root = roots[top];
        const path = root && resolve(root, '.' + sep + rest);
        let body;
        try {
            if (!path.startsWith(resolve(root) + sep)) throw new Error('outside');
            body = readFileSync(path);
        } catch {
            response.writeHead(404);
            response.end();
            return;
        }
        response.writeHead(200, { 'Content-Type': types[extname(path)] ?? 'application/octet-stream' });
        response.end(body);
    });
    return new Promise((done) => server.listen(0, '127.0.0.1', () => done(server)));
}

const pageHtml = `<!doctype html>
<html><head><meta charset="utf-8"><link rel="icon" href="data:,">
<script type="importmap">{"imports": {
  "three": "/three/build/three.module.js", "three/addons/": "/three/examples/jsm/",
  "3d-tiles-renderer": "/renderer/build/index.js", "3d-tiles-renderer/plugins": "/renderer/build/index.plugins.js"}}</script>
<style>html, body { margin: 0; overflow: hidden; }</style>
</head><body>
<script type="module">
import * as THREE from 'three';
import { TilesRenderer } from '3d-tiles-renderer';
import { QuantizedMeshPlugin } from '3d-tiles-renderer/plugins';

const renderer = new THREE.WebGLRenderer();
renderer.setSize(480, 300);
document.body.appendChild(renderer.domElement);
const scene = new THREE.Scene();
const camera = new THREE.PerspectiveCamera(60, 480 / 300, 1, 1e8);
const tiles = new TilesRenderer('/terrain/layer.json');
tiles.registerPlugin(new QuantizedMeshPlugin());
tiles.setCamera(camera);
tiles.setResolutionFromRenderer(camera, renderer);
scene.add(tiles.group);
window.failures = [];
tiles.addEventListener('load-error', (event) => window.failures.push(String(event.url ?? event.error)));

// Above a point (degrees) at a height, a little south of it, looking at it.
function place(lon, lat, height) {
    const e = tiles.ellipsoid;
    const r = THREE.MathUtils.degToRad;
    const target = e.getCartographicToPosition(r(lat), r(lon), 0, new THREE.Vector3());
    camera.position.copy(e.getCartographicToPosition(r(lat) - height / 6.4e6, r(lon), height, new THREE.Vector3()));
    e.getCartographicToNormal(r(lat), r(lon), camera.up);
    camera.near = Math.max(height / 100, 0.1);
    camera.far = height * 100 + 2e7;
    camera.updateProjectionMatrix();
    camera.lookAt(target);
    camera.updateMatrixWorld();
}

// Frames until nothing is queued, downloading or parsing on 10 in a row.
window.settle = (lon, lat, height) => new Promise((done) => {
    place(lon, lat, height);
    let quiet = 0;
    let frames = 0;
    const frame = () => {
        tiles.update();
        renderer.render(scene, camera);
        const s = tiles.stats;
        quiet = s.queued + s.downloading + s.parsing === 0 ? quiet + 1 : 0;
        if (++frames > 20 && quiet >= 10) {
            done({ frames, failed: s.failed, visible: s.visible });
        } else {
            requestAnimationFrame(frame);
        }
    };
    requestAnimationFrame(frame);
});
window.ready = true;
</script></body></html>`;

const options = parseOptions(process.argv.slice(2));
if (!existsSync(join(options.tiles, 'layer.json'))) usage(`no layer.json in ${options.tiles}`);
const layer = JSON.parse(readFileSync(join(options.tiles, 'layer.json'), 'utf8'));
const onDisk = tilesOnDisk(options.tiles);

const problems = [];
const server = await serve(options.tiles, pageHtml);
const origin = `http://127.0.0.1:${server.address().port}`;
const { browser, profile } = await launchChromium(options.chromium, 'tiles-renderer-client');

const byLevel = {};
let result;
try {
    const tab = await browser.newPage();
    reportPageProblems(tab, origin, problems, ['data:', 'blob:']);
    tab.on('response', (response) => {
        const path = new URL(response.url()).pathname;
        if (response.status() >= 400) problems.push(`HTTP ${response.status()}: ${response.url()}`);
        const tile = path.match(/^\/terrain\/((\d+)\/\d+\/\d+)\.terrain$/);
        if (!tile) return;
        byLevel[tile[2]] = (byLevel[tile[2]] ?? 0) + 1;
        if (Number(tile[2]) > layer.maxzoom) problems.push(`a tile past maxzoom ${layer.maxzoom}: ${path}`);
        else if (!onDisk.has(tile[1])) problems.push(`a tile the pyramid does not hold: ${path}`);
    });
    await tab.goto(`${origin}/`);
    await tab.waitForFunction('window.ready === true', { timeout: options.timeout * 1000 });

    // Over the middle from high above, then down to the finest level there
    // and at four spots around it.
    // East beyond 180 across the antimeridian; the camera wraps it back.
    const [west, south, eastEdge, north] = layer.bounds;
    const east = eastEdge < west ? eastEdge + 360 : eastEdge;
    const lon = (west + east) / 2;
    const lat = (south + north) / 2;
    const span = Math.max(north - south, (east - west) * Math.cos(lat * Math.PI / 180)) * 111320;
    const finest = 180 / 2 ** layer.maxzoom * 111320 * Math.cos(lat * Math.PI / 180);
    const stops = [[lon, lat, 4 * span], [lon, lat, span]];
    for (let height = span / 4; height > finest / 4; height /= 4) stops.push([lon, lat, height]);
    for (const [a, b] of [[0.25, 0.25], [0.75, 0.3], [0.3, 0.75], [0.7, 0.7]]) {
        stops.push([west + a * (east - west), south + b * (north - south), finest / 4]);
    }
    const settled = [];
    for (const [x, y, height] of stops) {
        settled.push(await withTimeout(tab.evaluate((x, y, h) => window.settle(x, y, h), x, y, height),
                                       options.timeout, `the tiles under ${x}, ${y} at ${height} m`));
    }
    for (const failure of await tab.evaluate(() => window.failures)) problems.push(`load error: ${failure}`);
    if (settled.some((s) => s.failed > 0)) problems.push(`tiles failed: ${JSON.stringify(settled)}`);
    if (!byLevel[layer.maxzoom]) problems.push(`no tile of the finest level ${layer.maxzoom} was requested`);
    result = { maxZoom: layer.maxzoom, requests: byLevel, stops: stops.length,
               visibleAtLastStop: settled.at(-1).visible };
} catch (error) {
    problems.push(`${error.message}`);
} finally {
    await browser.close();
    server.close();
    rmSync(profile, { recursive: true, force: true });
}
if (result) console.log(JSON.stringify(result, null, 1));
for (const problem of problems) console.error(`FAILED: ${problem}`);
process.exitCode = problems.length === 0 ? 0 : 1;
