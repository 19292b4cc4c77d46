import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitJob, submit } from '../src/api.js';

// fetch answering from a list of replies; an Error in the list is a network failure.
function serve(replies) {
    const seen = [];
    globalThis.fetch = async (url, options) => {
        seen.push([String(url), options?.method || 'GET']);
        const r = replies.shift();
        if (r instanceof Error) throw r;
        return new Response(r.body, { status: r.status || 200, statusText: r.statusText, headers: { 'Content-Type': 'application/json' } });
    };
    return seen;
}

test('waiting for a job: done ends it, failure and cancellation raise, a lost job drops its key', async () => {
    const seen = serve([new Error('connection refused'), { body: '{"status":"done"}' }]);
    await waitJob('ab12');
    assert.deepEqual(seen.map((s) => s[0]), ['job?id=ab12', 'job?id=ab12']);
    serve([{ body: '{"status":"failed"}' }]);
    await assert.rejects(waitJob('x'), { message: 'Generation failed' });
    serve([{ body: '{"status":"cancelled"}' }]);
    await assert.rejects(waitJob('x'), { message: 'Cancelled' });
    let dropped = 0;
    serve([{ status: 404, body: '{"error":"Job not found"}' }]);
    await assert.rejects(waitJob('x', () => dropped++), { message: '404 Job not found' });
    assert.equal(dropped, 1);
});

test('a refused submission shows its status and error member, else the status text', async () => {
    serve([{ status: 400, body: '{"error":"Caption is required"}' }]);
    await assert.rejects(submit('synth', '{}'), { message: '400 Caption is required' });
    serve([{ status: 502, statusText: 'Bad Gateway', body: 'not json' }]);
    await assert.rejects(submit('lm', '{}'), { message: '502 Bad Gateway' });
    const seen = serve([{ body: '{"id":"0123456789abcdef"}' }]);
    assert.equal(await submit('lm', '{"caption":"x"}'), '0123456789abcdef');
    assert.deepEqual(seen, [['lm', 'POST']]);
});
