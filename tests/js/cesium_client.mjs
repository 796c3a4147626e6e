// A real client of heightmap_to_tiles's pyramids: CesiumJS in headless
// Chromium streams the folder with CesiumTerrainProvider (vertex normals
// asked for), draws it on the globe until every tile in view is loaded, then
// samples the most detailed tiles at the given points (which must be
// layer.json's finest level there, as must every tile the sampling asks
// for) and compares each height with the expected one.
//
//   node cesium_client.mjs --tiles DIR (--points FILE | --point LON,LAT,HEIGHT ...)
//        [--tolerance M] [--gzip] [--water-mask] [--screenshot FILE] [--timeout S] [--chromium PATH]
//
// --water-mask asks for the tiles' water masks (requestWaterMask: true) and
// shows the globe's water effect: the provider must have them, and a point
// with "water" (0 to 255) must find that value in its most detailed tile's
// mask, as CesiumJS decoded it.
// --points names a JSON array of {"lon", "lat", "height", "tolerance"} (the
// last optional, --tolerance otherwise). --gzip serves the tiles with
// Content-Encoding: gzip, as a web server does with gzipped tiles on disk.
// Prints the heights as JSON; exits 1 on a failed or refused request, a page
// error, a timeout, a height off by more than its tolerance or a point
// sampled from a tile off the finest level.
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

const here = dirname(fileURLToPath(import.meta.url));

function usage(message) {
    console.error(`cesium_client: ${message}`);
    process.exit(2);
}

function parseOptions(argv) {
    const options = { chromium: '/usr/bin/chromium', points: [], tolerance: undefined, timeout: 90, gzip: false,
                      waterMask: false };
    for (let k = 0; k < argv.length; ++k) {
        const name = argv[k];
        if (name === '--gzip') {
            options.gzip = true;
            continue;
        }
        if (name === '--water-mask') {
            options.waterMask = true;
            continue;
        }
        const value = argv[++k];
        if (value === undefined) usage(`${name} needs a value`);
        if (name === '--tiles' || name === '--screenshot' || name === '--chromium') {
            options[name.slice(2)] = value;
        } else if (name === '--tolerance' || name === '--timeout') {
            options[name.slice(2)] = Number(value);
            if (!(options[name.slice(2)] >= 0)) usage(`${name} must be a number >= 0`);
        } else if (name === '--point') {
            const [lon, lat, height] = value.split(',').map(Number);
            if (![lon, lat, height].every(Number.isFinite)) usage(`--point wants LON,LAT,HEIGHT: ${value}`);
            options.points.push({ lon, lat, height });
        } else if (name === '--points') {
            options.points.push(...JSON.parse(readFileSync(value, 'utf8')));
        } else {
            usage(`unknown option: ${name}`);
        }
    }
    if (!options.tiles) usage('missing --tiles');
    if (options.points.length === 0) usage('no points: give --points or --point');
    for (const p of options.points) {
        p.tolerance ??= options.tolerance;
        if (![p.lon, p.lat, p.height, p.tolerance].every(Number.isFinite)) {
            usage(`a point needs lon, lat, height and a tolerance: ${JSON.stringify(p)}`);
        }
    }
    return options;
}

// The pyramid under /terrain/, Cesium's built assets under /cesium/, the page
// at /. Paths that leave their folder are refused.
function serve(tiles, gzip, pageHtml, complain) {
    const cesium = join(here, 'node_modules', 'cesium', 'Build', 'Cesium');
    const types = { '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json',
                    '.png': 'image/png', '.jpg': 'image/jpeg', '.svg': 'image/svg+xml',
                    '.terrain': 'application/vnd.quantized-mesh' };
    const inside = (root, rest) => {
        const path = resolve(root, '.' + sep + rest);
        return path.startsWith(resolve(root) + sep) ? path : undefined;
    };
    const server = createServer((request, response) => {
        const url = decodeURIComponent(new URL(request.url, 'http://localhost').pathname);
        if (url === '/') {
            response.writeHead(200, { 'Content-Type': 'text/html' });
            response.end(pageHtml);
            return;
        }
        let path;
        if (url.startsWith('/terrain/')) path = inside(tiles, url.slice('/terrain/'.length));
        else if (url.startsWith('/cesium/')) path = inside(cesium, url.slice('/cesium/'.length));
        let body;
        try {
            body = readFileSync(path);
        } catch {
            response.writeHead(404);
            response.end();
            return;
        }
        const headers = { 'Content-Type': types[extname(path)] ?? 'application/octet-stream' };
        if (gzip && path.endsWith('.terrain')) {
            // A tile that is not a gzip member would reach Cesium as garbage.
            if (body[0] !== 0x1f || body[1] !== 0x8b) {
                complain(`not a gzip member: ${path}`);
                response.writeHead(500);
                response.end();
                return;
            }
            headers['Content-Encoding'] = 'gzip';
        }
        response.writeHead(200, headers);
        response.end(body);
    });
    return new Promise((done) => server.listen(0, '127.0.0.1', () => done(server)));
}

const pageHtml = `<!doctype html>
<html><head><meta charset="utf-8"><link rel="icon" href="data:,">
<script>window.CESIUM_BASE_URL = '/cesium/';</script>
<script src="/cesium/Cesium.js"></script>
<link rel="stylesheet" href="/cesium/Widgets/widgets.css">
<style>html, body, #globe { margin: 0; width: 100%; height: 100%; overflow: hidden; }</style>
</head><body><div id="globe"></div>
<script>
// No Ion: no token, no base imagery; the globe's own colour, lit through the
// tiles' vertex normals by a fixed light from the north-west.
Cesium.Ion.defaultAccessToken = '';
window.show = async (bounds, waterMask) => {
    const provider = await Cesium.CesiumTerrainProvider.fromUrl('/terrain/', {
        requestVertexNormals: true, requestWaterMask: waterMask });
    const widget = new Cesium.CesiumWidget('globe', {
        terrainProvider: provider, baseLayer: false, skyBox: false, skyAtmosphere: false,
        requestRenderMode: false, useBrowserRecommendedResolution: true,
        contextOptions: { webgl: { preserveDrawingBuffer: true } },
    });
    const scene = widget.scene;
    const globe = scene.globe;
    globe.baseColor = Cesium.Color.fromCssColorString('#c9b48a');
    globe.enableLighting = true;
    globe.showGroundAtmosphere = false;
    globe.maximumScreenSpaceError = 1.5;
    globe.showWaterEffect = waterMask;
    scene.fog.enabled = false;
    scene.backgroundColor = Cesium.Color.fromCssColorString('#f4f6f8');
    const [west, south, east, north] = bounds;
    const middle = Cesium.Cartesian3.fromDegrees((west + east) / 2, (south + north) / 2);
    const frame = Cesium.Transforms.eastNorthUpToFixedFrame(middle);
    const axis = (k) => Cesium.Cartesian3.fromCartesian4(Cesium.Matrix4.getColumn(frame, k, new Cesium.Cartesian4()));
    const [eastward, northward, up] = [axis(0), axis(1), axis(2)];
    // From the north-west, 40 degrees up, as a hillshade lights.
    const sun = new Cesium.Cartesian3();
    Cesium.Cartesian3.add(Cesium.Cartesian3.multiplyByScalar(eastward, -0.5417, new Cesium.Cartesian3()),
                          Cesium.Cartesian3.multiplyByScalar(northward, 0.5417, new Cesium.Cartesian3()), sun);
    Cesium.Cartesian3.add(sun, Cesium.Cartesian3.multiplyByScalar(up, 0.6428, new Cesium.Cartesian3()), sun);
    scene.light = new Cesium.DirectionalLight({
        direction: Cesium.Cartesian3.negate(Cesium.Cartesian3.normalize(sun, sun), new Cesium.Cartesian3()),
        intensity: 2.0,
    });
    // From the south-south-east, looking down at the middle of the terrain.
    const span = Math.max((north - south) * 111320, (east - west) * 111320 * Math.cos((south + north) / 360 * Math.PI));
    widget.camera.lookAt(middle, new Cesium.HeadingPitchRange(Cesium.Math.toRadians(-15), Cesium.Math.toRadians(-30), 1.45 * span));
    widget.camera.lookAtTransform(Cesium.Matrix4.IDENTITY);
    window.provider = provider;
    // Loaded once the globe has said so on several frames in a row: it can
    // say so on the first frame, before it has asked for anything.
    let frames = 0;
    let quiet = 0;
    scene.postRender.addEventListener(() => {
        ++frames;
        quiet = globe.tilesLoaded ? quiet + 1 : 0;
        window.loaded = frames > 10 && quiet > 5;
    });
    return { hasVertexNormals: provider.hasVertexNormals, hasWaterMask: provider.hasWaterMask };
};

// Each point's most detailed tile as CesiumJS decodes it: whether its terrain
// data has a water mask, and the mask's value at the point (rows north first).
window.waterAt = async (points) => {
    const provider = window.provider;
    const scheme = provider.tilingScheme;
    return Promise.all(points.map(async (p) => {
        const place = Cesium.Cartographic.fromDegrees(p.lon, p.lat);
        const level = provider.availability.computeMaximumLevelAtPosition(place);
        const tile = scheme.positionToTileXY(place, level);
        let data;
        for (let attempt = 0; attempt < 100 && data === undefined; ++attempt) {
            data = provider.requestTileGeometry(tile.x, tile.y, level);
            if (data === undefined) await new Promise((done) => setTimeout(done, 50));
        }
        data = await data;
        const mask = data?.waterMask;
        if (mask === undefined) return { hasWaterMask: false };
        if (mask.length === 1) return { hasWaterMask: true, value: mask[0] };
        const r = scheme.tileXYToRectangle(tile.x, tile.y, level);
        const column = Math.min(255, Math.floor((place.longitude - r.west) / (r.east - r.west) * 256));
        const row = Math.min(255, Math.floor((r.north - place.latitude) / (r.north - r.south) * 256));
        return { hasWaterMask: true, value: mask[row * 256 + column] };
    }));
};

// Each point's height, the level availability gives there, the tile that
// holds it at that level, and the tiles the sampling asked the provider for.
window.sample = async (points) => {
    const provider = window.provider;
    const cartographics = points.map((p) => Cesium.Cartographic.fromDegrees(p.lon, p.lat));
    const levels = cartographics.map((c) => provider.availability.computeMaximumLevelAtPosition(c));
    const holders = cartographics.map((c, k) => {
        const xy = provider.tilingScheme.positionToTileXY(c, levels[k]);
        return xy ? levels[k] + '/' + xy.x + '/' + xy.y : 'none';
    });
    const requested = new Set();
    const request = provider.requestTileGeometry;
    provider.requestTileGeometry = function (x, y, level, ...rest) {
        requested.add(level + '/' + x + '/' + y);
        return request.call(this, x, y, level, ...rest);
    };
    let sampled;
    try {
        sampled = await Cesium.sampleTerrainMostDetailed(provider, cartographics, true);
    } catch (error) {
        throw new Error('sampleTerrainMostDetailed failed: ' + (error?.message ?? String(error)));
    } finally {
        provider.requestTileGeometry = request;
    }
    return { points: sampled.map((c, k) => ({ height: c.height, level: levels[k], tile: holders[k] })),
             tiles: [...requested].sort() };
};
window.ready = true;
</script></body></html>`;

const options = parseOptions(process.argv.slice(2));
if (!existsSync(join(options.tiles, 'layer.json'))) usage(`no layer.json in ${options.tiles}`);
const layer = JSON.parse(readFileSync(join(options.tiles, 'layer.json'), 'utf8'));

const problems = [];
const server = await serve(options.tiles, options.gzip, pageHtml, (problem) => problems.push(problem));
const origin = `http://127.0.0.1:${server.address().port}`;
const profile = mkdtempSync(join(tmpdir(), 'cesium-client-profile-'));
const args = ['--headless', '--no-first-run', '--disable-background-networking', '--disable-component-update',
              '--disable-sync', `--user-data-dir=${profile}`,
              // WebGL without a GPU: Chromium's software renderer.
              '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist'];
if (process.getuid?.() === 0) {
    args.push('--no-sandbox');
}
const browser = await puppeteer.launch({ executablePath: options.chromium, args, headless: true });

function withTimeout(promise, seconds, what) {
    let timer;
    const late = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`${what} took more than ${seconds} s`)), seconds * 1000);
    });
    return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

const counts = { terrain: 0, layer: 0 };
let result;
const started = Date.now();
try {
    const tab = await browser.newPage();
    tab.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
    tab.on('console', (message) => {
        if (message.type() === 'error') problems.push(`console error: ${message.text()}`);
    });
    tab.on('request', (request) => {
        const url = new URL(request.url());
        if (url.origin !== origin && url.protocol !== 'data:') {
            problems.push(`request outside the test's server: ${request.url()}`);
        }
    });
    tab.on('requestfailed', (request) => {
        problems.push(`request failed: ${request.url()} (${request.failure()?.errorText})`);
    });
    tab.on('response', (response) => {
        const path = new URL(response.url()).pathname;
        if (path.startsWith('/terrain/')) ++counts[path.endsWith('/layer.json') ? 'layer' : 'terrain'];
        if (response.status() >= 400) problems.push(`HTTP ${response.status()}: ${response.url()}`);
    });
    // Smaller without a picture: fewer and coarser tiles to draw in software.
    await tab.setViewport(options.screenshot ? { width: 800, height: 500 } : { width: 480, height: 300 });
    await tab.goto(`${origin}/`);
    await tab.waitForFunction('window.ready === true', { timeout: options.timeout * 1000 });
    const shown = await tab.evaluate((bounds, waterMask) => window.show(bounds, waterMask), layer.bounds,
                                     options.waterMask);
    if (!shown.hasVertexNormals) problems.push('the provider has no vertex normals');
    if (shown.hasWaterMask !== options.waterMask) problems.push(`the provider's hasWaterMask is ${shown.hasWaterMask}`);
    try {
        await tab.waitForFunction('window.loaded === true', { timeout: options.timeout * 1000, polling: 100 });
    } catch {
        problems.push(`the globe's tiles were not loaded after ${options.timeout} s`);
    }
    const loadedAfter = (Date.now() - started) / 1000;
    if (options.screenshot) {
        await tab.screenshot({ path: options.screenshot, type: 'png' });
    }
    const sampling = await withTimeout(tab.evaluate((points) => window.sample(points), options.points),
                                       options.timeout, 'sampling the terrain');
    const sampled = sampling.points;
    const water = options.waterMask
        ? await withTimeout(tab.evaluate((points) => window.waterAt(points), options.points),
                            options.timeout, 'reading the water masks')
        : options.points.map(() => ({ hasWaterMask: false }));
    const points = options.points.map((p, k) => ({
        lon: p.lon, lat: p.lat, expected: p.height, height: sampled[k].height, level: sampled[k].level,
        tile: sampled[k].tile, difference: sampled[k].height - p.height, tolerance: p.tolerance, ...water[k],
    }));
    for (const [k, p] of points.entries()) {
        if (p.hasWaterMask !== options.waterMask) {
            problems.push(`at ${p.lon}, ${p.lat}: the terrain data's water mask is ${p.hasWaterMask ? 'there' : 'missing'}`);
        }
        const expected = options.points[k].water;
        if (options.waterMask && expected !== undefined && p.value !== expected) {
            problems.push(`at ${p.lon}, ${p.lat}: the water mask holds ${p.value}, expected ${expected}`);
        }
    }
    for (const p of points) {
        if (!(Math.abs(p.difference) <= p.tolerance)) {
            problems.push(`at ${p.lon}, ${p.lat}: Cesium samples ${p.height} m, expected ${p.expected} ` +
                          `within ${p.tolerance} m`);
        }
        if (p.level !== layer.maxzoom) {
            problems.push(`at ${p.lon}, ${p.lat}: most detailed level ${p.level}, layer.json has ${layer.maxzoom}`);
        }
        if (!sampling.tiles.includes(p.tile)) {
            problems.push(`at ${p.lon}, ${p.lat}: its tile ${p.tile} was not asked for while sampling`);
        }
    }
    // A height from a coarser tile would pass a loose tolerance unnoticed.
    for (const tile of sampling.tiles) {
        if (Number(tile.split('/')[0]) !== layer.maxzoom) {
            problems.push(`sampled tile ${tile} is not on layer.json's finest level ${layer.maxzoom}`);
        }
    }
    result = { maxZoom: layer.maxzoom, gzip: options.gzip, waterMask: options.waterMask,
               waterPoints: points.filter((p) => p.value === 255).length, layerRequests: counts.layer,
               tileResponses: counts.terrain, loadedSeconds: loadedAfter, sampledTiles: sampling.tiles,
               worstDifference: Math.max(...points.map((p) => Math.abs(p.difference))), points };
} catch (error) {
    problems.push(`${error.message}`);
} finally {
    await browser.close();
    server.close();
    rmSync(profile, { recursive: true, force: true });
}
if (result) console.log(JSON.stringify(result, null, 1));
if (result && counts.terrain === 0) problems.push('no tile was served');
for (const problem of problems) console.error(`FAILED: ${problem}`);
// Not process.exit: it would cut a long report short on a pipe.
process.exitCode = problems.length === 0 ? 0 : 1;
