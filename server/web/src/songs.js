// Song cards: waveform, synchronised playback, range selection, menu.
import { el, switchInput, download, toast } from './dom.js';
import { computePeaks, formatTime, songDisplayName, songFileName } from './util.js';
import { listSongs, putSong, putJobSongs, putPeaks, deleteSongs, onSongsChanged } from './store.js';

const PEAK_BINS = 4096;
const WAVE_H = 64;

const view = {
    songs: [],
    cards: new Map(),      // id -> card
    players: new Map(),    // id -> HTMLAudioElement
    srcId: null,
    refId: null,
    selection: null,       // { start, end } seconds on the source song
    volume: 0.5,
    actions: null,         // callbacks of the page
};

export function songsView() {
    return view;
}

export function initSongs(actions) {
    view.actions = actions;
    onSongsChanged(refreshSongs);
    requestAnimationFrame(tick);
}

export async function refreshSongs() {
    try {
        view.songs = await listSongs();
    } catch {
        view.songs = [];
    }
    // Songs deleted in another tab stop playing here too.
    for (const id of [...view.players.keys()]) if (!view.songs.some((s) => s.id === id)) dropPlayer(id);
    renderSongs();
}

export async function storeSong(song) {
    if (song.id === undefined) delete song.id;
    song.id = await putSong(song);
    return song;
}

// The tracks of one job, stored once whichever tabs collect it.
export async function storeJobSongs(jobId, songs) {
    await putJobSongs(jobId, songs);
    await refreshSongs();
}

function player(song) {
    let a = view.players.get(song.id);
    if (!a) {
        a = new Audio(URL.createObjectURL(song.audio));
        a.preload = 'metadata';
        a.addEventListener('ended', () => updateVolumes());
        // A failed element stays unpaused: pausing it resets the button and the shared volume.
        a.addEventListener('error', () => {
            a.pause();
            updateVolumes();
        });
        a.addEventListener('loadedmetadata', () => drawCard(view.cards.get(song.id)));
        view.players.set(song.id, a);
    }
    return a;
}

function dropPlayer(id) {
    const a = view.players.get(id);
    if (a) {
        a.pause();
        URL.revokeObjectURL(a.src);
        view.players.delete(id);
    }
}

function playing() {
    return [...view.players.values()].filter((a) => !a.paused);
}

export function setVolume(v) {
    view.volume = v;
    updateVolumes();
}

// Songs playing together share the volume.
function updateVolumes() {
    const on = playing();
    for (const a of on) a.volume = Math.min(1, view.volume / Math.sqrt(on.length));
    for (const card of view.cards.values()) card.play.textContent = card.audio && !card.audio.paused ? '■' : '▶';
}

async function togglePlay(card) {
    const a = player(card.song);
    card.audio = a;
    if (!a.paused) {
        a.pause();
        updateVolumes();
        return;
    }
    // Variations of one length play in step for comparison.
    const other = playing().find((p) => p !== a && Number.isFinite(p.duration) && Number.isFinite(a.duration) &&
        Math.abs(p.duration - a.duration) <= 0.1);
    if (other) a.currentTime = other.currentTime;
    try {
        await a.play();
    } catch (e) {
        a.pause();
        toast(`Cannot play: ${e.message}`);
    }
    updateVolumes();
}

// Decodes audio as the browser plays it: { peaks, seconds }. Throws on a file it
// cannot decode, and on one without samples.
export async function decodeAudio(blob) {
    const ctx = new OfflineAudioContext(1, 1, 48000);
    const buf = await ctx.decodeAudioData(await blob.arrayBuffer());
    if (!buf.length) throw new Error('no samples');
    return { peaks: computePeaks(buf.getChannelData(0), PEAK_BINS), seconds: buf.duration };
}

async function ensurePeaks(song) {
    if (song.peaks && song.peaks.length === PEAK_BINS) return;
    try {
        const { peaks, seconds } = await decodeAudio(song.audio);
        song.peaks = peaks;
        song.audioSeconds = seconds;
        if (song.id !== undefined) await putPeaks(song.id, peaks);
    } catch {
        song.peaks = new Float32Array(PEAK_BINS);
    }
}

function cssVar(name) {
    return getComputedStyle(document.documentElement).getPropertyValue(name).trim() || '#888';
}

function songSeconds(card) {
    const d = card.audio?.duration;
    if (Number.isFinite(d) && d > 0) return d;
    return card.song.audioSeconds || card.song.duration || 0;
}

function drawCard(card) {
    if (!card) return;
    const ctx = card.canvas.getContext('2d');
    const peaks = card.song.peaks;
    const total = songSeconds(card);
    const pos = card.audio ? card.audio.currentTime : 0;
    const played = total > 0 ? Math.floor((pos / total) * PEAK_BINS) : 0;
    let sel = null;
    if (card.song.id === view.srcId && view.selection && total > 0) {
        const end = view.selection.end >= 0 ? view.selection.end : total;
        sel = [Math.floor((view.selection.start / total) * PEAK_BINS), Math.ceil((end / total) * PEAK_BINS)];
    }
    const colors = { played: cssVar('--wave-played'), unplayed: cssVar('--wave'), selected: cssVar('--wave-selected') };
    ctx.clearRect(0, 0, PEAK_BINS, WAVE_H);
    if (sel) {
        ctx.fillStyle = cssVar('--wave-range');
        ctx.fillRect(sel[0], 0, sel[1] - sel[0], WAVE_H);
    }
    const half = WAVE_H / 2;
    for (const key of ['unplayed', 'played', 'selected']) {
        ctx.fillStyle = colors[key];
        for (let x = 0; x < PEAK_BINS; x++) {
            const inSel = sel && x >= sel[0] && x < sel[1];
            const k = inSel ? 'selected' : x < played ? 'played' : 'unplayed';
            if (k !== key) continue;
            const h = Math.max(0.5, (peaks ? peaks[x] : 0) * 0.9 * half);
            ctx.fillRect(x, half - h, 1, 2 * h);
        }
    }
    card.time.textContent = `${formatTime(pos, true)} / ${formatTime(total, false)}`;
}

function tick() {
    for (const [id, a] of view.players) {
        if (a.paused) continue;
        if (id === view.srcId && view.selection && view.selection.end > view.selection.start &&
            a.currentTime >= view.selection.end) {
            a.currentTime = view.selection.start;
        }
        drawCard(view.cards.get(id));
    }
    requestAnimationFrame(tick);
}

function pointerSeconds(card, ev) {
    const r = card.canvas.getBoundingClientRect();
    const f = Math.min(1, Math.max(0, (ev.clientX - r.left) / Math.max(1, r.width)));
    return f * songSeconds(card);
}

function attachWaveEvents(card) {
    let down = null;
    card.canvas.addEventListener('pointerdown', (ev) => {
        down = { x: ev.clientX, t: pointerSeconds(card, ev), dragged: false };
        card.canvas.setPointerCapture(ev.pointerId);
    });
    card.canvas.addEventListener('pointermove', (ev) => {
        if (!down) return;
        if (Math.abs(ev.clientX - down.x) > 3) down.dragged = true;
        const t = pointerSeconds(card, ev);
        if (down.dragged && card.song.id === view.srcId) {
            view.selection = { start: Math.min(down.t, t), end: Math.max(down.t, t) };
        } else {
            seek(card, t);
        }
        drawCard(card);
    });
    card.canvas.addEventListener('pointerup', (ev) => {
        if (!down) return;
        const t = pointerSeconds(card, ev);
        if (down.dragged && card.song.id === view.srcId) {
            const start = Math.round(Math.min(down.t, t) * 100) / 100;
            const end = Math.round(Math.max(down.t, t) * 100) / 100;
            view.selection = { start, end };
            view.actions.setRange(start, end);
        } else {
            seek(card, t);
        }
        down = null;
        drawCard(card);
    });
}

function seek(card, t) {
    card.audio = player(card.song);
    card.audio.currentTime = t;
}

function menu(card) {
    const s = card.song;
    const items = [
        ['Edit prompt', () => view.actions.editPrompt(s)],
        ['Rename song', () => rename(s)],
        ['Download audio', () => download(s.audio, songFileName(s, false))],
        s.latents ? null : ['Compute VAE latents', () => view.actions.computeLatents(s)],
        s.latents ? ['Download VAE latents', () => download(s.latents, songFileName(s, true))] : null,
        ['LM understand', () => view.actions.understand(s)],
        ['Delete this track', () => removeSongs([s.id], 'Delete this track?')],
        ['Delete non-favorites', () => removeSongs(view.songs.filter((x) => !x.favorite).map((x) => x.id), 'Delete every song that is not a favourite?')],
    ].filter(Boolean);
    const list = el('div', { class: 'menu-list' }, ...items.map(([label, fn]) => el('button', {
        type: 'button', role: 'menuitem', onclick: () => { list.remove(); fn(); },
    }, label)));
    const close = (ev) => {
        if (!list.contains(ev.target)) {
            list.remove();
            document.removeEventListener('pointerdown', close, true);
        }
    };
    document.addEventListener('pointerdown', close, true);
    card.menuBox.append(list);
}

async function rename(song) {
    const name = window.prompt('Song name', song.name);
    if (name === null) return;
    song.name = name.trim() || 'Untitled';
    await putSong(song);
    renderSongs();
}

async function removeSongs(ids, question) {
    if (!ids.length || !window.confirm(question)) return;
    for (const id of ids) {
        dropPlayer(id);
        if (view.srcId === id) view.srcId = null;
        if (view.refId === id) view.refId = null;
    }
    try {
        await deleteSongs(ids);
    } catch (e) {
        toast(`Cannot delete: ${e.message}`);
    }
    await refreshSongs();
}

function songCard(song) {
    const card = { song, audio: view.players.get(song.id) || null };
    card.play = el('button', { type: 'button', class: 'play', title: 'Play or stop', onclick: () => togglePlay(card) }, '▶');
    card.canvas = el('canvas', { class: 'wave', width: PEAK_BINS, height: WAVE_H });
    card.time = el('span', { class: 'time' });
    card.menuBox = el('div', { class: 'menu' }, el('button', {
        type: 'button', class: 'ghost', title: 'Menu', 'aria-label': 'Song menu', onclick: () => menu(card),
    }, '⋯'));
    const star = el('button', {
        type: 'button', class: song.favorite ? 'star on' : 'star', title: 'Favourite',
        onclick: async () => { song.favorite = !song.favorite; await putSong(song); star.className = song.favorite ? 'star on' : 'star'; },
    }, '★');
    const src = switchInput('Src audio', () => {
        view.srcId = src.input.checked ? song.id : null;
        view.selection = view.srcId === null ? null : view.actions.currentRange();
        renderSongs();
        view.actions.sourceChanged();
    });
    src.input.checked = view.srcId === song.id;
    const ref = switchInput('Timbre ref', () => {
        view.refId = ref.input.checked ? song.id : null;
        renderSongs();
    });
    ref.input.checked = view.refId === song.id;
    card.node = el('article', { class: 'song', 'data-id': song.id },
        el('div', { class: 'song-head' }, card.play, el('span', { class: 'song-name', title: song.caption || '' }, songDisplayName(song)), star, card.menuBox),
        card.canvas,
        el('div', { class: 'song-foot' },
            el('span', { class: 'badge' }, String(song.format || '').toUpperCase()),
            song.latents ? el('span', { class: 'badge vae' }, 'VAE') : null,
            card.time, el('span', { class: 'grow' }), src.node, ref.node));
    attachWaveEvents(card);
    if (card.audio) card.audio.addEventListener('loadedmetadata', () => drawCard(card), { once: true });
    return card;
}

export function renderSongs() {
    const list = document.getElementById('songs');
    view.cards.clear();
    list.replaceChildren();
    if (!view.songs.length) {
        list.append(el('p', { class: 'empty' }, 'No songs yet: write a caption and press Synthesize, or open an audio file.'));
    }
    for (const song of view.songs) {
        const card = songCard(song);
        view.cards.set(song.id, card);
        list.append(card.node);
        drawCard(card);
        if (!song.peaks || song.peaks.length !== PEAK_BINS) ensurePeaks(song).then(() => drawCard(card));
    }
    updateVolumes();
}

export function setSelection(sel) {
    view.selection = sel;
    if (view.srcId !== null) drawCard(view.cards.get(view.srcId));
}

export function songById(id) {
    return view.songs.find((s) => s.id === id) || null;
}
