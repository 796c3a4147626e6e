// The test clients' browser: headless Chromium through puppeteer-core, with
// WebGL from its software renderer (no GPU here), a profile of its own that
// the caller removes, and no sandbox as root (Chromium refuses to start
// sandboxed as root).
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import puppeteer from 'puppeteer-core';

export async function launchChromium(executablePath, name, extraArgs = ['--ignore-gpu-blocklist']) {
    const profile = mkdtempSync(join(tmpdir(), `${name}-profile-`));
    const args = ['--headless', '--no-first-run', '--disable-background-networking', '--disable-component-update',
                  '--disable-sync', `--user-data-dir=${profile}`,
                  '--use-angle=swiftshader', '--enable-unsafe-swiftshader', ...extraArgs];
    if (process.getuid?.() === 0) {
        args.push('--no-sandbox');
    }
    const browser = await puppeteer.launch({ executablePath, args, headless: true });
    return { browser, profile };
}

// The promise, or a rejection naming `what` after `seconds`.
export function withTimeout(promise, seconds, what) {
    let timer;
    const late = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`${what} took more than ${seconds} s`)), seconds * 1000);
    });
    return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Every page error, console error, failed request and request that leaves
// the test's server (`origin`, or one of `localProtocols`) into `problems`.
export function reportPageProblems(tab, origin, problems, localProtocols = ['data:']) {
    tab.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
    tab.on('console', (message) => {
        if (message.type() === 'error') problems.push(`console error: ${message.text()}`);
    });
    tab.on('request', (request) => {
        const url = new URL(request.url());
        if (url.origin !== origin && !localProtocols.includes(url.protocol)) {
            problems.push(`request outside the test's server: ${request.url()}`);
        }
    });
    tab.on('requestfailed', (request) => {
        problems.push(`request failed: ${request.url()} (${request.failure()?.errorText})`);
    });
}
