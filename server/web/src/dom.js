// DOM building. Strings become text nodes: nothing from the server, a log
// line or a file is ever parsed as HTML.

export function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
        if (v === undefined || v === null || v === false) continue;
        if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
        else if (k === 'class') node.className = v;
        else if (k === 'text') node.textContent = v;
        else if (k in node && typeof v !== 'string') node[k] = v;
        else node.setAttribute(k, v === true ? '' : String(v));
    }
    for (const c of children.flat()) {
        if (c === null || c === undefined || c === false) continue;
        node.append(c instanceof Node ? c : document.createTextNode(String(c)));
    }
    return node;
}

export function toast(message) {
    const box = document.getElementById('toasts');
    const t = el('div', { class: 'toast', role: 'status' }, String(message));
    box.append(t);
    setTimeout(() => t.remove(), 4000);
}

export function switchInput(label, onchange, title) {
    const input = el('input', { type: 'checkbox', onchange });
    const node = el('label', { class: 'switch', title }, input, el('span', { class: 'slider' }), el('span', {}, label));
    return { node, input };
}

export function download(blob, name) {
    const url = URL.createObjectURL(blob);
    const a = el('a', { href: url, download: name });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
}

// Resolves the chosen button's value, or null.
export function choose(title, options) {
    return new Promise((resolve) => {
        const dlg = el('dialog', { class: 'dialog' });
        const done = (v) => {
            dlg.close();
            dlg.remove();
            resolve(v);
        };
        dlg.append(el('p', {}, title), el('div', { class: 'row' },
            ...options.map(([label, value]) => el('button', { type: 'button', onclick: () => done(value) }, label)),
            el('button', { type: 'button', class: 'ghost', onclick: () => done(null) }, 'Cancel')));
        dlg.addEventListener('cancel', () => done(null));
        document.body.append(dlg);
        dlg.showModal();
    });
}
