// Screenshots of the main view, light and dark, desktop and phone width:
// node screenshots.mjs --server <vane-server> --models <dir> --out <dir>
import fs from 'node:fs';
import path from 'node:path';
import { args, findChromium, freePort, Server, launch } from './harness.mjs';

const a = args();
const chromiumPath = findChromium();
if (!chromiumPath) {
    console.log('[web-screenshots] SKIP: chromium not found on PATH');
    process.exit(77);
}
fs.mkdirSync(a.out, { recursive: true });
const server = new Server(a.server, a.models, a.port ? Number(a.port) : await freePort(), path.join(a.out, 'server.log'));
if (!a.port) await server.start();
const context = await launch(chromiumPath);
try {
    const page = context.pages()[0] || await context.newPage();
    await page.goto(server.url);
    await page.waitForSelector('#f-synth_model option[value="random-dit.gguf"]', { state: 'attached' });
    if (a.synth) {
        await page.$$eval('details.section', (ds) => ds.forEach((d) => { d.open = true; }));
        await page.fill('#f-caption', 'Warm lo-fi beat with dusty piano');
        await page.fill('#f-duration', '1');
        await page.fill('#f-inference_steps', '1');
        await page.click('#synthesize');
        await page.waitForSelector('.song', { timeout: 600000 });
        await page.$$eval('details.section', (ds) => ds.forEach((d) => { d.open = ['content', 'metadata'].includes(d.dataset.section); }));
    }
    await page.click('#dice');
    for (const [w, h] of [[1280, 800], [390, 844]]) {
        await page.setViewportSize({ width: w, height: h });
        for (const dark of [false, true]) {
            if ((await page.isChecked('#dark')) !== dark) await page.click('label.switch:has(#dark)');
            await page.waitForTimeout(300);
            await page.screenshot({ path: path.join(a.out, `main-${w}x${h}-${dark ? 'dark' : 'light'}.png`), fullPage: !!a.full });
        }
    }
} finally {
    await context.close_();
    if (!a.port) await server.stop();
}
