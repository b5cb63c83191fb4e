// The shared widgets in a page of their own under the content policy (Trusted Types enforced).
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {pageRig, sentOps} from '../../testing/harness.js';

const rig = pageRig({build: true});

// Runs fn(modules, arg) in a fresh styled page with the widgets imported from the sources. The
// function's text is evaluated by the test driver, not by the page (which refuses eval).
async function inPage(fn, arg) {
    const opened = await rig.open('/styled.html');
    const names = ['dom', 'flags', 'icons', 'html', 'sparkline', 'modal', 'scope', 'attention', 'brandArt'];
    const result = await opened.page.evaluate(`(async () => {
        const modules = {};
        for (const name of ${JSON.stringify(names)}) Object.assign(modules, await import('/src/widgets/' + name + '.js'));
        return (${fn})(modules, ${JSON.stringify(arg ?? null)});
    })()`).catch((error) => ({error: String(error)}));
    return {...opened, result};
}

test('flags: the emoji decoder, aliases, images and the globe placeholder', async () => {
    const {result, page, problems, close} = await rig.open('/styled.html').then(async (o) => ({
        ...o,
        result: await o.page.evaluate(async () => {
            const {flagFromEmoji, flagElement} = await import('/src/widgets/flags.js');
            const describe = (e) => ({
                tag: e.tagName,
                cls: e.className,
                flag: e.dataset.flag ?? null,
                // The globe is one element; its icon is the mask of its ::before.
                globe: e.classList.contains('flag-globe') ? [getComputedStyle(e, '::before').width,
                    getComputedStyle(e, '::before').maskImage.startsWith('url("data:image/svg+xml')] : null,
                alt: e.getAttribute('alt'),
                draggable: e.draggable,
            });
            const img = flagElement('de');
            document.body.append(img);
            await img.decode();
            return {
                emoji: ['🇩🇪', '🇩', '🇬🇧 Лондон', 'Москва', '', null].map(flagFromEmoji),
                elements: [['uk'], ['en'], ['su'], ['DE', true], ['zz'], [null], [null, true]].map(([c, b]) => {
                    const element = document.body.appendChild(flagElement(c, b));
                    return describe(element);
                }),
                loaded: img.naturalWidth > 0,
            };
        }),
    }));
    assert.deepEqual(result.emoji, ['de', null, 'gb', null, null, null]);
    const image = (flag, big = false) => ({tag: 'IMG', cls: big ? 'flag-circle big' : 'flag-circle', flag, globe: null, alt: '', draggable: false});
    const globe = (size, big = false) =>
        ({tag: 'SPAN', cls: big ? 'flag-circle big flag-globe mask-icon' : 'flag-circle flag-globe mask-icon', flag: null, globe: size, alt: null, draggable: false});
    assert.deepEqual(result.elements, [image('gb'), image('gb'), image('ru'), image('de', true), globe(['15px', true]), globe(['15px', true]),
                                       globe(['22px', true], true)]);
    assert.equal(result.loaded, true);
    void page;
    assert.deepEqual(problems, []);
    await close();
});

test('icons: an unknown name draws the globe at the size asked', async () => {
    const {result, problems, close} = await inPage(({iconSvg}) => {
        const unknown = iconSvg('nope', 20);
        const moon = iconSvg('moon');
        return [unknown.dataset.icon, unknown.getAttribute('width'), moon.dataset.icon, moon.getAttribute('height'),
                moon.getAttribute('viewBox'), moon.namespaceURI];
    });
    assert.deepEqual(result, ['globe', '20', 'moon', '18', '0 0 24 24', 'http://www.w3.org/2000/svg']);
    assert.deepEqual(problems, []);
    await close();
});

test('h makes text of strings and refuses mark-up properties; the page refuses HTML sinks', async () => {
    const {result, problems, close} = await inPage(({h}) => {
        const el = h('div', {class: 'x', 'data-code': '<b>', style: {width: '5px'}, hidden: true}, '<b>bold</b>', 7);
        const refused = [];
        for (const attributes of [{innerHTML: '<b>'}, {onclick: 'alert(1)'}, {srcdoc: 'x'}]) {
            try {
                h('div', attributes);
            } catch (error) {
                refused.push(error.message);
            }
        }
        let sink = 'assigned';
        try {
            document.createElement('div').innerHTML = '<b>x</b>';
        } catch (error) {
            sink = error.name;
        }
        return {text: el.textContent, children: el.childElementCount, code: el.dataset.code, hidden: el.hidden, width: el.style.width, refused, sink};
    });
    assert.deepEqual(result, {
        text: '<b>bold</b>7', children: 0, code: '<b>', hidden: true, width: '5px',
        refused: ['h: innerHTML is not allowed', 'h: onclick must be a function', 'h: srcdoc is not allowed'],
        sink: 'TypeError',
    });
    // The refused sink is reported by the content policy.
    assert.ok(problems.every((p) => /TrustedHTML|Trusted Type/.test(p)), `${problems}`);
    await close();
});

// Plain inline formatting skips the parse; what it gives must be what the parse gives. A trailing
// comment (dropped by the sanitiser) sends the same text through the parser.
// The system font decides how wide "VPN" is drawn; it must stay inside the wordmark's box.
test('the wordmark keeps its VPN inside its view box at every size', async () => {
    const {result, problems, close} = await inPage(({wordmarkSvg}) => [22, 56].map((height) => {
        const mark = wordmarkSvg(height);
        document.body.append(mark);
        const box = mark.querySelector('text').getBBox();
        return box.x + box.width <= mark.viewBox.baseVal.width;
    }));
    assert.deepEqual(result, [true, true]);
    assert.deepEqual(problems, []);
    await close();
});

test('sanitizeHtml gives the same nodes with and without the parse', async () => {
    const inputs = [
        '', 'plain text', '<b>Ответ</b>: см. &lt;тег&gt; &amp; всё &quot;так&quot; &#39;да&#39;&nbsp;ок',
        'a<br>b<br/>c<br />d', '<b><i>x</i> <u>y</u></b> <strong><em>z</em></strong> <span>s</span>',
        '<b><b><b><b><b>deep</b></b></b></b></b>', 'a > b', 'x\ty\nz', '<b>one</b><b>two</b>',
        // Deeper than the cap: past it, only text (the line break too goes).
        `${'<b>'.repeat(40)}a<br>b<i>c<u>d</u></i>e${'</b>'.repeat(40)}`,
        `${'<i>'.repeat(31)}a<em>b<br>c<u>d</u></em>e${'</i>'.repeat(31)}`,
        // These take the parser: misnested, unclosed, stray closers, other tags, attributes,
        // bare or unknown entities, capitals, CR, NUL.
        '<b><i>x</b></i>', '<b>open', 'close</b>', '</br>', '<p>para</p>', '<b class="x">c</b>',
        'a & b', '&copy; &amp', '<B>caps</B>', 'line\r\nnext', 'nul\0here', '<i>a<br>b</i>',
    ];
    const {result, problems, close} = await inPage(({sanitizeHtml}, texts) => {
        const html = (fragment) => {
            const box = document.createElement('div');
            box.append(fragment);
            return box.innerHTML;
        };
        return texts.map((text) => [html(sanitizeHtml(text)), html(sanitizeHtml(`${text}<!---->`))]);
    }, inputs);
    assert.equal(result.length, inputs.length, JSON.stringify(result));
    result.forEach(([quick, parsed], i) => assert.equal(quick, parsed, inputs[i]));
    assert.equal(result[2][0], '<b>Ответ</b>: см. &lt;тег&gt; &amp; всё "так" \'да\'&nbsp;ок');
    assert.deepEqual(problems, []);
    await close();
});

test('sanitizeHtml keeps the allowed elements and http(s) links, linkify links addresses in text', async () => {
    const {result, problems, close} = await inPage(({sanitizeHtml, linkify}) => {
        const html = (fragment) => {
            const box = document.createElement('div');
            box.append(fragment);
            return box.innerHTML;
        };
        return {
            sanitised: [
                '<b>bold</b>',
                'a<img src=x onerror=alert(1)>b',
                '<script>alert(1)</script>',
                '<span onclick="alert(1)" class="x">t</span>',
                '<a href="javascript:alert(1)">j</a>',
                '<a href="HTTPS://e.example/y" onclick="x">k</a>',
                'x<!-- note -->y',
                '<svg><a href="https://x.example">in svg</a></svg>',
            ].map((m) => html(sanitizeHtml(m))),
            linked: [
                html(linkify(sanitizeHtml('см. https://e.example/x.'))),
                html(linkify(sanitizeHtml('<a href="https://a.example">https://b.example</a>'))),
                html(linkify('<b>https://c.example/»</b>')),
                html(linkify(sanitizeHtml('(http://d.example/p?q=1), and https://e.example'))),
            ],
        };
    });
    assert.deepEqual(result.sanitised, [
        '<b>bold</b>',
        'ab',
        'alert(1)',
        '<span>t</span>',
        '<a target="_blank" rel="noopener noreferrer">j</a>',
        '<a href="HTTPS://e.example/y" target="_blank" rel="noopener noreferrer">k</a>',
        'xy',
        'in svg',
    ]);
    const link = (url) => `<a href="${url}" target="_blank" rel="noopener noreferrer">${url}</a>`;
    assert.deepEqual(result.linked, [
        `см. ${link('https://e.example/x')}.`,
        '<a href="https://a.example" target="_blank" rel="noopener noreferrer">https://b.example</a>',
        `&lt;b&gt;${link('https://c.example/')}»&lt;/b&gt;`,
        `(${link('http://d.example/p?q=1')}), and ${link('https://e.example')}`,
    ]);
    // Chromium reports the handler attributes of the parsed (inert) mark-up as refused by the
    // content policy even though nothing could run them: those reports and nothing else.
    assert.deepEqual(problems.filter((p) => !/Executing inline event handler violates/.test(p)), []);
    assert.equal(problems.length, 3);
    await close();
});

// Outside text may be a megabyte wide and built against the sanitiser: the work is bounded by its
// size, a tag past the cap never joins the text around it into a new one, and nothing is spread
// as call arguments (which throws past some hundred thousand).
test('outside text: megabyte vectors are drawn, cut, with their length; tags past the cap stay text', async () => {
    const megabyte = 1 << 20;
    const {result, problems, close} = await inPage(({sanitizeHtml, linkify, messageNodes, kMaxMarkupChars}, size) => {
        const fill = (unit, length) => unit.repeat(Math.ceil(length / unit.length)).slice(0, length);
        const vectors = {
            breaks: fill('a<br>', size),
            addresses: fill('https://e.example/p ', size),
            joined: fill('<<i>b>', size),
        };
        const drawn = {};
        for (const [name, text] of Object.entries(vectors)) {
            drawn[name] = ['sanitize', 'linkify', 'message'].map((how) => {
                try {
                    const nodes = how === 'sanitize' ? sanitizeHtml(text) : how === 'linkify' ? linkify(text) : messageNodes(text);
                    const box = document.createElement('div');
                    box.append(nodes);
                    return [box.textContent.length <= kMaxMarkupChars + 60, box.textContent.endsWith(`(сообщение сокращено: ${size.toLocaleString('ru-RU')} знаков)`),
                            box.querySelectorAll('*:not(br)').length];
                } catch (error) {
                    return String(error);
                }
            });
        }
        // Just under the bound, both vectors are worked in full.
        const box = (nodes) => {
            const element = document.createElement('div');
            element.append(nodes);
            return element;
        };
        const under = {
            breaks: box(messageNodes(fill('a<br>', kMaxMarkupChars))).querySelectorAll('br').length,
            addresses: box(messageNodes(fill('https://e.example/p ', kMaxMarkupChars))).querySelectorAll('a').length,
        };
        // 2,000 tags, then a tag that only removing the inner one would make.
        const joined = box(sanitizeHtml(`${'<i>x</i>'.repeat(1000)}<<i>b>bold<</i>/b>`));
        return {drawn, under, joinedBold: joined.querySelectorAll('b').length, joinedTail: joined.textContent.slice(-18)};
    }, megabyte);
    const cut = [true, true, 0];
    assert.deepEqual(result.drawn, {breaks: [cut, cut, cut], addresses: [cut, cut, cut], joined: [cut, cut, cut]});
    assert.deepEqual(result.under, {breaks: 4000, addresses: 1000});
    assert.equal(result.joinedBold, 0);
    assert.equal(result.joinedTail, '<<i>b>bold<</i>/b>', 'shown as it came');
    assert.deepEqual(problems, []);
    await close();
});

test('sparkline: points from the bottom margin up to the top, nothing below two values; a sharp canvas; a picture drawn once', async () => {
    const {result, problems, close} = await inPage(({sparklinePaths, sparklineChart, drawSparkline}) => {
        const chart = sparklineChart(60, 20);
        document.body.append(chart);
        const isBlank = () => chart.getContext('2d').getImageData(0, 0, chart.width, chart.height).data.every((byte) => byte === 0);
        drawSparkline(chart, [5]);
        const blank = isBlank();
        drawSparkline(chart, [0, 10]);
        // The line ends at the top right: the last column is drawn near the top, not at the bottom.
        const column = chart.getContext('2d').getImageData(chart.width - 1, 0, 1, chart.height).data;
        const alphaAt = (y) => column[y * 4 + 3];
        // The same picture is not drawn again (a drawing makes the page paint); another one is.
        chart.getContext('2d').clearRect(0, 0, chart.width, chart.height);
        drawSparkline(chart, [0, 10]);
        const sameLeftAlone = isBlank();
        drawSparkline(chart, [10, 0]);
        const otherDrawn = !isBlank();
        return {
            sameLeftAlone,
            otherDrawn,
            two: sparklinePaths([0, 10], 120, 28),
            one: sparklinePaths([5], 120, 28),
            flat: sparklinePaths([0, 0], 10, 10).line,
            size: [chart.style.width, chart.style.height, chart.width / 60 === chart.height / 20],
            blank,
            drawn: [alphaAt(2) > 0, alphaAt(Math.round(chart.height * 0.9)) < 255],
        };
    });
    assert.deepEqual(result, {
        sameLeftAlone: true,
        otherDrawn: true,
        two: {line: 'M0.0,26.0 L120.0,2.0', area: 'M0,28 L0.0,26.0 L120.0,2.0 L120,28 Z'},
        one: null,
        flat: 'M0.0,8.0 L10.0,8.0',
        size: ['60px', '20px', true],
        blank: true,
        drawn: [true, true],
    });
    assert.deepEqual(problems, []);
    await close();
});

test('modals: one at a time, the next when the first is answered; Esc cancels; a close pressed twice counts once', async () => {
    const {result, problems, close} = await inPage(({openModal, confirmDialog, showTextModal, h}) => {
        const open = () => document.body.classList.contains('modal-open');
        const titles = () => [...document.querySelectorAll('.modal-title')].map((t) => t.textContent);
        const esc = () => document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true, cancelable: true}));
        const log = [];
        const first = openModal(h('span', {class: 'bold'}, 'Имя <b>'), (body) => body.append('one'), () => log.push('first closed'));
        const title = document.querySelector('.modal-title').innerHTML;
        confirmDialog('Выход', 'Точно?', () => log.push('ok'), 'Да', 'Отмена', () => log.push('cancelled'));
        const waiting = openModal('Третий', null, () => log.push('third closed'));
        const states = [titles(), open()];
        first();
        first();
        states.push(titles(), open());
        // A dialog still waiting can be given up: it never shows.
        waiting();
        esc();
        states.push(titles(), open());
        esc();
        showTextModal('Текст', 'длинный');
        esc();
        confirmDialog('Выход', 'Точно?', () => log.push('ok'), 'Выйти');
        document.querySelector('.confirm-actions .btn-cta:not(.secondary-cta)').click();
        return {title, states, log, open: open(), left: document.querySelectorAll('.modal-overlay').length};
    });
    assert.deepEqual(result, {
        title: '<span class="bold">Имя &lt;b&gt;</span>',
        states: [['Имя <b>'], true, ['Выход'], true, [], false],
        log: ['first closed', 'third closed', 'cancelled', 'ok'],
        open: false,
        left: 0,
    });
    assert.deepEqual(problems, []);
    await close();
});

test('a scope undoes its timers and listeners and makes nothing once disposed', async () => {
    const {result, problems, close} = await inPage(async ({createScope, createLatest}) => {
        const log = [];
        const scope = createScope();
        const child = scope.child();
        scope.every(5, () => log.push('tick'));
        child.after(5, () => log.push('child timer'));
        scope.on(window, 'custom', () => log.push('heard'));
        scope.add(() => log.push('cleanup'));
        scope.dispose();
        window.dispatchEvent(new Event('custom'));
        scope.after(1, () => log.push('late timer'));
        scope.add(() => log.push('late cleanup runs at once'));
        await new Promise((resolve) => setTimeout(resolve, 30));
        const latest = createLatest();
        const a = latest.begin();
        const b = latest.begin();
        return {log, childDisposed: child.disposed, latest: [a(), b()]};
    });
    assert.deepEqual(result, {log: ['cleanup', 'late cleanup runs at once'], childDisposed: true, latest: [false, true]});
    assert.deepEqual(problems, []);
    await close();
});

test('the chime is two tones 90 ms apart; a desktop notice asks for permission first', async () => {
    const opened = await rig.open('/styled.html', {
        'op:notification_permission_granted': {reply: false},
        'op:notification_request_permission': {reply: 'granted'},
    });
    const chimes = await opened.page.evaluate(async () => {
        const {playChime, createDesktopNotices} = await import('/src/widgets/attention.js');
        playChime();
        const notices = createDesktopNotices();
        await notices.ensurePermission();
        await notices.notifyDesktop('Velka VPN', 'Ответ поддержки');
        return window.__fakeBridge.chimes;
    });
    assert.deepEqual(chimes.map((c) => c.frequency), [880, 1320]);
    assert.ok(Math.abs(chimes[1].offset - chimes[0].offset - 90) <= 1, JSON.stringify(chimes));
    assert.deepEqual((await sentOps(opened.page)).map((m) => [m.op, m.args]), [
        ['notification_permission_granted', {}],
        ['notification_request_permission', {}],
        ['notification_show', {title: 'Velka VPN', body: 'Ответ поддержки'}],
    ]);
    assert.deepEqual(opened.problems, []);
    await opened.close();
});

// The blurred backdrop can take long to draw on a loaded machine: the card is at full opacity from
// the first frame, with its backdrop, so it never waits behind a blur with nothing on it.
test('a dialog\'s card is drawn in the same frame as its backdrop', async () => {
    const {result, problems, close} = await inPage(async ({openModal, confirmDialog}) => {
        const ota = await import('/src/screens/ota/ota.js');
        const opened = {
            modal: () => openModal('Окно', (body) => body.append('текст')),
            confirm: () => confirmDialog('Выход', 'Вы точно хотите выйти из профиля?', () => {}),
            update: () => ota.openUpdateDialog({version: '0.2.33', current: '0.2.32', notes: '', required: true}),
        };
        const out = {};
        for (const [name, open] of Object.entries(opened)) {
            open();
            const card = [...document.querySelectorAll('.modal-card')].at(-1);
            // Every animation of the page at its first frame.
            for (const animation of document.getAnimations()) {
                animation.pause();
                animation.currentTime = 0;
            }
            let opacity = 1;
            for (let e = card; e; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity);
            out[name] = opacity;
            for (const animation of document.getAnimations()) animation.finish();
        }
        return out;
    });
    assert.deepEqual(result, {modal: 1, confirm: 1, update: 1});
    assert.deepEqual(problems, []);
    await close();
});
