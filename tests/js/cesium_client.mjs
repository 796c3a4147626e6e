// A real client of heightmap_to_tiles's pyramids: CesiumJS in headless
// Chromium streams the folder with CesiumTerrainProvider (vertex normals
// asked for), draws it on the globe until every tile in view is loaded, then
// samples the most detailed tiles at the given points (which must be
// layer.json's finest level there, as must every tile the sampling asks
// for) and compares each height with the expected one.
//
//   node cesium_client.mjs --tiles DIR (--points FILE | --point LON,LAT,HEIGHT ...)
//        [--tolerance M] [--gzip] [--water-mask] [--serve NAME=DIR ...] [--close-up]
//        [--screenshot FILE] [--timeout S] [--chromium PATH]
//
// --points names a JSON array of {"lon", "lat", "height", "tolerance",
// "level"} (tolerance optional, --tolerance otherwise; level optional, the
// level the most detailed sample must come from, layer.json's maxzoom
// otherwise). --gzip serves the tiles with Content-Encoding: gzip, as a web
// server does with gzipped tiles on disk. --water-mask asks for the tiles'
// water masks (requestWaterMask: true) and shows the globe's water effect:
// the provider must have them, and a point with "water" (0 to 255) must find
// that value in its most detailed tile's mask, as CesiumJS decoded it.
// --serve puts another pyramid at /NAME/ beside DIR's /terrain/ (a parent
// that DIR's parentUrl names). --close-up flies the camera down to the first
// points, a finest tile's width above each, and waits for their tiles too.
// Prints the heights and the tile requests per level as JSON; exits 1 on a
// failed or refused request, a tile request past its pyramid's maxzoom, a
// page error, a timeout, a height off by more than its tolerance or a point
// sampled from a tile off its expected level.
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, extname, join, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium, reportPageProblems, withTimeout } from './headless_chromium.mjs';

const here = dirname(fileURLToPath(import.meta.url));

function usage(message) {
    console.error(`cesium_client: ${message}`);
    process.exit(2);
}

function parseOptions(argv) {
    const options = { chromium: '/usr/bin/chromium', points: [], tolerance: undefined, timeout: 90, gzip: false,
                      waterMask: false, folders: { terrain: undefined }, closeUp: false };
    for (let k = 0; k < argv.length; ++k) {
        const name = argv[k];
        if (name === '--gzip' || name === '--close-up') {
            options[name === '--gzip' ? 'gzip' : 'closeUp'] = true;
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
        } else if (name === '--serve') {
            const [folder, dir] = [value.slice(0, value.indexOf('=')), value.slice(value.indexOf('=') + 1)];
            if (!/^[a-z0-9_]+$/.test(folder) || folder === 'cesium' || folder === 'terrain' || !dir) {
                usage(`--serve wants NAME=DIR: ${value}`);
            }
            options.folders[folder] = dir;
        } else if (name === '--points') {
            options.points.push(...JSON.parse(readFileSync(value, 'utf8')));
        } else {
            usage(`unknown option: ${name}`);
        }
    }
    if (!options.tiles) usage('missing --tiles');
    options.folders.terrain = options.tiles;
    if (options.points.length === 0) usage('no points: give --points or --point');
    for (const p of options.points) {
        p.tolerance ??= options.tolerance;
        if (![p.lon, p.lat, p.height, p.tolerance].every(Number.isFinite)) {
            usage(`a point needs lon, lat, height and a tolerance: ${JSON.stringify(p)}`);
        }
    }
    return options;
}

// The pyramids under /terrain/ and /NAME/, Cesium's built assets under
// /cesium/, the page at /. Paths that leave their folder are refused.
function serve(folders, gzip, pageHtml, complain) {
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
        const [, top, rest] = url.match(/^\/([^/]+)\/(.*)$/) ?? [];
        if (top === 'cesium') path = inside(cesium, rest);
        else if (folders[top] !== undefined) path = inside(folders[top], rest);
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
    window.camera = widget.camera;
    // Loaded once the globe has said so on several frames in a row: it can
    // say so on the first frame, before it has asked for anything.
    let frames = 0;
    let quiet = 0;
    scene.postRender.addEventListener(() => {
        if (window.restart) {
            [frames, quiet, window.restart] = [0, 0, false];
        }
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

// Down to a point, looking north 45 degrees below the horizon.
window.closeUp = (lon, lat, height) => {
    [window.loaded, window.restart] = [false, true];
    window.camera.setView({
        destination: Cesium.Cartesian3.fromDegrees(lon, lat - height / 111320, height),
        orientation: { heading: 0, pitch: Cesium.Math.toRadians(-45), roll: 0 },
    });
};

// Each point's height, the level availability gives there, the tile that
// holds it at that level, and the tiles the sampling asked the provider for.
window.sample = async (points) => {
    const provider = window.provider;
    const cartographics = points.map((p) => Cesium.Cartographic.fromDegrees(p.lon, p.lat));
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
    // After sampling: with metadata the deeper levels' availability comes
    // with the tiles above them.
    const levels = cartographics.map((c) => provider.availability.computeMaximumLevelAtPosition(c));
    const holders = cartographics.map((c, k) => {
        const xy = provider.tilingScheme.positionToTileXY(c, levels[k]);
        return xy ? levels[k] + '/' + xy.x + '/' + xy.y : 'none';
    });
    return { points: sampled.map((c, k) => ({ height: c.height, level: levels[k], tile: holders[k] })),
             tiles: [...requested].sort() };
};
window.ready = true;
</script></body></html>`;

const options = parseOptions(process.argv.slice(2));
const layers = {};
for (const [folder, dir] of Object.entries(options.folders)) {
    if (!existsSync(join(dir, 'layer.json'))) usage(`no layer.json in ${dir}`);
    layers[folder] = JSON.parse(readFileSync(join(dir, 'layer.json'), 'utf8'));
}
const layer = layers.terrain;

const problems = [];
const server = await serve(options.folders, options.gzip, pageHtml, (problem) => problems.push(problem));
const origin = `http://127.0.0.1:${server.address().port}`;
const { browser, profile } = await launchChromium(options.chromium, 'cesium-client');

const counts = { terrain: 0, layer: 0 };
// Tile requests by pyramid and level, each answered 200 or a problem.
const requested = {};
let result;
const started = Date.now();
try {
    const tab = await browser.newPage();
    reportPageProblems(tab, origin, problems);
    tab.on('response', (response) => {
        const path = new URL(response.url()).pathname;
        const [, folder, z] = path.match(/^\/([^/]+)\/(\d+)\/\d+\/\d+\.terrain$/) ?? [];
        if (path.endsWith('/layer.json')) ++counts.layer;
        if (folder !== undefined && layers[folder] !== undefined) {
            ++counts.terrain;
            const levels = (requested[folder] ??= {});
            levels[z] = (levels[z] ?? 0) + 1;
            if (Number(z) > layers[folder].maxzoom) {
                problems.push(`a tile past ${folder}'s maxzoom ${layers[folder].maxzoom}: ${response.url()}`);
            }
        }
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
    if (options.closeUp) {
        const finestTile = 180 / 2 ** layer.maxzoom * 111320;
        for (const p of options.points.slice(0, 4)) {
            await tab.evaluate((lon, lat, height) => window.closeUp(lon, lat, height), p.lon, p.lat, finestTile);
            try {
                await tab.waitForFunction('window.loaded === true', { timeout: options.timeout * 1000, polling: 100 });
            } catch {
                problems.push(`the tiles near ${p.lon}, ${p.lat} were not loaded after ${options.timeout} s`);
            }
        }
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
        tile: sampled[k].tile, expectedLevel: p.level ?? layer.maxzoom,
        difference: sampled[k].height - p.height, tolerance: p.tolerance, ...water[k],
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
        if (p.level !== p.expectedLevel) {
            problems.push(`at ${p.lon}, ${p.lat}: most detailed level ${p.level}, expected ${p.expectedLevel}`);
        }
        if (!sampling.tiles.includes(p.tile)) {
            problems.push(`at ${p.lon}, ${p.lat}: its tile ${p.tile} was not asked for while sampling`);
        }
    }
    // A height from a coarser tile would pass a loose tolerance unnoticed.
    // With metadata, the tiles of levels 0, M, 2M ... are asked for too:
    // they say which tiles lie below.
    const expectedLevels = new Set(points.map((p) => p.expectedLevel));
    const metadataStep = layer.metadataAvailability ?? 0;
    for (const tile of sampling.tiles) {
        const level = Number(tile.split('/')[0]);
        if (!expectedLevels.has(level) && !(metadataStep > 0 && level % metadataStep === 0)) {
            problems.push(`sampled tile ${tile} is on none of the points' most detailed levels`);
        }
    }
    result = { maxZoom: layer.maxzoom, gzip: options.gzip, waterMask: options.waterMask,
               waterPoints: points.filter((p) => p.value === 255).length, layerRequests: counts.layer,
               tileResponses: counts.terrain, tileRequests: requested, loadedSeconds: loadedAfter,
               sampledTiles: sampling.tiles,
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
