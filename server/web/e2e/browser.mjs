// The page in Debian's chromium against vane-server on 127.0.0.1 with the
// random-weight test models. Exit status 77 (skipped) without chromium.
// node browser.mjs --server <vane-server> --make-models <make-test-models> --models <dir> --work <dir>
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { args, findChromium, makeModels, freePort, Server, launch, storedSongs, addStoredSong } from './harness.mjs';

const a = args();
const chromiumPath = findChromium();
if (!chromiumPath) {
    console.log('[web-browser] SKIP: chromium not found on PATH (install the Debian package chromium)');
    process.exit(77);
}

const JOB_WAIT_MS = 600000; // synthesis with random weights on a shared machine
let server;
let context;
let page;
let props;

before(async () => {
    fs.mkdirSync(a.work, { recursive: true });
    makeModels(a['make-models'], a.models);
    server = new Server(a.server, a.models, await freePort(), path.join(a.work, 'server.log'));
    await server.start();
    props = await (await fetch(server.url + 'props')).json();
    context = await launch(chromiumPath);
    page = context.pages()[0] || await context.newPage();
    page.on('pageerror', (e) => console.log('[page error]', e.message));
    await page.goto(server.url);
    await openSections();
});

after(async () => {
    await context?.close_();
    await server?.stop();
});

const openSections = () => page.$$eval('details.section', (ds) => ds.forEach((d) => { d.open = true; }));
const songCount = () => page.locator('article.song').count();
const waitSongs = (n) => page.waitForFunction((k) => document.querySelectorAll('article.song').length >= k, n, { timeout: JOB_WAIT_MS });
const jobKey = (key) => page.evaluate((k) => localStorage.getItem(k), key);
const waitToast = (text) => page.locator('.toast', { hasText: text }).first().waitFor({ timeout: 10000 });

// Two pending variations without running the language model: the page's
// /lm call and its job are answered here; everything else reaches the server.
async function fakeVariations(requests) {
    const isLm = (url) => url.pathname === '/lm' || (url.pathname === '/job' && url.searchParams.get('id') === 'fakelm');
    await page.route(isLm, (route) => {
        const url = new URL(route.request().url());
        if (url.pathname === '/lm') return route.fulfill({ contentType: 'application/json', body: '{"id":"fakelm"}' });
        const body = url.searchParams.get('result') === '1' ? JSON.stringify(requests) : '{"status":"done"}';
        return route.fulfill({ contentType: 'application/json', body });
    });
    await page.click('#inspire');
    await page.locator('#variation-pos', { hasText: `1 / ${requests.length}` }).waitFor();
    await page.unroute(isLm);
}

test('title, version and model lists come from the page and /props', async () => {
    assert.equal(await page.title(), 'melvanekit - AI Music Generator');
    assert.match(await page.textContent('#version'), /^[0-9a-f]{7} \(\d{4}-\d{2}-\d{2}\)$/);
    await page.waitForSelector(`#f-synth_model option[value="${props.models.dit[0]}"]`, { state: 'attached' });
    for (const [key, list] of [['synth_model', 'dit'], ['lm_model', 'lm'], ['vae', 'vae']]) {
        const values = await page.$$eval(`#f-${key} option`, (os) => os.map((o) => o.value).filter((v) => v));
        assert.deepEqual(values, props.models[list], key);
    }
    // random-dit.gguf is no turbo model: the sft presets are the placeholders.
    assert.equal(await page.getAttribute('#f-inference_steps', 'placeholder'), String(props.presets.sft.inference_steps));
    assert.equal(await page.getAttribute('#f-lm_temperature', 'placeholder'), String(props.default.lm_temperature));
});

// A one-second, one-step synthesis; resolves once its job is kept for resuming.
async function startSynth(caption) {
    await page.fill('#f-caption', caption);
    await page.fill('#f-duration', '1');
    await page.fill('#f-inference_steps', '1');
    await page.fill('#f-seed', '');
    await page.click('#synthesize');
    await page.waitForFunction(() => localStorage.getItem('vane-job-synth') !== null);
}

test('Synthesize makes a song card and an IndexedDB row', async () => {
    await startSynth('Browser test: calm piano');
    await waitSongs(1);
    await page.waitForFunction(() => localStorage.getItem('vane-job-synth') === null);
    const songs = await storedSongs(page);
    assert.equal(songs.length, 1);
    assert.equal(songs[0].caption, 'Browser test: calm piano');
    assert.equal(songs[0].name, 'Untitled');
    assert.ok(songs[0].audio > 0 && songs[0].latents > 0 && songs[0].latents % 256 === 0, JSON.stringify(songs[0]));
    await page.waitForFunction(() => document.querySelector('article.song .time')?.textContent.endsWith('/ 00:01'));
});

test('seed empty with two variations sends independent seeds; a reload during the job still stores both tracks', async () => {
    await fakeVariations([{ caption: 'Variation one', duration: 1 }, { caption: 'Variation two', duration: 1 }]);
    await page.fill('#f-seed', '');
    const [req] = await Promise.all([
        page.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname === '/synth'),
        page.click('#synthesize'),
    ]);
    const sent = JSON.parse(req.postData());
    assert.equal(sent.length, 2);
    for (const r of sent) assert.ok(Number.isInteger(r.seed) && r.seed >= 0 && r.seed <= 4294967295, String(r.seed));
    assert.notEqual(sent[0].seed, sent[1].seed);
    assert.deepEqual(sent.map((r) => [r.caption, r.inference_steps, r.synth_batch_size, r.output_format]),
        [['Variation one', 1, 1, 'mp3'], ['Variation two', 1, 1, 'mp3']]);
    await page.waitForFunction(() => localStorage.getItem('vane-job-synth') !== null);
    const before = await songCount();
    await page.reload();
    await openSections();
    await waitSongs(before + 2);
    assert.equal(await jobKey('vane-job-synth'), null);
    const songs = await storedSongs(page);
    const fresh = songs.sort((x, y) => x.id - y.id).slice(-2);
    // The last track is stored first, so the first track has the newest id and is on top.
    assert.deepEqual(fresh.map((s) => [s.caption, s.seed]), [['Variation two', sent[1].seed], ['Variation one', sent[0].seed]]);
});

test('one synthesis with two pages open is stored once; the other page follows additions and deletions', async () => {
    const before = (await storedSongs(page)).length;
    const second = await context.newPage();
    second.on('pageerror', (e) => console.log('[page error, second]', e.message));
    const results = [0, 0];
    const isResult = (r) => { const u = new URL(r.url()); return u.pathname === '/job' && u.searchParams.get('result') === '1'; };
    const countFirst = (r) => { if (isResult(r)) results[0]++; };
    second.on('request', (r) => { if (isResult(r)) results[1]++; });
    page.on('request', countFirst);
    // The job reads as running until both pages collect it.
    const isPoll = (url) => url.pathname === '/job' && url.searchParams.get('result') !== '1';
    await context.route(isPoll, (route) => route.fulfill({ contentType: 'application/json', body: '{"status":"running"}' }));
    let held = true;
    try {
        await startSynth('Two pages: one song');
        await second.goto(server.url);
        await second.waitForFunction(() => document.body.classList.contains('busy-synth'));
        await context.unroute(isPoll);
        held = false;
        for (const p of [page, second]) {
            await p.waitForFunction(() => !document.body.classList.contains('busy-synth'), null, { timeout: JOB_WAIT_MS });
        }
        assert.deepEqual(results.map((n) => n > 0), [true, true], 'both pages collected the job');
        const songs = await storedSongs(page);
        assert.equal(songs.length, before + 1);
        assert.equal(songs.filter((s) => s.caption === 'Two pages: one song').length, 1);
        assert.equal(await jobKey('vane-job-synth'), null);
        const ids = (p) => p.$$eval('article.song', (cards) => cards.map((c) => c.dataset.id));
        assert.deepEqual(await ids(second), await ids(page));

        await second.setInputFiles('#file', { name: 'other page.wav', mimeType: 'audio/wav', buffer: wavFile() });
        await page.locator('article.song .song-name', { hasText: 'other page' }).waitFor({ timeout: 10000 });
        second.once('dialog', (d) => d.accept());
        await second.locator('article.song', { hasText: 'other page' }).locator('.menu button').click();
        await second.getByRole('menuitem', { name: 'Delete this track' }).click();
        await page.locator('article.song .song-name', { hasText: 'other page' }).waitFor({ state: 'detached', timeout: 10000 });
        assert.deepEqual(await ids(second), await ids(page));
    } finally {
        if (held) await context.unroute(isPoll);
        page.off('request', countFirst);
        await second.close();
    }
});

test('seed 5 sends 5 to both variations; a stored adapter the server lacks is shown disabled and never sent; an error reply shows its status and message', async () => {
    await page.evaluate(() => {
        const s = JSON.parse(localStorage.getItem('vane'));
        s.request.adapter = 'gone.safetensors';
        localStorage.setItem('vane', JSON.stringify(s));
    });
    await page.reload();
    await openSections();
    await page.waitForSelector('#f-adapter option[value="gone.safetensors"][disabled]', { state: 'attached' });
    assert.equal(await page.inputValue('#f-adapter'), 'gone.safetensors');
    await fakeVariations([{ caption: 'One' }, { caption: 'Two' }]);
    await page.fill('#f-seed', '5');
    let sent = null;
    const isSynth = (url) => url.pathname === '/synth';
    await page.route(isSynth, (route) => {
        sent = JSON.parse(route.request().postData());
        return route.fulfill({ status: 503, contentType: 'application/json', body: '{"error":"held by the test"}' });
    });
    await page.click('#synthesize');
    await waitToast('503 held by the test');
    await page.unroute(isSynth);
    assert.deepEqual(sent.map((r) => r.seed), [5, 5]);
    assert.ok(sent.every((r) => !('adapter' in r)));
    assert.equal(await jobKey('vane-job-synth'), null);
    assert.equal(await page.isEnabled('#synthesize'), true);
});

test('a .vae file of 255 bytes shows the size message and sends nothing', async () => {
    const posts = [];
    const listen = (r) => { if (new URL(r.url()).pathname === '/vae') posts.push(r.url()); };
    page.on('request', listen);
    await page.setInputFiles('#file', { name: 'short.vae', mimeType: 'application/octet-stream', buffer: Buffer.alloc(255) });
    await waitToast('Invalid .vae file: size must be a multiple of 256 bytes (64 channels x f32)');
    await page.waitForTimeout(500);
    page.off('request', listen);
    assert.deepEqual(posts, []);
    assert.equal(await jobKey('vane-job-lm'), null);
});

test('a log line holding markup shows as text', async () => {
    const markup = '<b id="injected">bold</b><img src=x onerror="window.__pwned=1">';
    const r = await fetch(server.url + 'synth', {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ caption: 'x', synth_model: markup }),
    });
    assert.equal(r.status, 200);
    await page.locator('#log-lines .log-line', { hasText: `DiT not found: ${markup}` }).waitFor({ timeout: 60000 });
    assert.equal(await page.locator('#log-lines b, #log-lines img, #injected').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test('the log card shows "[Client] Server unavailable" when the server stops and resumes when it returns', async () => {
    await server.stop();
    const lines = page.locator('#log-lines .log-line');
    await lines.filter({ hasText: '[Client] Server unavailable' }).first().waitFor({ timeout: 20000 });
    await server.start();
    await page.waitForFunction((port) => {
        const all = [...document.querySelectorAll('#log-lines .log-line')].map((n) => n.textContent);
        const lastClient = all.lastIndexOf('[Client] Server unavailable');
        return all.slice(lastClient + 1).some((l) => l.includes(`Listening on 127.0.0.1:${port}`));
    }, server.port, { timeout: 30000 });
    assert.ok(await lines.count() <= 50);
});

// A one-second stereo 16-bit WAV: a rising tone.
function wavFile() {
    const n = 48000;
    const buf = Buffer.alloc(44 + n * 4);
    buf.write('RIFF', 0); buf.writeUInt32LE(36 + n * 4, 4); buf.write('WAVEfmt ', 8); buf.writeUInt32LE(16, 16);
    buf.writeUInt16LE(1, 20); buf.writeUInt16LE(2, 22); buf.writeUInt32LE(48000, 24); buf.writeUInt32LE(192000, 28);
    buf.writeUInt16LE(4, 32); buf.writeUInt16LE(16, 34); buf.write('data', 36); buf.writeUInt32LE(n * 4, 40);
    for (let i = 0; i < n; i++) {
        const v = Math.round(Math.sin(i / 20) * 20000 * (i / n));
        buf.writeInt16LE(v, 44 + i * 4);
        buf.writeInt16LE(v, 46 + i * 4);
    }
    return buf;
}

test('a text file opened as audio is refused with a toast naming it, and nothing is stored', async () => {
    const before = (await storedSongs(page)).length;
    const text = Buffer.from('These are notes, not audio.\n'.repeat(100));
    for (const [name, mimeType] of [['notes.wav', 'audio/wav'], ['notes.mp3', 'audio/mpeg']]) {
        await page.setInputFiles('#file', { name, mimeType, buffer: text });
        await waitToast(`Cannot decode audio file: ${name}`);
    }
    assert.equal((await storedSongs(page)).length, before);
    assert.equal(await songCount(), before);
    assert.equal(await page.locator('.toast', { hasText: 'Opened:' }).count(), 0);
});

test('a song that cannot be played shows "Cannot play" and its button returns to play', async () => {
    // What the page stored for a text file before it decoded files on opening.
    await addStoredSong(page, { name: 'broken', format: 'wav', created: Date.now(), caption: '', request: {}, favorite: false },
        'These are notes, not audio.', 'audio/wav');
    await page.reload();
    await openSections();
    const play = page.locator('article.song', { hasText: 'broken' }).locator('button.play');
    await play.click();
    await waitToast('Cannot play');
    await page.waitForFunction((b) => b.textContent === '▶', await play.elementHandle(), { timeout: 2000 });
    await play.click();
    await waitToast('Cannot play');
    await page.waitForFunction((b) => b.textContent === '▶', await play.elementHandle(), { timeout: 2000 });
});

test('an opened WAV becomes a song; Compute VAE latents stores them; a drag on the source sets the repaint range', async () => {
    const before = await songCount();
    await page.setInputFiles('#file', { name: 'tone.wav', mimeType: 'audio/wav', buffer: wavFile() });
    await waitToast('Opened: tone');
    await waitSongs(before + 1);
    const card = page.locator('article.song').first();
    assert.equal(await card.locator('.song-name').textContent(), 'tone');
    assert.equal(await card.locator('.badge.vae').count(), 0);
    await card.locator('.menu button').click();
    await page.getByRole('menuitem', { name: 'Compute VAE latents' }).click();
    await page.locator('article.song').first().locator('.badge.vae').waitFor({ timeout: JOB_WAIT_MS });
    const tone = (await storedSongs(page)).find((s) => s.name === 'tone');
    assert.ok(tone.latents > 0 && tone.latents % 256 === 0, String(tone.latents));

    await page.locator('article.song').first().locator('label.switch', { hasText: 'Src audio' }).click();
    const box = await page.locator('article.song').first().locator('canvas.wave').boundingBox();
    await page.mouse.move(box.x + box.width * 0.25, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.5, box.y + box.height / 2, { steps: 5 });
    await page.mouse.move(box.x + box.width * 0.75, box.y + box.height / 2, { steps: 5 });
    await page.mouse.up();
    const start = Number(await page.inputValue('#f-repainting_start'));
    const end = Number(await page.inputValue('#f-repainting_end'));
    assert.ok(Math.abs(start - 0.25) < 0.02 && Math.abs(end - 0.75) < 0.02, `${start} ${end}`);
    assert.equal(Math.round(start * 100) / 100, start);
});

test('a YAML request opens into the form and saves back as JSON under the song name', async () => {
    await page.setInputFiles('#file', {
        name: 'night.yaml', mimeType: 'application/yaml',
        buffer: Buffer.from('title: " Night / Drive "\ncaption: synthwave at night\nbpm: 104\ntask_type: complete\ntrack: drums | bass\n'),
    });
    await page.waitForFunction(() => document.getElementById('f-caption').value === 'synthwave at night');
    assert.equal(await page.inputValue('#song-name'), 'Night / Drive');
    assert.deepEqual(await page.$$eval('.pill.on', (ps) => ps.map((p) => p.dataset.track)), ['drums', 'bass']);
    await page.click('#save');
    const [dl] = await Promise.all([page.waitForEvent('download'), page.click('dialog button:has-text("JSON")')]);
    assert.equal(dl.suggestedFilename(), 'Night  Drive.json');
    const saved = JSON.parse(fs.readFileSync(await dl.path(), 'utf8'));
    assert.equal(saved.caption, 'synthwave at night');
    assert.equal(saved.bpm, 104);
    assert.equal(saved.track, 'drums | bass');
    assert.equal(saved.title, undefined);
    await page.setInputFiles('#file', { name: 'broken.yaml', mimeType: 'application/yaml', buffer: Buffer.from('a: [1, 2') });
    await waitToast('Invalid YAML file');
});
