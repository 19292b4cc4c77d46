// The real vane-server on loopback and Debian's chromium driven by
// playwright-core: what the browser tests and the screenshots share.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

export function args() {
    const out = {};
    const argv = process.argv.slice(2);
    for (let i = 0; i < argv.length; i++) {
        if (argv[i].startsWith('--')) out[argv[i].slice(2)] = argv[i + 1]?.startsWith('--') || argv[i + 1] === undefined ? true : argv[++i];
    }
    return out;
}

export function findChromium() {
    for (const dir of (process.env.PATH || '').split(':')) {
        for (const name of ['chromium', 'chromium-browser']) {
            const p = path.join(dir, name);
            try {
                fs.accessSync(p, fs.constants.X_OK);
                return p;
            } catch { /* next */ }
        }
    }
    return null;
}

export function playwright() {
    const modules = process.env.MELVANE_WEB_MODULES;
    if (!modules) throw new Error('MELVANE_WEB_MODULES is not set');
    return createRequire(path.join(modules, 'none.js'))('playwright-core');
}

// The random-weight models, written once; parallel writers wait for the first.
export function makeModels(tool, dir) {
    // The lock file sits beside the directory, whose parent may not exist yet.
    fs.mkdirSync(path.dirname(dir), { recursive: true });
    const r = spawnSync('flock', [dir + '.lock', tool, dir], { stdio: ['ignore', 'ignore', 'inherit'] });
    if (r.status !== 0) throw new Error(`${tool} ${dir} failed`);
}

export function freePort() {
    return new Promise((resolve, reject) => {
        const s = net.createServer();
        s.once('error', reject);
        s.listen(0, '127.0.0.1', () => {
            const { port } = s.address();
            s.close(() => resolve(port));
        });
    });
}

export class Server {
    constructor(bin, models, port, logFile) {
        Object.assign(this, { bin, models, port, logFile, proc: null });
        this.url = `http://127.0.0.1:${port}/`;
    }

    async start() {
        const log = fs.openSync(this.logFile, 'a');
        this.proc = spawn(this.bin, ['--models', this.models, '--host', '127.0.0.1', '--port', String(this.port),
            '--max-batch', '2', '--keep-loaded'], { stdio: ['ignore', log, log] });
        fs.closeSync(log);
        const exited = new Promise((resolve) => this.proc.once('exit', resolve));
        for (let i = 0; i < 200; i++) {
            try {
                const r = await fetch(this.url + 'health');
                if (r.ok) return;
            } catch { /* not listening yet */ }
            const gone = await Promise.race([exited.then(() => true), new Promise((r) => setTimeout(() => r(false), 100))]);
            if (gone) throw new Error(`vane-server exited at start-up (see ${this.logFile})`);
        }
        throw new Error('vane-server did not answer /health');
    }

    async stop() {
        if (!this.proc) return;
        const proc = this.proc;
        this.proc = null;
        const exited = new Promise((resolve) => proc.once('exit', resolve));
        proc.kill('SIGTERM');
        const timer = setTimeout(() => proc.kill('SIGKILL'), 20000);
        await exited;
        clearTimeout(timer);
    }
}

export async function launch(chromiumPath) {
    const { chromium } = playwright();
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vane-web-'));
    const flags = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'];
    if (process.getuid && process.getuid() === 0) flags.push('--no-sandbox');
    const context = await chromium.launchPersistentContext(profile, {
        executablePath: chromiumPath, headless: true, args: flags, acceptDownloads: true,
        viewport: { width: 1280, height: 800 },
    });
    context.close_ = async () => {
        await context.close();
        fs.rmSync(profile, { recursive: true, force: true });
    };
    return context;
}

// Songs and their fields as the page stored them in IndexedDB.
export function storedSongs(page) {
    return page.evaluate(() => new Promise((resolve, reject) => {
        const open = indexedDB.open('vane-songs', 1);
        open.onerror = () => reject(open.error);
        open.onsuccess = () => {
            const tx = open.result.transaction('songs', 'readonly');
            const all = tx.objectStore('songs').getAll();
            all.onsuccess = () => resolve(all.result.map((s) => ({
                id: s.id, name: s.name, seed: s.seed, caption: s.caption, format: s.format,
                audio: s.audio?.size || 0, latents: s.latents?.size || 0, peaks: s.peaks?.length || 0,
            })));
            all.onerror = () => reject(all.error);
        };
    }));
}

// Adds a song record as the page stores them; `audioText` becomes its audio Blob.
export function addStoredSong(page, song, audioText, audioType) {
    return page.evaluate(([fields, text, type]) => new Promise((resolve, reject) => {
        const open = indexedDB.open('vane-songs', 1);
        open.onerror = () => reject(open.error);
        open.onsuccess = () => {
            const tx = open.result.transaction('songs', 'readwrite');
            tx.objectStore('songs').add({ ...fields, audio: new Blob([text], { type }) });
            tx.oncomplete = () => {
                open.result.close();
                resolve();
            };
            tx.onerror = () => reject(tx.error);
        };
    }), [song, audioText, audioType]);
}
