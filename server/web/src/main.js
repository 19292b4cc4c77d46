// The page: form, actions, jobs, header and log card.
import { el, toast, switchInput, download, choose } from './dom.js';
import {
    FIELDS, TRACKS, TRACK_TASKS, buildRequest, requestToValues, mergeContent, placeholders,
    synthRequests, expectedTracks, sampleToValues, tracksToField, fieldToTracks, vaeFileError,
} from './request.js';
import { openRequestFile, requestToJsonText, requestToYamlText } from './request-file.js';
import { readSynthResult, readUnderstandResult } from './multipart.js';
import { JOB_LM, JOB_SYNTH, fetchProps, submit, waitJob, fetchResult, cancelJob, multipartBody, jsonFile } from './api.js';
import { loadSettings, saveSettings, getKey, setKey, dropKey } from './store.js';
import {
    initSongs, refreshSongs, renderSongs, storeSong, storeJobSongs, decodeAudio, songsView, songById, setSelection, setVolume,
} from './songs.js';
import { ditVariant, fileExtension, fileStem, randomSeed, sanitizeFileName } from './util.js';
import { SAMPLE_PROMPTS } from './samples.js';

const SECTIONS = [
    ['content', 'Content'], ['metadata', 'Metadata'], ['lm', 'Language model'],
    ['flow', 'Flow'], ['advanced', 'Advanced'], ['routing', 'Routing'],
];
const LABELS = {
    caption: 'Caption', lyrics: 'Lyrics', audio_codes: 'Audio codes', use_cot_caption: 'Lock',
    vocal_language: 'Language', bpm: 'BPM', duration: 'Duration (s)', keyscale: 'Key', timesignature: 'Time signature',
    lm_seed: 'LM seed', lm_batch_size: 'LM batch', lm_temperature: 'Temperature', lm_cfg_scale: 'CFG scale',
    lm_top_p: 'Top p', lm_top_k: 'Top k', lm_negative_prompt: 'Negative prompt', inference_steps: 'Steps',
    guidance_scale: 'Guidance', shift: 'Shift', audio_cover_strength: 'Cover strength',
    cover_noise_strength: 'Cover noise', repainting_start: 'Repaint start (s)', repainting_end: 'Repaint end (s)',
    seed: 'Seed', custom_timesteps: 'Custom time steps', dcw_mode: 'DCW mode', dcw_scaler: 'DCW scaler',
    dcw_high_scaler: 'DCW high scaler', solver: 'Solver', stork_substeps: 'STORK sub-steps',
    latent_shift: 'Latent shift', latent_rescale: 'Latent rescale', peak_clip: 'Peak clip (ppm)',
    mp3_bitrate: 'MP3 bit rate', synth_batch_size: 'Tracks', task_type: 'Task', track: 'Tracks',
    synth_model: 'DiT model', lm_model: 'LM model', adapter: 'Adapter', adapter_scale: 'Adapter scale', vae: 'VAE',
};
const MODEL_LISTS = { synth_model: 'dit', lm_model: 'lm', vae: 'vae' };

const app = {
    settings: loadSettings(),
    props: null,
    inputs: {},            // key -> input element
    tracks: new Set(),
    variations: [],
    current: 0,
    lmBusy: false,
    synthBusy: false,
    buttons: {},
};

// ---- form ----

function fieldInput(f) {
    const id = `f-${f.key}`;
    let input;
    if (f.kind === 'area') input = el('textarea', { id, rows: f.key === 'lyrics' ? 8 : f.key === 'caption' ? 3 : 2 });
    else if (f.kind === 'select') input = el('select', { id });
    else if (f.kind === 'int' || f.kind === 'num') input = el('input', { id, type: 'text', inputmode: f.kind === 'int' ? 'numeric' : 'decimal' });
    else input = el('input', { id, type: 'text' });
    input.dataset.key = f.key;
    input.addEventListener('input', formChanged);
    input.addEventListener('change', formChanged);
    app.inputs[f.key] = input;
    return el('div', { class: `field field-${f.kind}` },
        el('div', { class: 'field-head' }, el('label', { for: id }, LABELS[f.key] || f.key)), input);
}

function buildForm() {
    const form = document.getElementById('form');
    const lock = switchInput('Lock', () => formChanged(), 'Keep this caption (off: the language model may rewrite it)');
    lock.input.id = 'f-use_cot_caption';
    app.inputs.use_cot_caption = lock.input;
    const instr = switchInput('Instrumental', () => {
        app.inputs.lyrics.value = instr.input.checked ? '[Instrumental]' : '';
        app.inputs.vocal_language.value = instr.input.checked ? 'unknown' : '';
        formChanged();
    });
    app.instrumental = instr.input;
    app.pills = el('div', { class: 'pills', role: 'group', 'aria-label': 'Tracks' }, ...TRACKS.map((t) => el('button', {
        type: 'button', class: 'pill', 'data-track': t, onclick: () => togglePill(t),
    }, t.replace('_', ' '))));
    for (const [section, title] of SECTIONS) {
        const body = el('div', { class: 'grid' });
        for (const f of FIELDS.filter((x) => x.section === section)) {
            if (f.kind === 'flag') continue;
            if (f.kind === 'tracks') {
                body.append(el('div', { class: 'field wide' }, el('div', { class: 'field-head' }, el('span', {}, 'Instrument tracks')), app.pills));
                continue;
            }
            const node = fieldInput(f);
            if (f.kind === 'area') node.classList.add('wide');
            if (MODEL_LISTS[f.key]) node.classList.add('model');
            if (f.key === 'caption') node.firstChild.append(el('span', { class: 'grow' }), lock.node);
            if (f.key === 'lyrics') node.firstChild.append(el('span', { class: 'grow' }), instr.node);
            body.append(node);
        }
        const open = section === 'content' || section === 'metadata';
        form.append(el('details', { class: 'section', open, 'data-section': section }, el('summary', {}, title), body));
    }
    const batch = fieldInput(FIELDS.find((f) => f.key === 'synth_batch_size'));
    document.getElementById('synth-batch').replaceWith(batch);
    for (const f of FIELDS) if (f.kind === 'select' && !MODEL_LISTS[f.key] && f.key !== 'adapter') fillSelect(f.key, f.options);
}

function fillSelect(key, names, disabledValue) {
    const sel = app.inputs[key];
    const keep = sel.value || sel.dataset.pending || '';
    // An empty model choice means the server's first entry of that list.
    const ph = MODEL_LISTS[key] ? names[0] : app.placeholders?.[key];
    // Rebuilt only on a change: the refresh every 10 s must not close an open list.
    const sig = JSON.stringify([names, keep, ph, !!disabledValue]);
    if (sel.dataset.sig === sig && sel.value === keep) return;
    sel.dataset.sig = sig;
    const opts = [el('option', { value: '' }, ph ? `default (${ph})` : 'default')];
    for (const n of names) opts.push(el('option', { value: n }, n));
    if (keep && !names.includes(keep)) {
        opts.push(el('option', { value: keep, disabled: disabledValue }, `${keep} (not on server)`));
    }
    sel.replaceChildren(...opts);
    sel.value = keep;
    delete sel.dataset.pending;
}

function togglePill(track) {
    const task = app.inputs.task_type.value;
    if (!TRACK_TASKS.includes(task)) return;
    if (app.tracks.has(track)) app.tracks.delete(track);
    else {
        if (task !== 'complete') app.tracks.clear();
        app.tracks.add(track);
    }
    formChanged();
}

function readValues() {
    const values = {};
    for (const f of FIELDS) {
        if (f.kind === 'flag') values[f.key] = !app.inputs[f.key].checked;
        else if (f.kind === 'tracks') values[f.key] = tracksToField(app.tracks);
        else values[f.key] = app.inputs[f.key].value;
    }
    return values;
}

function writeValues(values) {
    for (const f of FIELDS) {
        const v = values[f.key];
        if (f.kind === 'flag') app.inputs[f.key].checked = v === false;
        else if (f.kind === 'tracks') app.tracks = fieldToTracks(v);
        else if (f.kind === 'select') {
            const sel = app.inputs[f.key];
            sel.value = v;
            if (sel.value !== v) {
                // Not among the choices (yet): shown as such until the lists arrive.
                sel.dataset.pending = v;
                refreshSelect(f.key);
            }
        } else app.inputs[f.key].value = v;
    }
    formChanged();
}

function refreshSelect(key) {
    const f = FIELDS.find((x) => x.key === key);
    if (key === 'adapter') fillSelect(key, app.props?.adapters || [], true);
    else if (MODEL_LISTS[key]) fillSelect(key, app.props?.models?.[MODEL_LISTS[key]] || []);
    else fillSelect(key, f.options);
}

// The request the page sends now (adapters the server lacks removed).
function formRequest() {
    return buildRequest(readValues(), app.props?.adapters || []);
}

function chosenDit() {
    return app.inputs.synth_model.value || app.props?.models?.dit?.[0] || '';
}

function updatePlaceholders() {
    app.placeholders = placeholders(app.props, chosenDit());
    for (const f of FIELDS) {
        const input = app.inputs[f.key];
        if (f.kind === 'select') {
            if (MODEL_LISTS[f.key]) continue;
            const first = input.options[0];
            if (first) first.textContent = app.placeholders[f.key] ? `default (${app.placeholders[f.key]})` : 'default';
        } else if (input && 'placeholder' in input) input.placeholder = app.placeholders[f.key] || '';
    }
}

function formChanged() {
    const values = readValues();
    const trackTask = TRACK_TASKS.includes(values.task_type);
    if (!trackTask && app.tracks.size) {
        app.tracks.clear();
        values.track = '';
    }
    for (const pill of app.pills.children) {
        pill.disabled = !trackTask;
        pill.classList.toggle('on', app.tracks.has(pill.dataset.track));
    }
    app.instrumental.checked = values.lyrics === '[Instrumental]';
    updatePlaceholders();
    app.settings.request = buildRequest(values, null);
    saveSettings(app.settings);
    const rs = Number(values.repainting_start);
    const re = values.repainting_end.trim() === '' ? -1 : Number(values.repainting_end);
    setSelection(currentRange(rs, re));
    renderVariations();
}

function currentRange(rs, re) {
    if (rs === undefined) {
        const v = readValues();
        rs = Number(v.repainting_start);
        re = v.repainting_end.trim() === '' ? -1 : Number(v.repainting_end);
    }
    const start = Number.isFinite(rs) && rs > 0 ? rs : 0;
    const end = Number.isFinite(re) ? re : -1;
    return start > 0 || end >= 0 ? { start, end } : null;
}

// ---- pending variations ----

function saveVariation() {
    if (app.variations.length) app.variations[app.current] = formRequest();
}

function setVariations(requests) {
    app.variations = requests;
    app.current = 0;
    if (requests.length) writeValues(mergeContent(readValues(), requests[0]));
    renderVariations();
}

function stepVariation(d) {
    if (!app.variations.length) return;
    saveVariation();
    app.current = (app.current + d + app.variations.length) % app.variations.length;
    writeValues(mergeContent(readValues(), app.variations[app.current]));
}

function renderVariations() {
    const box = document.getElementById('variations');
    box.hidden = app.variations.length === 0;
    document.getElementById('variation-pos').textContent = `${app.current + 1} / ${app.variations.length}`;
}

// ---- busy flags ----

function setBusy(kind, on) {
    if (kind === 'lm') app.lmBusy = on;
    else app.synthBusy = on;
    const any = app.lmBusy || app.synthBusy;
    for (const k of ['dice', 'inspire', 'format', 'compose', 'synth']) app.buttons[k].disabled = any;
    app.buttons.cancelLm.disabled = !app.lmBusy;
    app.buttons.cancelSynth.disabled = !app.synthBusy;
    document.body.classList.toggle('busy-lm', app.lmBusy);
    document.body.classList.toggle('busy-synth', app.synthBusy);
}

async function guarded(kind, fn) {
    if (app.lmBusy || app.synthBusy) return;
    setBusy(kind, true);
    try {
        await fn();
    } catch (e) {
        toast(e.message || String(e));
    } finally {
        setBusy(kind, false);
    }
}

// ---- jobs ----

// Waits for a job and answers what `use` makes of its result; the key is
// dropped however it ends, and only after `use`, so that a tab closed before
// the result is kept leaves the job to the next one.
async function collect(key, id, use = (result) => result) {
    try {
        await waitJob(id, () => dropKey(key));
        return await use(await fetchResult(id));
    } finally {
        dropKey(key);
    }
}

function parseRequestArray(bytes) {
    try {
        const v = JSON.parse(new TextDecoder().decode(bytes));
        return Array.isArray(v) ? v.filter((r) => r && typeof r === 'object' && !Array.isArray(r)) : null;
    } catch {
        return null;
    }
}

function lmAction(mode) {
    return guarded('lm', async () => {
        const req = formRequest();
        req.audio_codes = '';
        if (mode) req.lm_mode = mode;
        const id = await submit('lm', JSON.stringify(req));
        setKey(JOB_LM, id);
        const result = await collect(JOB_LM, id);
        const requests = parseRequestArray(result.bytes);
        if (requests && requests.length) setVariations(requests);
    });
}

function uploadOf(song, latentsName, latentsFile, audioName, audioFile) {
    return song.latents ? [latentsName, song.latents, latentsFile] : [audioName, song.audio, audioFile];
}

function synthesize() {
    return guarded('synth', async () => {
        saveVariation();
        const form = formRequest();
        const base = app.variations.length ? app.variations : [form];
        const requests = synthRequests(base, form, app.settings.format, randomSeed);
        const record = {
            name: app.settings.name || 'Untitled', format: app.settings.format,
            variant: ditVariant(chosenDit()), tracks: expectedTracks(requests),
        };
        const json = requests.length === 1 ? requests[0] : requests;
        const view = songsView();
        const src = view.srcId !== null ? songById(view.srcId) : null;
        const ref = view.refId !== null ? songById(view.refId) : null;
        let body;
        if (src || ref) {
            const entries = [['request', jsonFile(json), 'request.json']];
            if (src) entries.push(uploadOf(src, 'src_latents', 'src.latents', 'audio', 'src.audio'));
            if (ref) entries.push(uploadOf(ref, 'ref_latents', 'ref.latents', 'ref_audio', 'ref.audio'));
            body = multipartBody(entries);
        } else {
            body = JSON.stringify(json);
        }
        record.id = await submit('synth', body);
        setKey(JOB_SYNTH, JSON.stringify(record));
        await collectSynth(record);
        app.variations = [];
        renderVariations();
    });
}

function collectSynth(record) {
    return collect(JOB_SYNTH, record.id, (result) => storeSynthResult(record, result));
}

function storeSynthResult(record, result) {
    const { tracks, latents } = readSynthResult(result.type, result.bytes);
    const now = Date.now();
    const songs = tracks.map((t, i) => {
        const info = record.tracks?.[i] || {};
        return {
            name: record.name || 'Untitled', format: record.format, variant: record.variant || '',
            created: now + i, caption: info.caption ?? '', seed: info.seed, duration: info.duration,
            request: info.request || {}, audio: new Blob([t.body], { type: t.type }),
            latents: latents[i] && latents[i].length ? new Blob([latents[i]], { type: 'application/octet-stream' }) : undefined,
            favorite: false,
        };
    });
    // The last track first, so the first one ends on top of the list.
    return storeJobSongs(record.id, songs.reverse());
}

function understand(song) {
    return guarded('lm', async () => {
        const entries = [uploadOf(song, 'src_latents', 'src.latents', 'audio', 'input.audio')];
        const form = formRequest();
        if (form.lm_model || form.synth_model) {
            const names = {};
            if (form.lm_model) names.lm_model = form.lm_model;
            if (form.synth_model) names.synth_model = form.synth_model;
            entries.push(['request', jsonFile(names), 'request.json']);
        }
        const id = await submit('understand', multipartBody(entries));
        setKey(JOB_LM, id);
        const result = await collect(JOB_LM, id);
        const { requests, latents } = readUnderstandResult(result.type, result.bytes);
        if (song.id !== undefined) {
            if (latents && latents.length) song.latents = new Blob([latents], { type: 'application/octet-stream' });
            if (!song.caption && requests[0]) {
                song.request = requests[0];
                song.caption = requests[0].caption ?? '';
                song.seed = requests[0].seed;
                song.duration = requests[0].duration;
            }
            await storeSong(song);
            await refreshSongs();
        }
        if (requests.length) setVariations(requests);
    });
}

function computeLatents(song) {
    return guarded('lm', async () => {
        const id = await submit('vae', multipartBody([
            ['audio', song.audio, 'src.audio'], ['request', jsonFile(formRequest()), 'request.json']]));
        setKey(JOB_LM, id);
        const result = await collect(JOB_LM, id);
        song.latents = new Blob([result.bytes], { type: 'application/octet-stream' });
        await storeSong(song);
        await refreshSongs();
    });
}

function cancel() {
    let rec = null;
    try {
        rec = JSON.parse(getKey(JOB_SYNTH) || 'null');
    } catch { /* no record */ }
    if (rec && typeof rec.id === 'string') {
        dropKey(JOB_SYNTH);
        cancelJob(rec.id);
        return;
    }
    const id = getKey(JOB_LM);
    if (id) {
        dropKey(JOB_LM);
        cancelJob(id);
    }
}

// Jobs that were running when the page was left.
function resumeJobs() {
    const lmId = getKey(JOB_LM);
    if (lmId) {
        setBusy('lm', true);
        collect(JOB_LM, lmId).then((r) => {
            const requests = parseRequestArray(r.bytes);
            if (requests && requests.length) setVariations(requests);
        }).catch((e) => toast(e.message)).finally(() => setBusy('lm', false));
    }
    let rec = null;
    try {
        rec = JSON.parse(getKey(JOB_SYNTH) || 'null');
    } catch { /* unreadable: dropped below */ }
    if (rec && typeof rec.id === 'string') {
        setBusy('synth', true);
        collectSynth(rec).catch((e) => toast(e.message)).finally(() => setBusy('synth', false));
    } else if (getKey(JOB_SYNTH) !== null) {
        dropKey(JOB_SYNTH);
    }
}

// ---- files ----

async function openFile(file) {
    const ext = fileExtension(file.name);
    if (ext === 'json' || ext === 'yml' || ext === 'yaml') {
        const { name, values } = openRequestFile(file.name, await file.text(), readValues());
        app.variations = [];
        setName(name);
        writeValues(values);
        return;
    }
    if (ext === 'mp3' || ext === 'wav') {
        const name = fileStem(file.name) || 'Imported';
        const audio = new Blob([await file.arrayBuffer()], { type: ext === 'mp3' ? 'audio/mpeg' : 'audio/wav' });
        let decoded;
        try {
            decoded = await decodeAudio(audio);
        } catch {
            throw new Error(`Cannot decode audio file: ${file.name}`);
        }
        // The file has no request: its duration is the decoded one.
        await storeSong({
            name, format: ext, created: Date.now(), caption: '', duration: decoded.seconds, request: {},
            audio, peaks: decoded.peaks, favorite: false,
        });
        await refreshSongs();
        toast(`Opened: ${name}`);
        return;
    }
    if (ext === 'vae') {
        const error = vaeFileError(file.size);
        if (error) throw new Error(error);
        await guarded('lm', async () => {
            const req = formRequest();
            req.output_format = app.settings.format;
            const latents = new Blob([await file.arrayBuffer()], { type: 'application/octet-stream' });
            const id = await submit('vae', multipartBody([
                ['src_latents', latents, 'src.vae'], ['request', jsonFile(req), 'request.json']]));
            setKey(JOB_LM, id);
            const result = await collect(JOB_LM, id);
            if (!result.bytes.length || !result.type.startsWith('audio/')) throw new Error('Decode returned no audio');
            const name = fileStem(file.name) || 'Imported';
            await storeSong({
                name, format: app.settings.format, created: Date.now(), caption: '', request: req,
                audio: new Blob([result.bytes], { type: result.type }), latents, favorite: false,
            });
            await refreshSongs();
            toast(`Opened: ${name}`);
        });
        return;
    }
    throw new Error(`Unsupported file type: ${ext}`);
}

async function save() {
    const kind = await choose('Save the request as', [['JSON', 'json'], ['YAML', 'yaml']]);
    if (!kind) return;
    const req = formRequest();
    const text = kind === 'json' ? requestToJsonText(req) : requestToYamlText(req);
    const type = kind === 'json' ? 'application/json' : 'application/yaml';
    download(new Blob([text], { type }), sanitizeFileName(app.settings.name, 'request') + '.' + kind);
}

function reset() {
    setName('');
    app.variations = [];
    app.tracks.clear();
    writeValues(requestToValues({ caption: '' }));
}

function dice() {
    if (app.lmBusy || app.synthBusy) return;
    const sample = SAMPLE_PROMPTS[Math.floor(Math.random() * SAMPLE_PROMPTS.length)];
    writeValues(sampleToValues(readValues(), sample));
}

function setName(name) {
    app.settings.name = name;
    document.getElementById('song-name').value = name;
    saveSettings(app.settings);
}

// ---- props, header, log ----

async function refreshProps() {
    try {
        app.props = await fetchProps();
    } catch {
        app.props = null;
    }
    for (const key of [...Object.keys(MODEL_LISTS), 'adapter']) refreshSelect(key);
    const maxBatch = app.props?.cli?.max_batch || 9;
    app.inputs.lm_batch_size.dataset.max = String(maxBatch);
    app.inputs.lm_batch_size.title = `1 to ${maxBatch}`;
    updatePlaceholders();
}

function clampInput(input, lo, hi) {
    input.addEventListener('change', () => {
        const s = input.value.trim();
        if (s === '') return;
        const n = Math.trunc(Number(s));
        const top = hi ?? Number(input.dataset.max || 9);
        input.value = Number.isFinite(n) ? String(Math.min(top, Math.max(lo, n))) : '';
        formChanged();
    });
}

function openLogs() {
    const lines = document.getElementById('log-lines');
    const add = (text) => {
        lines.append(el('div', { class: 'log-line' }, text));
        while (lines.childElementCount > 50) lines.firstElementChild.remove();
        lines.scrollTop = lines.scrollHeight;
    };
    const connect = () => {
        const source = new EventSource('logs');
        source.onmessage = (ev) => add(ev.data);
        source.onerror = () => {
            source.close();
            add('[Client] Server unavailable');
            setTimeout(connect, 2000);
        };
    };
    connect();
}

function buildHeader() {
    document.getElementById('version').textContent = PAGE_VERSION;
    const dark = switchInput('Dark', () => {
        app.settings.dark = dark.input.checked;
        document.documentElement.dataset.theme = app.settings.dark ? 'dark' : 'light';
        saveSettings(app.settings);
        renderSongs();
    });
    dark.input.id = 'dark';
    dark.input.checked = app.settings.dark;
    document.documentElement.dataset.theme = app.settings.dark ? 'dark' : 'light';
    const vol = el('input', {
        id: 'volume', type: 'range', min: 0, max: 1, step: 0.01, 'aria-label': 'Volume',
        oninput: () => { app.settings.volume = Number(vol.value); setVolume(app.settings.volume); saveSettings(app.settings); },
    });
    vol.value = String(app.settings.volume);
    setVolume(app.settings.volume);
    document.getElementById('header-tools').append(dark.node, el('label', { class: 'volume' }, el('span', {}, 'Volume'), vol));
}

function button(id, fn) {
    const b = document.getElementById(id);
    b.addEventListener('click', () => Promise.resolve(fn()).catch((e) => toast(e.message || String(e))));
    return b;
}

function boot() {
    buildHeader();
    buildForm();
    app.buttons = {
        dice: button('dice', dice), inspire: button('inspire', () => lmAction('inspire')),
        format: button('format-btn', () => lmAction('format')), compose: button('compose', () => lmAction('')),
        synth: button('synthesize', synthesize), cancelLm: button('cancel-lm', cancel), cancelSynth: button('cancel-synth', cancel),
    };
    button('open', () => document.getElementById('file').click());
    button('save', save);
    button('reset', reset);
    button('prev', () => stepVariation(-1));
    button('next', () => stepVariation(1));
    const file = document.getElementById('file');
    file.addEventListener('change', () => {
        const f = file.files[0];
        file.value = '';
        if (f) openFile(f).catch((e) => toast(e.message || String(e)));
    });
    const name = document.getElementById('song-name');
    name.value = app.settings.name;
    name.addEventListener('input', () => { app.settings.name = name.value; saveSettings(app.settings); });
    const format = document.getElementById('output-format');
    format.value = app.settings.format;
    format.addEventListener('change', () => { app.settings.format = format.value; saveSettings(app.settings); });
    clampInput(app.inputs.lm_batch_size, 1);
    clampInput(app.inputs.synth_batch_size, 1, 9);
    const logs = document.getElementById('logs');
    logs.open = app.settings.logsOpen;
    logs.addEventListener('toggle', () => { app.settings.logsOpen = logs.open; saveSettings(app.settings); });

    initSongs({
        editPrompt: (song) => { app.variations = []; writeValues(requestToValues(song.request || { caption: song.caption })); },
        computeLatents, understand,
        setRange: (start, end) => {
            app.inputs.repainting_start.value = String(start);
            app.inputs.repainting_end.value = String(end);
            formChanged();
        },
        currentRange: () => currentRange(),
        sourceChanged: () => formChanged(),
    });
    writeValues(requestToValues(app.settings.request));
    setBusy('lm', false);
    refreshProps();
    setInterval(refreshProps, 10000);
    refreshSongs();
    resumeJobs();
    openLogs();
}

boot();
