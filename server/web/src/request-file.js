// Request files: opened as JSON or YAML, saved as pretty JSON or YAML.
import { FIELDS, requestToValues } from './request.js';
import { fileExtension, fileStem } from './util.js';

const KEEP_FROM_FORM = ['synth_model', 'lm_model', 'adapter', 'adapter_scale', 'vae'];

function yamlLib() {
    const y = globalThis.jsyaml;
    if (!y) throw new Error('YAML support is missing');
    return y;
}

export function parseRequestText(text, ext) {
    const doc = ext === 'json' ? JSON.parse(text) : yamlLib().load(text);
    if (!doc || typeof doc !== 'object' || Array.isArray(doc)) throw new Error('not an object');
    return doc;
}

// A request file over the form's values: { name, values }, or throws the
// message to show.
export function openRequestFile(fileName, text, current) {
    const ext = fileExtension(fileName);
    let doc;
    try {
        doc = parseRequestText(text, ext);
    } catch {
        throw new Error(`Invalid ${ext.toUpperCase()} file`);
    }
    let name = '';
    if (typeof doc.title === 'string') name = doc.title.trim();
    const req = {};
    for (const f of FIELDS) if (Object.hasOwn(doc, f.key)) req[f.key] = doc[f.key];
    const values = requestToValues(req);
    for (const key of KEEP_FROM_FORM) if (!Object.hasOwn(req, key)) values[key] = current[key] ?? '';
    return { name: name || fileStem(fileName) || 'Imported', values };
}

export function requestToJsonText(req) {
    return JSON.stringify(req, null, 2) + '\n';
}

export function requestToYamlText(req) {
    return yamlLib().dump(req, { lineWidth: -1, noRefs: true });
}
