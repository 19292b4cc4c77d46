// Calls to the server the page came from (relative URLs only).
import { sleep } from './util.js';

export const JOB_LM = 'vane-job-lm';
export const JOB_SYNTH = 'vane-job-synth';
const POLL_MS = 2000;

export async function fetchWithTimeout(url, options, ms) {
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), ms);
    try {
        return await fetch(url, { ...options, signal: ctl.signal });
    } finally {
        clearTimeout(timer);
    }
}

export async function fetchProps() {
    const r = await fetchWithTimeout('props', {}, 2000);
    if (!r.ok) throw new Error(`props: ${r.status}`);
    return r.json();
}

async function errorMessage(r) {
    let msg = r.statusText;
    try {
        const body = await r.json();
        if (body && typeof body.error === 'string') msg = body.error;
    } catch { /* the status text stands */ }
    return `${r.status} ${msg}`;
}

// POST a submission; answers the job id.
export async function submit(route, body) {
    const options = { method: 'POST', body };
    if (typeof body === 'string') options.headers = { 'Content-Type': 'application/json' };
    const r = await fetch(route, options);
    if (!r.ok) throw new Error(await errorMessage(r));
    const reply = await r.json();
    if (!reply || typeof reply.id !== 'string') throw new Error('No job id in reply');
    return reply.id;
}

// Polls until the job is done; network errors and time-outs are retried.
// `onGone` runs when the server no longer knows the job.
export async function waitJob(id, onGone) {
    for (;;) {
        let r = null;
        try {
            r = await fetchWithTimeout(`job?id=${encodeURIComponent(id)}`, {}, POLL_MS);
        } catch { /* the server may be restarting */ }
        if (r) {
            if (!r.ok) {
                if (r.status === 404 && onGone) onGone();
                throw new Error(`${r.status} Job not found`);
            }
            let status = '';
            try {
                status = (await r.json()).status;
            } catch { /* a broken reply counts as no reply */ }
            if (status === 'done') return;
            if (status === 'failed') throw new Error('Generation failed');
            if (status === 'cancelled') throw new Error('Cancelled');
        }
        await sleep(POLL_MS);
    }
}

// The result of a done job: { type, bytes }.
export async function fetchResult(id) {
    const r = await fetch(`job?id=${encodeURIComponent(id)}&result=1`);
    if (!r.ok) throw new Error(await errorMessage(r));
    return { type: r.headers.get('Content-Type') || '', bytes: new Uint8Array(await r.arrayBuffer()) };
}

export function cancelJob(id) {
    return fetch(`job?id=${encodeURIComponent(id)}&cancel=1`, { method: 'POST' }).catch(() => {});
}

export function multipartBody(entries) {
    const form = new FormData();
    for (const [name, data, fileName, type] of entries) {
        form.append(name, data instanceof Blob ? data : new Blob([data], { type }), fileName);
    }
    return form;
}

export function jsonFile(value) {
    return new Blob([JSON.stringify(value)], { type: 'application/json' });
}
