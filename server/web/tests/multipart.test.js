import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseMultipart, readSynthResult, readUnderstandResult } from '../src/multipart.js';

const B = 'vane-batch-boundary';
const CT = `multipart/mixed; boundary=${B}`;
const enc = new TextEncoder();

function concat(...chunks) {
    const bytes = chunks.map((c) => (typeof c === 'string' ? enc.encode(c) : c));
    const out = new Uint8Array(bytes.reduce((n, b) => n + b.length, 0));
    let at = 0;
    for (const b of bytes) { out.set(b, at); at += b.length; }
    return out;
}

// The body the server writes for synthesis: audio part, latent part, per track.
function synthBody(tracks) {
    const chunks = [];
    for (const t of tracks) {
        chunks.push(`--${B}\r\nContent-Type: ${t.type}\r\n\r\n`, t.audio, '\r\n');
        chunks.push(`--${B}\r\nContent-Type: application/octet-stream\r\nContent-Disposition: form-data; name="latent"\r\n\r\n`, t.latents, '\r\n');
    }
    chunks.push(`--${B}--\r\n`);
    return concat(...chunks);
}

// Every byte value, CR LF pairs, blank lines and dashes: what text decoding would break.
function binary(n, salt) {
    const b = new Uint8Array(n);
    for (let i = 0; i < n; i++) b[i] = (i * 131 + salt) & 0xff;
    b.set(enc.encode('\r\n\r\n--'), 5);
    b[n - 1] = 0x0d;
    return b;
}

test('synthesis body: tracks and latents come back byte for byte, in order', () => {
    const tracks = [
        { type: 'audio/mpeg', audio: binary(3000, 1), latents: binary(512, 2) },
        { type: 'audio/wav', audio: binary(1777, 3), latents: binary(256, 4) },
    ];
    const r = readSynthResult(CT, synthBody(tracks));
    assert.equal(r.tracks.length, 2);
    assert.equal(r.latents.length, 2);
    for (let i = 0; i < 2; i++) {
        assert.equal(r.tracks[i].type, tracks[i].type);
        assert.deepEqual([...r.tracks[i].body], [...tracks[i].audio]);
        assert.deepEqual([...r.latents[i]], [...tracks[i].latents]);
    }
});

test('boundary forms, header case and parts without a type', () => {
    const body = concat(`--x y\r\ncontent-type: AUDIO/WAV\r\n\r\n`, 'ab', '\r\n', `--x y\r\n\r\n`, 'cd', '\r\n', '--x y--\r\n');
    const parts = parseMultipart(body, 'multipart/mixed; charset=utf-8; boundary="x y"');
    assert.deepEqual(parts.map((p) => [p.type, new TextDecoder().decode(p.body)]),
        [['AUDIO/WAV', 'ab'], ['application/octet-stream', 'cd']]);
    assert.throws(() => parseMultipart(body, 'multipart/mixed'), { message: 'Missing boundary in multipart response' });
});

test('a body of the closing line only holds no track; a plain reply is one track', () => {
    assert.deepEqual(readSynthResult(CT, enc.encode(`--${B}--\r\n`)), { tracks: [], latents: [] });
    const wav = binary(100, 9);
    const r = readSynthResult('audio/wav', wav);
    assert.equal(r.tracks.length, 1);
    assert.equal(r.tracks[0].body, wav);
    assert.deepEqual(r.latents, []);
});

test('understanding body: requests of the JSON part and the latents', () => {
    const json = JSON.stringify([{ caption: 'Ünïcode caption', bpm: 120 }]);
    const lat = binary(768, 5);
    const both = concat(`--${B}\r\nContent-Type: application/json\r\n\r\n`, json, '\r\n',
        `--${B}\r\nContent-Type: application/octet-stream\r\nContent-Disposition: form-data; name="latent"\r\n\r\n`, lat, '\r\n', `--${B}--\r\n`);
    const r = readUnderstandResult(CT, both);
    assert.deepEqual(r.requests, [{ caption: 'Ünïcode caption', bpm: 120 }]);
    assert.deepEqual([...r.latents], [...lat]);
    const only = concat(`--${B}\r\nContent-Type: application/json\r\n\r\n`, json, '\r\n', `--${B}--\r\n`);
    assert.equal(readUnderstandResult(CT, only).latents, null);
});
