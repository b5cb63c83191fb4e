// The support chat inside the main screen, opened from the title bar's support button.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {finishAnimations, heldCount, pageRig, release, rescript, screenshot, sentCommands, untilSent} from '../../../testing/harness.js';
import {openMainScreen} from '../../../testing/screens.js';

const rig = pageRig({build: true});

// The view's own loads come after the main screen's first badge poll.
async function openChat(script = {}, options = {}) {
    const opened = await openMainScreen(rig, script, options);
    await untilSent(opened.page, 'support_messages');
    await opened.page.locator('#supportBtn').click();
    await opened.page.locator('#chat').waitFor();
    await untilSent(opened.page, 'support_messages', 2);
    await opened.page.clock.runFor(50);
    return opened;
}

const message = (role, text, createdAt = '2025-03-07T10:00:00Z') => ({role, message: text, created_at: createdAt});
const chatLoads = async (page) => (await sentCommands(page, 'support_messages')).length;

test('no messages: the invitation; the chat is polled every 4,000 ms while open', async () => {
    const {page, problems, close} = await openChat({'cmd:support_messages': {reply: []}});
    assert.equal(await page.locator('#chat').textContent(), 'Напишите нам — оператор ответит здесь.');
    assert.equal(await page.locator('#msgInput').getAttribute('placeholder'), 'Напишите сообщение…');
    assert.equal(await page.locator('#msgInput').evaluate((input) => input === document.activeElement), true);
    const before = await chatLoads(page);
    await page.clock.runFor(4000);
    assert.equal(await chatLoads(page), before + 1);
    await page.locator('#tbBack').click();
    await page.locator('#chat').waitFor({state: 'detached'});
    await page.clock.runFor(12000);
    assert.equal(await chatLoads(page), before + 1, 'the badge poll (20 s) has not come yet; the chat poll stopped');
    assert.deepEqual(problems, []);
    await close();
});

test('operator mark-up is sanitised and linked; the user\'s text is text; a link opens in the system browser', async () => {
    const {page, problems, close} = await openChat({'cmd:support_messages': {reply: [
        message('user', '<b>u</b> https://mine.example', '2025-03-07T09:59:00Z'),
        message('operator', '<b>x</b><script>s</script><img src=x><a href="javascript:1">j</a> see https://e.example/a.'),
        message('bot', 'hi', 'not a date'),
        message('operator', 'без разметки: https://p.example/b, да'),
    ]}});
    const bubbles = page.locator('#chat .bubble');
    assert.equal(await bubbles.count(), 4);
    assert.deepEqual(await bubbles.nth(3).locator('a').evaluateAll((as) => as.map((a) => a.getAttribute('href'))), ['https://p.example/b']);
    assert.equal(await bubbles.nth(3).locator('.bubble-text').textContent(), 'без разметки: https://p.example/b, да');
    const mine = bubbles.nth(0);
    assert.equal(await mine.evaluate((b) => b.classList.contains('me')), true);
    assert.equal(await mine.locator('.bubble-text').textContent(), '<b>u</b> https://mine.example');
    assert.equal(await mine.locator('a, b').count(), 0);
    assert.match(await mine.locator('.bubble-time').textContent(), /^07\.03\.2025, \d\d:\d\d:00$/);

    const operator = bubbles.nth(1).locator('.bubble-text');
    assert.equal(await operator.locator('b').textContent(), 'x');
    assert.equal(await operator.locator('img, script').count(), 0);
    assert.equal(await operator.textContent(), 'xsj see https://e.example/a.');
    const links = await operator.locator('a').evaluateAll((as) => as.map((a) => [a.textContent, a.getAttribute('href')]));
    assert.deepEqual(links, [['j', null], ['https://e.example/a', 'https://e.example/a']]);
    assert.equal(await bubbles.nth(2).locator('.bubble-time').count(), 0, 'an unreadable time shows nothing');

    await operator.locator('a', {hasText: 'j'}).click();
    await operator.locator('a', {hasText: 'https://e.example/a'}).click();
    await untilSent(page, 'open_external');
    assert.deepEqual((await sentCommands(page, 'open_external')).map((m) => m.args), [{url: 'https://e.example/a'}]);
    assert.equal(new URL(page.url()).pathname, '/styled.html', 'the page itself never navigates');
    assert.deepEqual(problems, []);
    await close();
});

test('a megabyte message is shown cut with its length, and the messages around it are drawn', async () => {
    const huge = 'a<br>'.repeat(209716);
    const addresses = 'https://e.example/p '.repeat(52429);
    const {page, problems, close} = await openChat({'cmd:support_messages': {reply: [
        message('operator', 'до'),
        message('operator', huge),
        message('operator', addresses),
        message('operator', 'после https://e.example/z'),
    ]}});
    const bubbles = page.locator('#chat .bubble .bubble-text');
    assert.equal(await bubbles.count(), 4);
    assert.equal(await bubbles.nth(0).textContent(), 'до');
    // [length shown, how it ends, elements but the line break]
    const shown = (bubble) => bubble.evaluate((b) => [b.textContent.length, b.textContent.slice(-40).replace(/\s/g, ' '), b.querySelectorAll('*:not(br)').length]);
    const tail = '…(сообщение сокращено: 1 048 580 знаков)';
    assert.deepEqual(await shown(bubbles.nth(1)), [20000 + tail.length, tail.slice(-40), 0]);
    assert.deepEqual(await shown(bubbles.nth(2)), [20000 + tail.length, tail.slice(-40), 0]);
    assert.equal(await bubbles.nth(3).locator('a').getAttribute('href'), 'https://e.example/z');
    await page.clock.runFor(4000);
    assert.equal(await bubbles.count(), 4);
    assert.deepEqual(problems, []);
    await close();
});

test('the rating box for a closed, unrated ticket; rated, the ticket is not asked again in this view', async () => {
    // [ticket, box shown]
    const cases = [
        [{status: 'Closed', rating: null}, true],
        [{status: 'resolved'}, true],
        [{status: 'Закрыт', rating: null}, true],
        [{status: 'closed', rating: 4}, false],
        [{status: 'open', rating: null}, false],
        [null, false],
    ];
    const table = await openChat({'cmd:support_messages': {reply: []}});
    for (const [ticket, shown] of cases) {
        await rescript(table.page, 'cmd:support_ticket', {reply: ticket});
        const asked = (await sentCommands(table.page, 'support_ticket')).length;
        await table.page.locator('#tbBack').click();
        await table.page.locator('#supportBtn').click();
        await untilSent(table.page, 'support_ticket', asked + 1);
        await table.page.clock.runFor(10);
        assert.equal(await table.page.locator('.rate-box').count(), shown ? 1 : 0, JSON.stringify(ticket));
        if (shown) {
            assert.equal(await table.page.locator('.rate-prompt').textContent(), 'Оцените работу поддержки:');
            assert.deepEqual(await table.page.locator('.rate-box .star').evaluateAll((stars) => stars.map((s) => s.title)), ['1', '2', '3', '4', '5']);
        }
    }
    assert.deepEqual(table.problems, []);
    await table.close();

    const {page, problems, close} = await openChat({
        'cmd:support_ticket': {reply: {status: 'Closed', rating: null}},
        'cmd:support_messages': {reply: []},
        'cmd:support_rate': {replies: [{error: `нет связи ${'я'.repeat(150)}`}, {reply: null}]},
    });
    await page.locator('.rate-box').waitFor();
    await page.locator('.rate-box .star').nth(2).hover();
    assert.equal(await page.locator('.rate-box .star.hot').count(), 3);
    await page.mouse.move(0, 300);
    assert.equal(await page.locator('.rate-box .star.hot').count(), 0);
    await page.locator('.rate-box .star').nth(3).click();
    await page.clock.runFor(10);
    assert.equal(await page.locator('.rate-prompt').textContent(), `нет связи ${'я'.repeat(110)}`);
    assert.equal(await page.locator('.rate-box .star').count(), 5);
    await page.clock.runFor(4000);
    assert.equal(await page.locator('.rate-prompt').textContent(), `нет связи ${'я'.repeat(110)}`, 'a poll keeps the box as it stands');
    await finishAnimations(page);
    await page.locator('.rate-box .star').nth(4).click();
    await page.locator('.rate-thanks').waitFor();
    assert.equal(await page.locator('#rateSlot').textContent(), 'Спасибо за оценку!');
    assert.deepEqual((await sentCommands(page, 'support_rate')).map((m) => m.args.rating), [4, 5]);
    const asked = (await sentCommands(page, 'support_ticket')).length;
    await page.clock.runFor(12000);
    assert.equal((await sentCommands(page, 'support_ticket')).length, asked);
    assert.deepEqual(problems, []);
    await close();
});

test('sending: logs attached or put into the text, each note for 4,000 ms; a failure keeps the text', async () => {
    // [support_send step, note]
    const cases = [
        [{reply: 2}, '✓ Логи приложены к обращению (2)'],
        [{reply: 0}, 'Логи добавлены в текст сообщения'],
    ];
    const sent = await openChat({'cmd:support_messages': {reply: []}});
    for (const [answer, note] of cases) {
        const {page} = sent;
        await rescript(page, 'cmd:support_send', answer);
        await page.locator('#attachLogsBtn').click();
        assert.equal(await page.locator('#attachLogsBtn').getAttribute('aria-pressed'), 'true');
        assert.equal(await page.locator('#attachLogsBtn [data-icon]').getAttribute('data-icon'), 'check');
        await page.locator('#msgInput').fill('  не работает  ');
        const before = (await sentCommands(page, 'support_send')).length;
        await page.locator('#sendBtn').click();
        await untilSent(page, 'support_send', before + 1);
        assert.deepEqual((await sentCommands(page, 'support_send'))[before].args, {message: 'не работает', attachLogs: true});
        await page.clock.runFor(10);
        assert.equal(await page.locator('#sendErr').textContent(), note);
        assert.equal(await page.locator('#sendErr').evaluate((e) => e.classList.contains('ok')), true);
        assert.equal(await page.locator('#msgInput').inputValue(), '');
        assert.equal(await page.locator('#attachLogsBtn').getAttribute('aria-pressed'), 'false');
        await page.clock.runFor(3980);
        assert.equal(await page.locator('#sendErr').isVisible(), true);
        await page.clock.runFor(30);
        assert.equal(await page.locator('#sendErr').isHidden(), true);
    }
    assert.deepEqual(sent.problems, []);
    await sent.close();

    const long = `Нет связи с сервером. ${'Проверьте интернет. '.repeat(12)}`;
    const {page, problems, close} = await openChat({'cmd:support_messages': {reply: []}, 'cmd:support_send': {error: long, after: 100}});
    await page.locator('#msgInput').fill('привет');
    await page.locator('#msgInput').press('Enter');
    await untilSent(page, 'support_send');
    assert.equal(await page.locator('#sendBtn').isDisabled(), true);
    assert.equal(await page.locator('#msgInput').isDisabled(), true);
    await page.locator('#sendBtn').evaluate((b) => b.click());
    await page.clock.runFor(110);
    assert.equal((await sentCommands(page, 'support_send')).length, 1, 'one message in flight');
    assert.equal(await page.locator('#sendErr').textContent(), `Не удалось отправить: ${long}`);
    assert.equal(await page.locator('#sendErr').evaluate((e) => e.classList.contains('danger')), true);
    assert.equal(await page.locator('#msgInput').inputValue(), 'привет');
    assert.equal(await page.locator('#sendBtn').isDisabled(), false);
    assert.equal(await page.locator('#msgInput').evaluate((input) => input === document.activeElement), true);
    assert.deepEqual((await sentCommands(page, 'support_send'))[0].args, {message: 'привет', attachLogs: false});
    assert.deepEqual(problems, []);
    await close();
});

test('Shift+Enter makes a line, Enter sends; the text area grows to 140 px', async () => {
    const {page, problems, close} = await openChat({'cmd:support_messages': {reply: []}, 'cmd:support_send': {hold: true}});
    const input = page.locator('#msgInput');
    const height = () => input.evaluate((e) => e.getBoundingClientRect().height);
    const oneRow = await height();
    await input.pressSequentially('a');
    await input.press('Shift+Enter');
    await input.pressSequentially('b');
    assert.equal(await input.inputValue(), 'a\nb');
    assert.ok(await height() > oneRow);
    for (let i = 0; i < 10; i++) await input.press('Shift+Enter');
    assert.equal(Math.round(await height()), 140);
    assert.deepEqual(await sentCommands(page, 'support_send'), []);
    await input.press('Enter');
    await untilSent(page, 'support_send');
    // The rig records the call before it holds its reply: give the hold a moment to follow.
    for (let i = 0; i < 100 && await heldCount(page, 'cmd:support_send') !== 1; i++) await page.waitForTimeout(10);
    assert.equal(await heldCount(page, 'cmd:support_send'), 1);
    assert.deepEqual(problems, []);
    await close();
});

test('a poll that brings nothing new changes nothing; new messages follow the bottom only within 60 px', async () => {
    const many = Array.from({length: 300}, (_, i) => message(i % 3 ? 'operator' : 'user', `<b>сообщение</b> ${i} https://e.example/${i}`,
                                                                `2025-03-07T10:${String(Math.floor(i / 60)).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}Z`));
    const {page, problems, close} = await openChat({'cmd:support_messages': {fn: () => window.__messages}}, {
        storage: {},
    });
    await page.evaluate((many) => (window.__messages = many), many);
    await page.clock.runFor(4000);
    await page.clock.runFor(10);
    const chat = page.locator('#chat');
    assert.equal(await chat.locator('.bubble').count(), 300);
    const gap = () => chat.evaluate((c) => c.scrollHeight - c.scrollTop - c.clientHeight);
    await chat.evaluate((c) => (c.scrollTop = c.scrollHeight));

    await page.evaluate(() => {
        window.__mutations = 0;
        new MutationObserver((records) => (window.__mutations += records.length))
            .observe(document.getElementById('chat'), {childList: true, subtree: true, characterData: true, attributes: true});
    });
    await page.clock.runFor(8000);
    assert.equal(await page.evaluate(() => window.__mutations), 0);

    await page.evaluate(() => window.__messages.push({role: 'operator', message: 'ещё', created_at: ''}));
    await chat.evaluate((c) => (c.scrollTop = c.scrollHeight - c.clientHeight - 50));
    await page.clock.runFor(4000);
    // Bubbles out of view have an estimated height until they come near it: the bottom is kept
    // within a few pixels, where not following would leave the new bubble below (over 100 px).
    await page.clock.runFor(50);
    assert.ok(await gap() < 30, `within 60 px: follows (${await gap()})`);

    await page.evaluate(() => window.__messages.push({role: 'operator', message: 'и ещё', created_at: ''}));
    await chat.evaluate((c) => (c.scrollTop = 200));
    await page.clock.runFor(4000);
    assert.equal(await chat.locator('.bubble').count(), 302);
    assert.equal(await chat.evaluate((c) => c.scrollTop), 200, 'scrolled up: kept');
    assert.deepEqual(problems, []);
    await close();
});

test('an older poll answering after a send\'s newer load is not shown (the sent message stays)', async () => {
    const {page, problems, close} = await openChat({
        'cmd:support_messages': {replies: [{reply: []}, {reply: []}, {hold: true}, {reply: [message('user', 'отправлено')]}]},
        'cmd:support_send': {reply: 0},
    });
    await page.clock.runFor(4000);
    await untilSent(page, 'support_messages', 3);
    assert.equal(await heldCount(page, 'cmd:support_messages'), 1);
    await page.locator('#msgInput').fill('отправлено');
    await page.locator('#sendBtn').click();
    await untilSent(page, 'support_messages', 4);
    await page.clock.runFor(10);
    assert.equal(await page.locator('#chat .bubble-text').textContent(), 'отправлено');
    await release(page, 'cmd:support_messages', {reply: []});
    await page.clock.runFor(10);
    assert.equal(await page.locator('#chat .bubble').count(), 1);
    assert.deepEqual(problems, []);
    await close();
});

test('screenshots: the chat with operator formatting and the rating box, light and dark', async () => {
    const script = {
        'cmd:support_messages': {reply: [
            message('user', 'Здравствуйте! После обновления не подключается WireGuard.', '2025-03-07T09:40:00Z'),
            message('operator', 'Добрый день! Попробуйте так:<ul><li>выберите <b>другую локацию</b>;</li><li>включите <i>VLESS</i>.</li></ul>Подробнее: https://help.velka.example/wg.', '2025-03-07T09:43:00Z'),
            message('user', 'Помогло, спасибо!', '2025-03-07T09:50:00Z'),
            message('operator', 'Рады помочь. Закрываем обращение.', '2025-03-07T09:51:00Z'),
        ]},
        'cmd:support_ticket': {reply: {status: 'closed', rating: null}},
    };
    for (const dark of [false, true]) {
        const {page, problems, close} = await openChat(script, {dark});
        await page.locator('.rate-box').waitFor();
        await page.locator('#attachLogsBtn').click();
        await page.locator('.rate-box .star').nth(3).hover();
        await finishAnimations(page);
        await screenshot(page, `support-chat-${dark ? 'dark' : 'light'}`);
        assert.deepEqual(problems, []);
        await close();
    }
});

// Last in the file: its megabytes would slow the tests after it in the same browser.
// An operator's text is outside text: however large and deeply nested, the chat draws it. Up to the
// bound of 20,000 characters every element stands at most kMaxNesting deep whichever way the
// sanitiser took (its own reading of plain inline tags, or the parser), and the text survives;
// past it the message is shown as its plain text, cut, with its length.
test('operator messages up to 1 MB, deeply nested, are drawn without a crash', async () => {
    const nested = (open, close, count, middle = 'x') => open.repeat(count) + middle + close.repeat(count);
    const kMegabyte = 1 << 20;
    // [what, role, text]
    const cases = [
        ['2,800 <b>', 'operator', nested('<b>', '</b>', 2800)],
        // Capitals and lists take the parser, which is given up to 2,000 tags.
        ['900 <B>', 'operator', nested('<B>', '</B>', 900)],
        ['1,400 <i><u>', 'operator', nested('<i><u>', '</u></i>', 1400)],
        ['1,999 unclosed <div>', 'operator', '<div>'.repeat(1999) + 'x'],
        ['450 <ul><li>', 'operator', nested('<ul><li>', '</li></ul>', 450)],
        ['600 <a href>', 'operator', nested('<a href="https://e.example/">', '</a>', 600)],
        ['1 MB of <b>', 'operator', nested('<b>', '</b>', Math.floor(kMegabyte / 7))],
        ['1 MB of <i><u>', 'operator', nested('<i><u>', '</u></i>', Math.floor(kMegabyte / 14))],
        ['1 MB of unclosed <div>', 'operator', '<div>'.repeat(Math.floor(kMegabyte / 5)) + 'x'],
        ['1 MB of <ul><li>', 'operator', nested('<ul><li>', '</li></ul>', Math.floor(kMegabyte / 17))],
        ['1 MB of <a href>', 'operator', nested('<a href="https://e.example/">', '</a>', Math.floor(kMegabyte / 33))],
        ['1 MB of the user\'s <b>', 'user', nested('<b>', '</b>', Math.floor(kMegabyte / 7))],
    ];
    const {page, problems, close} = await openChat({'cmd:support_messages': {reply: cases.map(([, role, text]) => message(role, text))}});
    const drawn = await page.evaluate(async () => {
        const {kMaxNesting} = await import('/src/widgets/html.js');
        const depthOf = (node) => Math.max(0, ...[...node.children].map((child) => 1 + depthOf(child)));
        return {
            kMaxNesting,
            bubbles: [...document.querySelectorAll('#chat .bubble-text')].map((text) => ({
                depth: depthOf(text),
                text: text.textContent,
                height: text.getBoundingClientRect().height,
            })),
        };
    });
    assert.equal(drawn.bubbles.length, cases.length);
    drawn.bubbles.forEach((bubble, i) => {
        const [what, role, text] = cases[i];
        if (role === 'user') assert.equal(bubble.text, text, what);
        else if (text.length <= 20000) assert.equal(bubble.text, 'x', what);
        else assert.equal(bubble.text.replace(/\s/g, ' '), `${text.slice(0, 20000)}…(сообщение сокращено: ${text.length.toLocaleString('ru-RU').replace(/\s/g, ' ')} знаков)`, what);
        assert.ok(bubble.height > 0, what);
        if (role === 'user') assert.equal(bubble.depth, 0, what);
        else assert.ok(bubble.depth <= drawn.kMaxNesting, `${what}: ${bubble.depth} levels`);
    });
    // Both ways of reading nested <b> stop at the same depth.
    assert.equal(drawn.bubbles[0].depth, drawn.kMaxNesting);
    assert.equal(drawn.bubbles[1].depth, drawn.kMaxNesting);
    assert.deepEqual(problems, []);
    await close();
});
