import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { createRequire } from 'node:module';
import { openRequestFile, requestToJsonText, requestToYamlText } from '../src/request-file.js';
import { buildRequest, requestToValues } from '../src/request.js';
import { computePeaks, sanitizeFileName, songFileName, ditVariant, formatTime } from '../src/util.js';

const modules = process.env.MELVANE_WEB_MODULES || path.resolve('build/deps/web/node_modules');
globalThis.jsyaml = createRequire(path.join(modules, 'none.js'))('js-yaml');

const REQ = {
    caption: 'Warm "lo-fi": beat # not a comment', lyrics: '[Verse]\nline: one\n  indented\n[Chorus]\nyes', bpm: 82,
    duration: 12.5, seed: 4294967295, use_cot_caption: false, keyscale: 'no', timesignature: '3/4', task_type: 'repaint',
    repainting_start: 1.25, repainting_end: 3.5, vocal_language: 'ja', lm_negative_prompt: '日本語 テキスト',
};

test('YAML and JSON round trip through save and open', () => {
    const form = requestToValues({ synth_model: 'keep.gguf', adapter_scale: 0.7 });
    for (const [name, text] of [['a.yaml', requestToYamlText(REQ)], ['a.json', requestToJsonText(REQ)]]) {
        const { name: n, values } = openRequestFile(name, text, form);
        assert.equal(n, 'a');
        assert.deepEqual(buildRequest(values, null), { ...REQ, synth_model: 'keep.gguf', adapter_scale: 0.7 }, name);
    }
    assert.match(requestToJsonText(REQ), /^\{\n {2}"caption"/);
});

test('opening: title becomes the name, unknown keys dropped, bad files named by type', () => {
    const r = openRequestFile('song.yml', 'title: "  My song "\ncaption: c\n__proto__: { polluted: 1 }\nlm_model: x\n', {});
    assert.equal(r.name, 'My song');
    assert.equal(r.values.caption, 'c');
    assert.equal(r.values.lm_model, 'x');
    assert.equal(r.values.use_cot_caption, true);
    assert.equal({}.polluted, undefined);
    assert.equal(openRequestFile('.json', '{}', {}).name, 'Imported');
    assert.throws(() => openRequestFile('x.yaml', 'a: [1, 2', {}), { message: 'Invalid YAML file' });
    assert.throws(() => openRequestFile('x.json', '[1]', {}), { message: 'Invalid JSON file' });
    assert.throws(() => openRequestFile('x.yml', '- a\n- b\n', {}), { message: 'Invalid YML file' });
});

test('waveform peaks: largest absolute sample per bin', () => {
    const s = new Float32Array(8192);
    for (let i = 0; i < s.length; i++) s[i] = (i % 2 ? -1 : 1) * (i / s.length);
    s[100] = -0.99;
    const p = computePeaks(s, 4096);
    assert.equal(p.length, 4096);
    assert.ok(Math.abs(p[50] - 0.99) < 1e-6);
    assert.ok(Math.abs(p[4095] - 8191 / 8192) < 1e-6);
    assert.deepEqual([...computePeaks(new Float32Array([0.5, -0.25]), 4)], [0.5, 0.5, 0.25, 0.25]);
    assert.deepEqual([...computePeaks(new Float32Array(0), 3)], [0, 0, 0]);
});

test('file names, variants and times', () => {
    assert.equal(sanitizeFileName('a/b\\c:d*e?"f<g>h|i\u0001', 'x'), 'abcdefghi');
    assert.equal(sanitizeFileName(' :: ', 'request'), 'request');
    const song = { name: 'Night', format: 'wav24', variant: 'turbo', request: { task_type: 'cover' } };
    assert.equal(songFileName(song, false), 'Night (turbo, cover).wav');
    assert.equal(songFileName({ ...song, format: 'mp3' }, true), 'Night (turbo, cover).vae');
    assert.equal(songFileName({ name: '/', format: 'mp3', request: {} }, false), 'song.mp3');
    assert.equal(ditVariant('melvane-v15-turbo-shift3-Q4_K_M.gguf'), 'turbo-shift3');
    assert.equal(ditVariant('melvane-v15-sft-BF16.gguf'), 'sft');
    assert.equal(ditVariant('other.gguf'), '');
    assert.equal(formatTime(75.456, true), '01:15:45');
    assert.equal(formatTime(75.456, false), '01:15');
});
