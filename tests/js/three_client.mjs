// A real client of heightmap_to_mesh's .glb files: makes maps with
// generate_heightmap, meshes them, loads each .glb with three.js's GLTFLoader
// in headless Chromium, and checks that three.js sees the vertex and triangle
// counts that the tool reported and the bounding box of the map's samples. With --picture it also
// renders one mesh, shaded and with its triangles drawn, for the README.
//
//   node three_client.mjs --generator PATH --tool PATH --work DIR
//        [--picture PREFIX] [--chromium PATH]
//
// Prints one line per case and "N passed, N failed"; exits 1 on any failure.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium } from './headless_chromium.mjs';

const here = dirname(fileURLToPath(import.meta.url));

function parseOptions(argv) {
    const options = { chromium: '/usr/bin/chromium' };
    for (let k = 0; k < argv.length; k += 2) {
        const name = argv[k].replace(/^--/, '');
        if (!['generator', 'tool', 'work', 'picture', 'chromium'].includes(name) || k + 1 >= argv.length) {
            console.error(`unknown or incomplete option: ${argv[k]}`);
            process.exit(2);
        }
        options[name] = argv[k + 1];
    }
    for (const needed of ['generator', 'tool', 'work']) {
        if (!options[needed]) {
            console.error(`missing --${needed}`);
            process.exit(2);
        }
    }
    return options;
}

// Maps, options, and the pictures that --picture renders of them for the README.
const cases = [
    { name: 'simplified', size: 256, amplitude: '20', args: ['--max-error', '0.25'],
      pictures: [['surface', false], ['triangles', true]] },
    { name: 'simplified solid', size: 256, amplitude: '20', args: ['--max-error', '0.25', '--base', '8'],
      pictures: [['solid', true]] },
    { name: 'default error', size: 257, amplitude: '20', args: [] },
    { name: 'solid with base', size: 129, amplitude: '20', args: ['--base', '3', '--z-scale', '2'] },
    { name: 'grid, 16-bit indices', size: 65, amplitude: '-7.25', args: ['--max-error', '0'] },
    { name: 'grid, 32-bit indices', size: 257, amplitude: '20', args: ['--max-error', '0'] },
    { name: 'flat map', size: 33, amplitude: '0', args: [] },
];

// "Wrote P (V vertices, T triangles)" then "Max error: X".
function parseReport(text) {
    const wrote = /^Wrote .* \((\d+) vertices, (\d+) triangles\)$/m.exec(text);
    const error = /^Max error: (\S+)$/m.exec(text);
    if (!wrote || !error) {
        throw new Error(`unexpected report: ${text}`);
    }
    return { vertices: Number(wrote[1]), triangles: Number(wrote[2]), maxError: Number(error[1]) };
}

// Where the mesh must lie, worked out from the heightmap file itself: x and z
// over the samples; y from the lowest (or the base's bottom) to the highest
// scaled height, each a float32 as the tool computes it. A simplified surface
// may leave out the extreme samples, but only by the reported error.
function expectedBounds(mapPath, args) {
    const bytes = readFileSync(mapPath);
    const n = bytes.readInt32LE(0);
    const option = (name, fallback) => {
        const at = args.indexOf(name);
        return at < 0 ? fallback : Number(args[at + 1]);
    };
    const zScale = Math.fround(option('--z-scale', 1));
    let lowest = Infinity;
    let highest = -Infinity;
    for (let k = 0; k < n * n; ++k) {
        const h = Math.fround(bytes.readFloatLE(4 + 4 * k) * zScale);
        lowest = Math.min(lowest, h);
        highest = Math.max(highest, h);
    }
    const base = option('--base', undefined);
    const bottom = base === undefined ? lowest : Math.fround(lowest - base);
    return { min: [0, bottom, 0], max: [n - 1, highest, n - 1], baseless: base === undefined };
}

function serve(root, files) {
    const types = { '.js': 'text/javascript', '.html': 'text/html', '.glb': 'model/gltf-binary' };
    const server = createServer((request, response) => {
        const url = decodeURIComponent(new URL(request.url, 'http://localhost').pathname);
        let path = files[url];
        if (!path && url.startsWith('/three/')) {
            path = join(root, 'node_modules', 'three', url.slice('/three/'.length));
            if (!path.startsWith(join(root, 'node_modules', 'three'))) {
                path = undefined;
            }
        }
        try {
            const body = readFileSync(path);
            const type = types[Object.keys(types).find((e) => path.endsWith(e))] ?? 'application/octet-stream';
            response.writeHead(200, { 'Content-Type': type });
            response.end(body);
        } catch {
            response.writeHead(404);
            response.end();
        }
    });
    return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

const page = `<!doctype html>
<html><head><meta charset="utf-8"><link rel="icon" href="data:,">
<script type="importmap">{"imports": {"three": "/three/build/three.module.js", "three/addons/": "/three/examples/jsm/"}}</script>
<style>body { margin: 0; background: #fff; } canvas { display: block; }</style>
</head><body>
<script type="module">
import * as THREE from 'three';
import { GLTFLoader } from 'three/addons/loaders/GLTFLoader.js';

// What three.js itself makes of the file: counts from its attributes, the
// box from every vertex (not the accessor's min and max).
window.inspect = async (url) => {
    const gltf = await new GLTFLoader().loadAsync(url);
    const meshes = [];
    gltf.scene.traverse((object) => { if (object.isMesh) meshes.push(object); });
    const geometry = meshes[0].geometry;
    const box = new THREE.Box3().setFromObject(gltf.scene, true);
    return {
        meshes: meshes.length,
        vertices: geometry.attributes.position.count,
        triangles: geometry.index ? geometry.index.count / 3 : geometry.attributes.position.count / 3,
        normals: geometry.attributes.normal ? geometry.attributes.normal.count : 0,
        uvs: geometry.attributes.uv ? geometry.attributes.uv.count : 0,
        indexType: geometry.index ? geometry.index.array.constructor.name : 'none',
        min: box.min.toArray(),
        max: box.max.toArray(),
    };
};

// The mesh lit from the north-west, seen from the south-east; with
// wireframe, its triangles drawn over it.
window.render = async (url, wireframe) => {
    const gltf = await new GLTFLoader().loadAsync(url);
    const renderer = new THREE.WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
    renderer.setSize(960, 640);
    renderer.setClearColor(0xffffff);
    document.body.replaceChildren(renderer.domElement);
    const scene = new THREE.Scene();
    const box = new THREE.Box3().setFromObject(gltf.scene, true);
    const centre = box.getCenter(new THREE.Vector3());
    const size = box.getSize(new THREE.Vector3());
    gltf.scene.traverse((object) => {
        if (!object.isMesh) return;
        object.material = new THREE.MeshStandardMaterial({
            color: 0xb8a27a, roughness: 0.9, metalness: 0.0,
            polygonOffset: true, polygonOffsetFactor: 1, polygonOffsetUnits: 1,
        });
        if (wireframe) {
            const lines = new THREE.Mesh(object.geometry, new THREE.MeshBasicMaterial({
                color: 0x1d2a3a, wireframe: true, transparent: true, opacity: 0.55 }));
            scene.add(lines);
        }
    });
    scene.add(gltf.scene);
    scene.add(new THREE.HemisphereLight(0xffffff, 0x404040, 1.2));
    const sun = new THREE.DirectionalLight(0xffffff, 2.2);
    sun.position.set(centre.x - size.x, centre.y + size.x, centre.z - size.z);
    sun.target.position.copy(centre);
    scene.add(sun, sun.target);
    const camera = new THREE.PerspectiveCamera(35, 960 / 640, 1, 10 * size.x);
    camera.position.set(centre.x + 0.85 * size.x, centre.y + 0.75 * size.x, centre.z + 1.15 * size.z);
    camera.lookAt(centre.x + 0.03 * size.x, centre.y - 0.25 * size.y, centre.z + 0.05 * size.z);
    renderer.render(scene, camera);
    return true;
};
window.ready = true;
</script></body></html>`;

const options = parseOptions(process.argv.slice(2));
mkdirSync(options.work, { recursive: true });
const work = mkdtempSync(join(options.work, 'three-'));
const files = { '/index.html': join(work, 'index.html') };
writeFileSync(files['/index.html'], page);

const server = await serve(here, files);
const origin = `http://127.0.0.1:${server.address().port}`;
const { browser, profile } = await launchChromium(options.chromium, 'three-client', ['--disable-gpu']);

let passed = 0;
let failed = 0;
try {
    const tab = await browser.newPage();
    const problems = [];
    tab.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
    tab.on('console', (message) => {
        if (message.type() === 'error') problems.push(`console error: ${message.text()}`);
    });
    await tab.setViewport({ width: 960, height: 640 });
    await tab.goto(`${origin}/index.html`);
    await tab.waitForFunction('window.ready === true');

    for (const [k, c] of cases.entries()) {
        const map = join(work, `map_${c.size}_${k}.bin`);
        const mesh = join(work, `mesh_${k}.glb`);
        execFileSync(options.generator, [String(c.size), map, c.amplitude]);
        const report = parseReport(execFileSync(options.tool, [map, mesh, ...c.args]).toString());
        const bounds = expectedBounds(map, c.args);
        files[`/mesh_${k}.glb`] = mesh;
        const seen = await tab.evaluate((url) => window.inspect(url), `/mesh_${k}.glb`);
        const wrong = [...problems.splice(0)];
        const expect = (what, actual, expected) => {
            if (actual !== expected) wrong.push(`${what}: three.js sees ${actual}, expected ${expected}`);
        };
        expect('meshes', seen.meshes, 1);
        expect('vertices', seen.vertices, report.vertices);
        expect('triangles', seen.triangles, report.triangles);
        expect('normals', seen.normals, report.vertices);
        expect('uvs', seen.uvs, report.vertices);
        expect('index type', seen.indexType, report.vertices <= 65535 ? 'Uint16Array' : 'Uint32Array');
        for (const axis of [0, 2]) {
            expect(`min ${'xyz'[axis]}`, Math.fround(seen.min[axis]), bounds.min[axis]);
            expect(`max ${'xyz'[axis]}`, Math.fround(seen.max[axis]), bounds.max[axis]);
        }
        const within = (what, actual, from, to) => {
            if (!(actual >= from && actual <= to)) wrong.push(`${what}: three.js sees ${actual}, expected ${from} to ${to}`);
        };
        const lowY = Math.fround(seen.min[1]);
        if (bounds.baseless) {
            within('min y', lowY, bounds.min[1], bounds.min[1] + report.maxError);
        } else {
            expect('min y', lowY, bounds.min[1]);
        }
        within('max y', Math.fround(seen.max[1]), bounds.max[1] - report.maxError, bounds.max[1]);
        for (const [suffix, wireframe] of options.picture ? c.pictures ?? [] : []) {
            await tab.evaluate((url, w) => window.render(url, w), `/mesh_${k}.glb`, wireframe);
            const canvas = await tab.$('canvas');
            await canvas.screenshot({ path: `${options.picture}_${suffix}.png` });
            wrong.push(...problems.splice(0));
            console.log(`picture: ${options.picture}_${suffix}.png (${report.triangles} triangles, ` +
                        `${report.vertices} vertices; generate_heightmap ${c.size} map.bin ${c.amplitude}; ` +
                        `heightmap_to_mesh map.bin mesh.glb ${c.args.join(' ')})`);
        }
        if (wrong.length === 0) {
            ++passed;
            console.log(`ok: ${c.name} (${report.vertices} vertices, ${report.triangles} triangles)`);
        } else {
            ++failed;
            console.log(`FAILED: ${c.name}\n  ${wrong.join('\n  ')}`);
        }
    }
} finally {
    await browser.close();
    server.close();
    rmSync(profile, { recursive: true, force: true });
    rmSync(work, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
