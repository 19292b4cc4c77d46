import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
    buildRequest, requestToValues, mergeContent, placeholders, synthRequests, expectedTracks,
    sampleToValues, tracksToField, fieldToTracks, vaeFileError, FIELDS,
} from '../src/request.js';
import { parseSettings } from '../src/store.js';
import { SAMPLE_PROMPTS } from '../src/samples.js';

test('form values to a request: empty fields left out, numbers parsed, caption always', () => {
    const values = requestToValues({});
    Object.assign(values, {
        caption: '', bpm: ' 120 ', duration: '30.5', seed: 'abc', lyrics: '', keyscale: 'C major',
        use_cot_caption: false, adapter: 'gone', adapter_scale: '0.5', lm_top_k: '7.9',
    });
    assert.deepEqual(buildRequest(values, ['other']),
        { caption: '', keyscale: 'C major', bpm: 120, use_cot_caption: false, lm_top_k: 7, adapter_scale: 0.5, duration: 30.5 });
    assert.equal(buildRequest(values, null).adapter, 'gone');
    assert.equal(buildRequest(values, ['gone']).adapter, 'gone');
});

test('every request key has exactly one input', () => {
    // All keys of a request but lm_mode and output_format, which the actions set.
    const keys = ('caption seed lyrics audio_codes bpm duration keyscale timesignature vocal_language lm_batch_size ' +
        'lm_temperature lm_cfg_scale lm_top_p lm_top_k lm_negative_prompt lm_seed use_cot_caption inference_steps ' +
        'guidance_scale shift dcw_scaler dcw_high_scaler dcw_mode solver stork_substeps synth_batch_size ' +
        'audio_cover_strength cover_noise_strength repainting_start repainting_end latent_shift latent_rescale ' +
        'custom_timesteps task_type track peak_clip mp3_bitrate synth_model lm_model adapter adapter_scale vae').split(' ');
    assert.deepEqual(FIELDS.map((f) => f.key).sort(), keys.sort());
});

test('Synthesize: seed empty gives each request its own seed; seed 5 gives both 5', () => {
    const variations = [{ caption: 'a', inference_steps: 50, solver: 'sde' }, { caption: 'b' }];
    let next = 1000;
    const rng = () => next++;
    const free = synthRequests(variations, { caption: 'x', inference_steps: 8, synth_batch_size: 2 }, 'wav16', rng);
    assert.deepEqual(free.map((r) => r.seed), [1000, 1001]);
    assert.deepEqual(free[0], { caption: 'a', inference_steps: 8, seed: 1000, synth_batch_size: 2, output_format: 'wav16' });
    const fixed = synthRequests(variations, { caption: 'x', seed: 5 }, 'mp3', rng);
    assert.deepEqual(fixed.map((r) => [r.seed, r.synth_batch_size]), [[5, 1], [5, 1]]);
    assert.deepEqual(expectedTracks(free).map((t) => [t.caption, t.seed, t.request.seed]),
        [['a', 1000, 1000], ['a', 1001, 1001], ['b', 1001, 1001], ['b', 1002, 1002]]);
});

test('loading a variation keeps every section but content and metadata', () => {
    const form = requestToValues({ caption: 'old', bpm: 90, inference_steps: 12, synth_model: 'm.gguf' });
    const next = mergeContent(form, { caption: 'new', lyrics: 'la', inference_steps: 50 });
    assert.equal(next.caption, 'new');
    assert.equal(next.lyrics, 'la');
    assert.equal(next.bpm, '');
    assert.equal(next.inference_steps, '12');
    assert.equal(next.synth_model, 'm.gguf');
});

test('placeholders: server defaults, turbo or sft presets by the DiT name', () => {
    const props = {
        default: { caption: '', inference_steps: 0, lm_temperature: 0.85, solver: 'euler' },
        presets: { turbo: { inference_steps: 8, guidance_scale: 1, shift: 3 }, sft: { inference_steps: 50, guidance_scale: 1, shift: 1 } },
    };
    const turbo = placeholders(props, 'melvane-v15-turbo-Q8_0.gguf');
    assert.deepEqual([turbo.inference_steps, turbo.shift, turbo.lm_temperature, turbo.solver], ['8', '3', '0.85', 'euler']);
    assert.equal(placeholders(props, 'melvane-v15-base-BF16.gguf').inference_steps, '50');
    assert.equal(placeholders(null, '').inference_steps, '');
});

test('sample prompts: 200 of each kind, turned into form fields', () => {
    assert.equal(SAMPLE_PROMPTS.length, 400);
    assert.equal(SAMPLE_PROMPTS.filter((s) => 'description' in s).length, 200);
    assert.equal(SAMPLE_PROMPTS.filter((s) => 'lyrics' in s && 'keyscale' in s && 'timesignature' in s).length, 200);
    const base = requestToValues({ caption: 'x', bpm: 70, inference_steps: 9 });
    const short = sampleToValues(base, { description: 'calm piano', instrumental: true, vocal_language: 'unknown' });
    assert.deepEqual([short.caption, short.lyrics, short.vocal_language, short.bpm, short.inference_steps],
        ['calm piano', '[Instrumental]', '', '', '9']);
    const full = sampleToValues(base, { caption: 'c', lyrics: 'l', bpm: 120, duration: 30, keyscale: 'A minor', language: 'es', timesignature: '3/4' });
    assert.deepEqual([full.caption, full.lyrics, full.vocal_language, full.bpm, full.duration, full.keyscale, full.timesignature],
        ['c', 'l', 'es', '120', '30', 'A minor', '3/4']);
});

test('tracks in pill order; .vae size rules', () => {
    assert.equal(tracksToField(new Set(['bass', 'vocals', 'fx'])), 'vocals | bass | fx');
    assert.deepEqual([...fieldToTracks('drums|  guitar | nope')], ['drums', 'guitar']);
    const cases = [[255, /multiple of 256/], [0, /multiple of 256/], [256, null], [256 * 15000, null], [256 * 15001, /too long/]];
    for (const [size, want] of cases) {
        const msg = vaeFileError(size);
        if (want) assert.match(msg, want, `size ${size}`);
        else assert.equal(msg, '', `size ${size}`);
    }
});

test('settings: defaults, unreadable text, missing dark, unknown format', () => {
    assert.deepEqual(parseSettings(null), parseSettings('{not json'));
    const none = parseSettings(null);
    assert.deepEqual([none.dark, none.volume, none.format, none.logsOpen, none.request],
        [false, 0.5, 'mp3', true, { caption: '', use_cot_caption: true }]);
    const stored = parseSettings(JSON.stringify({ format: 'flac', volume: 0.2, name: 'n' }));
    assert.deepEqual([stored.dark, stored.format, stored.volume, stored.name], [true, 'mp3', 0.2, 'n']);
});
