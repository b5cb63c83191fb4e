// The first page: shows that the page runs and that the core answers through the bridge.
import {appCommands} from '../../core/commands.js';

const kProductName = 'Velka VPN';

export async function renderAlivePage(root) {
    root.replaceChildren();
    const page = document.createElement('main');
    page.className = 'alive';
    page.dataset.state = 'waiting';

    const name = document.createElement('div');
    name.className = 'alive-name';
    name.textContent = kProductName;

    const status = document.createElement('p');
    status.className = 'alive-status';
    status.textContent = 'Запуск…';

    page.append(name, status);
    root.append(page);

    try {
        const version = await appCommands.appVersion();
        status.textContent = `Клиент запущен · версия ${version}`;
        page.dataset.state = 'ready';
    } catch (error) {
        // Error texts come from outside the page: text only, never mark-up.
        status.textContent = `Ядро не отвечает: ${error}`;
        page.dataset.state = 'error';
    }
}
