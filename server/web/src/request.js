// The request form's model: every request key with its section and kind,
// and the pure rules that turn form values into requests and back.

// kind: 'text', 'area' (multi-line text), 'int', 'num', 'flag', 'select', 'tracks'
export const FIELDS = [
    { key: 'caption', section: 'content', kind: 'area' },
    { key: 'lyrics', section: 'content', kind: 'area' },
    { key: 'audio_codes', section: 'content', kind: 'area' },
    { key: 'use_cot_caption', section: 'content', kind: 'flag' },
    { key: 'vocal_language', section: 'metadata', kind: 'text' },
    { key: 'bpm', section: 'metadata', kind: 'int' },
    { key: 'duration', section: 'metadata', kind: 'num' },
    { key: 'keyscale', section: 'metadata', kind: 'text' },
    { key: 'timesignature', section: 'metadata', kind: 'text' },
    { key: 'lm_seed', section: 'metadata', kind: 'int' },
    { key: 'lm_batch_size', section: 'lm', kind: 'int' },
    { key: 'lm_temperature', section: 'lm', kind: 'num' },
    { key: 'lm_cfg_scale', section: 'lm', kind: 'num' },
    { key: 'lm_top_p', section: 'lm', kind: 'num' },
    { key: 'lm_top_k', section: 'lm', kind: 'int' },
    { key: 'lm_negative_prompt', section: 'lm', kind: 'text' },
    { key: 'inference_steps', section: 'flow', kind: 'int' },
    { key: 'guidance_scale', section: 'flow', kind: 'num' },
    { key: 'shift', section: 'flow', kind: 'num' },
    { key: 'audio_cover_strength', section: 'flow', kind: 'num' },
    { key: 'cover_noise_strength', section: 'flow', kind: 'num' },
    { key: 'repainting_start', section: 'flow', kind: 'num' },
    { key: 'repainting_end', section: 'flow', kind: 'num' },
    { key: 'seed', section: 'flow', kind: 'int' },
    { key: 'custom_timesteps', section: 'advanced', kind: 'text' },
    { key: 'dcw_mode', section: 'advanced', kind: 'select', options: ['low', 'high', 'double', 'pix'] },
    { key: 'dcw_scaler', section: 'advanced', kind: 'num' },
    { key: 'dcw_high_scaler', section: 'advanced', kind: 'num' },
    { key: 'solver', section: 'advanced', kind: 'select', options: ['euler', 'sde', 'dpm3m', 'stork4'] },
    { key: 'stork_substeps', section: 'advanced', kind: 'int' },
    { key: 'latent_shift', section: 'advanced', kind: 'num' },
    { key: 'latent_rescale', section: 'advanced', kind: 'num' },
    { key: 'peak_clip', section: 'advanced', kind: 'int' },
    { key: 'mp3_bitrate', section: 'advanced', kind: 'int' },
    { key: 'synth_batch_size', section: 'toolbar', kind: 'int' },
    { key: 'task_type', section: 'routing', kind: 'select',
        options: ['text2music', 'cover', 'repaint', 'lego', 'extract', 'complete'] },
    { key: 'track', section: 'routing', kind: 'tracks' },
    { key: 'synth_model', section: 'routing', kind: 'select', options: [] },
    { key: 'lm_model', section: 'routing', kind: 'select', options: [] },
    { key: 'adapter', section: 'routing', kind: 'select', options: [] },
    { key: 'adapter_scale', section: 'routing', kind: 'num' },
    { key: 'vae', section: 'routing', kind: 'select', options: [] },
];

export const TRACKS = ['vocals', 'backing_vocals', 'drums', 'bass', 'guitar', 'keyboard',
    'percussion', 'strings', 'synth', 'fx', 'brass', 'woodwinds'];
export const TRACK_TASKS = ['lego', 'extract', 'complete'];
export const PRESET_KEYS = ['inference_steps', 'guidance_scale', 'shift'];
export const MAX_VAE_FRAMES = 15000;

const byKey = new Map(FIELDS.map((f) => [f.key, f]));

export function fieldsOf(...sections) {
    return FIELDS.filter((f) => sections.includes(f.section)).map((f) => f.key);
}

// Form values (text per key, bool for the flag) to a request: empty fields
// are left out so the server's defaults apply; the caption is always there.
export function buildRequest(values, adapters) {
    const req = { caption: String(values.caption ?? '') };
    for (const f of FIELDS) {
        if (f.key === 'caption') continue;
        const v = values[f.key];
        if (f.kind === 'flag') {
            if (typeof v === 'boolean') req[f.key] = v;
            continue;
        }
        const s = String(v ?? '');
        if (f.kind === 'int' || f.kind === 'num') {
            if (s.trim() === '') continue;
            const n = Number(s.trim());
            if (Number.isFinite(n)) req[f.key] = f.kind === 'int' ? Math.trunc(n) : n;
        } else if (s !== '') {
            req[f.key] = s;
        }
    }
    // Without a list (null) the adapter is kept, as in stored settings.
    if (adapters && req.adapter !== undefined && !adapters.includes(req.adapter)) delete req.adapter;
    return req;
}

// A request to form values: every key of the form, empty when absent.
export function requestToValues(req) {
    const values = {};
    for (const f of FIELDS) {
        const v = req?.[f.key];
        if (f.kind === 'flag') values[f.key] = typeof v === 'boolean' ? v : true;
        else values[f.key] = v === undefined || v === null || typeof v === 'object' ? '' : String(v);
    }
    return values;
}

// Loads `req` over `current`: content and metadata come from `req`, every
// other section keeps the form's own values.
export function mergeContent(current, req) {
    const next = { ...current };
    const incoming = requestToValues(req);
    for (const key of fieldsOf('content', 'metadata')) next[key] = incoming[key];
    return next;
}

// Placeholders of empty inputs: the server's defaults, and for steps,
// guidance and shift the preset of the chosen DiT.
export function placeholders(props, ditName) {
    const out = {};
    const def = props?.default || {};
    for (const f of FIELDS) {
        const v = def[f.key];
        out[f.key] = v === undefined || v === null || typeof v === 'object' ? '' : String(v);
    }
    const presets = props?.presets;
    if (presets) {
        const p = String(ditName || '').includes('turbo') ? presets.turbo : presets.sft;
        for (const key of PRESET_KEYS) if (p && p[key] !== undefined) out[key] = String(p[key]);
    }
    return out;
}

// The requests of one Synthesize: the form's flow, advanced, toolbar and
// routing fields (without seed and synth_batch_size) replace those of every
// request; each gets its seed, the tracks per request and the format.
export function synthRequests(requests, form, format, rng) {
    const tracks = Math.max(1, Math.trunc(form.synth_batch_size ?? 1) || 1);
    const fixed = Number.isInteger(form.seed) && form.seed >= 0;
    const override = fieldsOf('flow', 'advanced', 'toolbar', 'routing')
        .filter((k) => k !== 'seed' && k !== 'synth_batch_size');
    return requests.map((r) => {
        const out = { ...r };
        for (const key of override) {
            if (form[key] !== undefined) out[key] = form[key];
            else delete out[key];
        }
        out.seed = fixed ? form.seed : rng();
        out.synth_batch_size = tracks;
        out.output_format = format;
        return out;
    });
}

// One entry per expected track: request k of a request plays seed + k.
export function expectedTracks(requests) {
    const tracks = [];
    for (const r of requests) {
        for (let k = 0; k < r.synth_batch_size; k++) {
            tracks.push({ caption: r.caption, seed: r.seed + k, duration: r.duration, task: r.task_type, request: { ...r, seed: r.seed + k } });
        }
    }
    return tracks;
}

// A sample prompt (short or full kind) as form values over `current`.
export function sampleToValues(current, sample) {
    const next = { ...current };
    for (const key of fieldsOf('content', 'metadata')) if (key !== 'use_cot_caption') next[key] = '';
    next.caption = sample.caption ?? sample.description ?? '';
    next.lyrics = sample.instrumental === true ? '[Instrumental]' : (sample.lyrics ?? '');
    const lang = sample.vocal_language ?? sample.language;
    if (lang && lang !== 'unknown') next.vocal_language = lang;
    for (const key of ['bpm', 'duration', 'keyscale', 'timesignature']) {
        if (sample[key] !== undefined && sample[key] !== null) next[key] = String(sample[key]);
    }
    return next;
}

// The track field from the selected pills, in pill order.
export function tracksToField(selected) {
    return TRACKS.filter((t) => selected.has(t)).join(' | ');
}

export function fieldToTracks(text) {
    const names = String(text || '').split('|').map((s) => s.trim());
    return new Set(TRACKS.filter((t) => names.includes(t)));
}

export function fieldKind(key) {
    return byKey.get(key)?.kind;
}

// The size rules of a .vae file; an error message or ''.
export function vaeFileError(bytes) {
    if (bytes <= 0 || bytes % 256 !== 0) return 'Invalid .vae file: size must be a multiple of 256 bytes (64 channels x f32)';
    if (bytes / 256 > MAX_VAE_FRAMES) return 'Invalid .vae file: too long (max 15000 frames = 10 min)';
    return '';
}
