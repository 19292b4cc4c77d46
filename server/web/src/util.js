// Small pure helpers shared by the page's modules.

// Characters no file system takes in a name, and control characters.
const FILE_NAME_BAD = /[\\/:*?"<>|\u0000-\u001f\u007f]/g;

export function sanitizeFileName(name, fallback) {
    const s = String(name ?? '').replace(FILE_NAME_BAD, '').trim();
    return s || fallback;
}

export function fileExtension(name) {
    const dot = name.lastIndexOf('.');
    return dot >= 0 ? name.slice(dot + 1).toLowerCase() : '';
}

export function fileStem(name) {
    const dot = name.lastIndexOf('.');
    return (dot >= 0 ? name.slice(0, dot) : name).trim();
}

const VARIANT_RE = /^melvane-v15-(.+?)-(Q\d.*|BF16)\.gguf$/;

export function ditVariant(ditName) {
    const m = VARIANT_RE.exec(ditName || '');
    return m ? m[1] : '';
}

export function songDisplayName(song) {
    const extra = [song.variant, song.request?.task_type].filter((s) => s);
    return extra.length ? `${song.name} (${extra.join(', ')})` : song.name;
}

export function songFileName(song, latents) {
    const base = sanitizeFileName(songDisplayName(song), 'song');
    if (latents) return base + '.vae';
    return base + (String(song.format).startsWith('wav') ? '.wav' : '.mp3');
}

// mm:ss:cc
export function formatTime(seconds, withCentis) {
    const t = Math.max(0, Number.isFinite(seconds) ? seconds : 0);
    const whole = Math.floor(t);
    const mm = String(Math.floor(whole / 60)).padStart(2, '0');
    const ss = String(whole % 60).padStart(2, '0');
    if (!withCentis) return `${mm}:${ss}`;
    const cc = String(Math.min(99, Math.floor((t - whole) * 100))).padStart(2, '0');
    return `${mm}:${ss}:${cc}`;
}

export function randomSeed() {
    const a = new Uint32Array(1);
    crypto.getRandomValues(a);
    return a[0];
}

export function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
}

// The largest absolute sample of each of `bins` equal slices of the first channel.
export function computePeaks(samples, bins = 4096) {
    const peaks = new Float32Array(bins);
    const n = samples.length;
    if (n === 0) return peaks;
    for (let b = 0; b < bins; b++) {
        const start = Math.floor((b * n) / bins);
        const end = Math.max(start + 1, Math.floor(((b + 1) * n) / bins));
        let peak = 0;
        for (let i = start; i < end && i < n; i++) {
            const v = Math.abs(samples[i]);
            if (v > peak) peak = v;
        }
        peaks[b] = peak;
    }
    return peaks;
}
