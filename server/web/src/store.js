// What the page keeps in the browser: settings and running jobs in local
// storage, songs in IndexedDB.

export const SETTINGS_KEY = 'vane';
const FORMATS = ['mp3', 'wav16', 'wav24', 'wav32'];

// Stored settings over the defaults; unreadable settings count as absent.
export function parseSettings(text) {
    let stored = null;
    try {
        stored = text ? JSON.parse(text) : null;
    } catch {
        stored = null;
    }
    if (!stored || typeof stored !== 'object' || Array.isArray(stored)) stored = null;
    const s = stored || {};
    const request = s.request && typeof s.request === 'object' && !Array.isArray(s.request)
        ? s.request : { caption: '', use_cot_caption: true };
    return {
        name: typeof s.name === 'string' ? s.name : '',
        volume: typeof s.volume === 'number' && s.volume >= 0 && s.volume <= 1 ? s.volume : 0.5,
        format: FORMATS.includes(s.format) ? s.format : 'mp3',
        dark: stored ? (typeof s.dark === 'boolean' ? s.dark : true) : false,
        logsOpen: typeof s.logsOpen === 'boolean' ? s.logsOpen : true,
        request,
    };
}

export function loadSettings() {
    let text = null;
    try {
        text = localStorage.getItem(SETTINGS_KEY);
    } catch { /* storage disabled */ }
    return parseSettings(text);
}

export function saveSettings(settings) {
    try {
        localStorage.setItem(SETTINGS_KEY, JSON.stringify(settings));
    } catch { /* storage full or disabled: settings live for this page only */ }
}

export function getKey(key) {
    try {
        return localStorage.getItem(key);
    } catch {
        return null;
    }
}

export function setKey(key, value) {
    try {
        localStorage.setItem(key, value);
    } catch { /* the job still runs; only resuming after a reload is lost */ }
}

export function dropKey(key) {
    try {
        localStorage.removeItem(key);
    } catch { /* nothing to drop */ }
}

let dbPromise = null;

function openDb() {
    if (!dbPromise) {
        dbPromise = new Promise((resolve, reject) => {
            const req = indexedDB.open('vane-songs', 1);
            req.onupgradeneeded = () => req.result.createObjectStore('songs', { keyPath: 'id', autoIncrement: true });
            req.onsuccess = () => resolve(req.result);
            req.onerror = () => reject(req.error);
        });
        dbPromise.catch(() => { dbPromise = null; });
    }
    return dbPromise;
}

// Tabs of one origin share the songs: every change tells the others to list again.
let channel = null;

function songsChannel() {
    if (!channel && typeof BroadcastChannel === 'function') channel = new BroadcastChannel('vane-songs');
    return channel;
}

export function onSongsChanged(fn) {
    const c = songsChannel();
    if (c) c.onmessage = () => fn();
}

function run(mode, fn) {
    return openDb().then((db) => new Promise((resolve, reject) => {
        const tx = db.transaction('songs', mode);
        const req = fn(tx.objectStore('songs'));
        tx.oncomplete = () => resolve(req?.result);
        tx.onerror = () => reject(tx.error);
        tx.onabort = () => reject(tx.error);
    }));
}

function changed() {
    songsChannel()?.postMessage('changed');
}

function write(fn) {
    return run('readwrite', fn).then((result) => {
        changed();
        return result;
    });
}

// Newest first.
export async function listSongs() {
    const songs = await run('readonly', (s) => s.getAll());
    return (songs || []).sort((a, b) => b.id - a.id);
}

// Answers the stored song's id.
export function putSong(song) {
    return write((s) => s.put(song));
}

// Stores the songs of one job, in order, unless a tab stored them already.
// The check and the writes share one readwrite transaction, and such
// transactions run one at a time across the tabs. Answers whether it stored.
export function putJobSongs(jobId, songs) {
    return run('readwrite', (s) => {
        const out = { result: false };
        // The job's songs are among the newest, so the scan starts there.
        const scan = s.openCursor(null, 'prev');
        scan.onsuccess = () => {
            const c = scan.result;
            if (c && c.value.job === jobId) return;
            if (c) {
                c.continue();
                return;
            }
            for (const song of songs) s.add({ ...song, job: jobId });
            out.result = true;
        };
        return out;
    }).then((stored) => {
        if (stored) changed();
        return stored;
    });
}

// Only the peaks: another tab may have renamed or deleted the song meanwhile.
export function putPeaks(id, peaks) {
    return run('readwrite', (s) => {
        const get = s.get(id);
        get.onsuccess = () => {
            if (get.result) s.put({ ...get.result, peaks });
        };
        return null;
    });
}

export function deleteSongs(ids) {
    return write((s) => {
        for (const id of ids) s.delete(id);
        return null;
    });
}
