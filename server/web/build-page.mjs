// Builds the web client into one HTML file (script and style inline), one
// gzip member of it, and the C++ source that carries that member into
// vane-server. Modules are wrapped in functions of their own, so each keeps
// its private names; their imports are bound in dependency order.
//
// node build-page.mjs --src <dir> --yaml <js-yaml.min.js> --version <text> --out <dir>
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

function arg(name) {
    const i = process.argv.indexOf('--' + name);
    if (i < 0 || i + 1 >= process.argv.length) {
        console.error(`[Web] missing --${name}`);
        process.exit(1);
    }
    return process.argv[i + 1];
}

const src = arg('src');
const out = arg('out');
const version = arg('version');
const yamlLib = fs.readFileSync(arg('yaml'), 'utf8');

const importRe = /^import\s*\{([^}]*)\}\s*from\s*'\.\/([\w-]+)\.js';\s*$/gm;
const exportRe = /^export\s+(?:async\s+)?(?:function\*?|const|let|class)\s+([\w$]+)/gm;

const modules = new Map();
const order = [];   // dependencies before their users
function load(name) {
    if (modules.has(name)) {
        if (modules.get(name) === null) throw new Error(`import cycle at ${name}.js`);
        return;
    }
    modules.set(name, null);
    let text = fs.readFileSync(path.join(src, 'src', name + '.js'), 'utf8');
    const deps = [];
    text = text.replace(importRe, (m, names, dep) => {
        deps.push(dep);
        const binds = names.split(',').map((s) => s.trim()).filter(Boolean)
            .map((s) => s.replace(/\s+as\s+/, ': '));
        return `const { ${binds.join(', ')} } = mod_${dep.replace(/-/g, '_')};`;
    });
    if (/^\s*import\s/m.test(text)) throw new Error(`${name}.js: unsupported import form`);
    const exported = [...text.matchAll(exportRe)].map((m) => m[1]);
    text = text.replace(/^export\s+/gm, '');
    for (const d of deps) load(d);
    modules.set(name, { text, exported });
    order.push(name);
}
load('main');

let script = `const PAGE_VERSION = ${JSON.stringify(version)};\n`;
for (const name of order) {
    const m = modules.get(name);
    script += `const mod_${name.replace(/-/g, '_')} = (() => {\n${m.text}\nreturn { ${m.exported.join(', ')} };\n})();\n`;
}

// Inline text must not close its own element early.
const safe = (s, tag) => s.replace(new RegExp(`</${tag}`, 'gi'), `<\\/${tag}`);
const css = fs.readFileSync(path.join(src, 'style.css'), 'utf8');
let html = fs.readFileSync(path.join(src, 'index.html'), 'utf8');
const parts = html.split(/<!--\s*(STYLE|SCRIPT)\s*-->/);
if (parts.length !== 5) throw new Error('index.html: needs one STYLE and one SCRIPT marker');
html = parts[0] + `<style>\n${safe(css, 'style')}</style>` + parts[2] +
    `<script>\n${safe(yamlLib, 'script')}\n</script>\n<script type="module">\n${safe(script, 'script')}</script>` + parts[4];

fs.mkdirSync(out, { recursive: true });
fs.writeFileSync(path.join(out, 'page.html'), html);
// zlib writes no name and a zero time stamp: the member is reproducible.
const gz = zlib.gzipSync(Buffer.from(html, 'utf8'), { level: 9 });
fs.writeFileSync(path.join(out, 'page.html.gz'), gz);

const lines = [];
for (let i = 0; i < gz.length; i += 20) {
    lines.push([...gz.subarray(i, i + 20)].map((b) => '0x' + b.toString(16).padStart(2, '0')).join(','));
}
const cpp = `// Generated from server/web by build-page.mjs: the web client as one gzip member.
#include <cstddef>

extern const unsigned char server_page_gz[] = {
${lines.join(',\n')}
};
extern const size_t server_page_gz_size = sizeof server_page_gz;
`;
const cppPath = path.join(out, 'page-gz.cpp');
// Rewriting an unchanged source would only make the compiler run again.
if (!fs.existsSync(cppPath) || fs.readFileSync(cppPath, 'utf8') !== cpp) fs.writeFileSync(cppPath, cpp);
console.log(`[Web] page: ${html.length} bytes, ${gz.length} gzip`);
