// Multipart result bodies, read on their bytes: audio and latents are binary,
// so the body is never decoded as text.

const encoder = new TextEncoder();
const latin1 = new TextDecoder('latin1');

function indexOfBytes(hay, needle, from) {
    const first = needle[0];
    const last = hay.length - needle.length;
    for (let i = hay.indexOf(first, from); i !== -1 && i <= last; i = hay.indexOf(first, i + 1)) {
        let k = 1;
        while (k < needle.length && hay[i + k] === needle[k]) k++;
        if (k === needle.length) return i;
    }
    return -1;
}

export function multipartBoundary(contentType) {
    const m = /;\s*boundary=(?:"([^"]+)"|([^;\s]+))/i.exec(contentType || '');
    if (!m) throw new Error('Missing boundary in multipart response');
    return m[1] ?? m[2];
}

// Parts in order, each { type, body } with body a view into `bytes`.
export function parseMultipart(bytes, contentType) {
    const delim = encoder.encode('--' + multipartBoundary(contentType));
    const parts = [];
    let at = indexOfBytes(bytes, delim, 0);
    while (at !== -1) {
        const start = at + delim.length;
        // "--" right after a boundary closes the body.
        if (bytes[start] === 0x2d && bytes[start + 1] === 0x2d) break;
        const next = indexOfBytes(bytes, delim, start);
        if (next === -1) break;
        const seg = bytes.subarray(start, Math.max(start, next - 2));
        let headEnd = indexOfBytes(seg, encoder.encode('\r\n\r\n'), 0);
        let bodyStart = headEnd + 4;
        if (headEnd === -1) {
            headEnd = seg.length;
            bodyStart = seg.length;
        }
        let type = 'application/octet-stream';
        for (const line of latin1.decode(seg.subarray(0, headEnd)).split(/\r?\n/)) {
            const colon = line.indexOf(':');
            if (colon > 0 && line.slice(0, colon).trim().toLowerCase() === 'content-type') {
                type = line.slice(colon + 1).trim() || type;
            }
        }
        parts.push({ type, body: seg.subarray(bodyStart) });
        at = next;
    }
    return parts;
}

function isMultipart(contentType) {
    return String(contentType || '').toLowerCase().startsWith('multipart/');
}

// Synthesis: tracks (audio parts) and their latents, in order.
export function readSynthResult(contentType, bytes) {
    if (!isMultipart(contentType)) {
        return { tracks: [{ type: contentType || 'application/octet-stream', body: bytes }], latents: [] };
    }
    const parts = parseMultipart(bytes, contentType);
    return {
        tracks: parts.filter((p) => p.type.toLowerCase().startsWith('audio/')),
        latents: parts.filter((p) => p.type.toLowerCase() === 'application/octet-stream').map((p) => p.body),
    };
}

// Understanding: the requests of the JSON part and the latents, if any.
export function readUnderstandResult(contentType, bytes) {
    const parts = parseMultipart(bytes, contentType);
    const json = parts.find((p) => p.type.toLowerCase().startsWith('application/json'));
    const lat = parts.find((p) => p.type.toLowerCase() === 'application/octet-stream');
    let requests = [];
    if (json) {
        const v = JSON.parse(new TextDecoder().decode(json.body));
        requests = Array.isArray(v) ? v.filter((r) => r && typeof r === 'object' && !Array.isArray(r)) : [];
    }
    return { requests, latents: lat ? lat.body : null };
}
