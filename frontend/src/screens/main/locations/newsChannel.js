// The button of the maker's news channel at the top of the side panel, with its subscriber count.
import {appCommands} from '../../../core/commands.js';
import {h} from '../../../widgets/dom.js';
import {iconSvg} from '../../../widgets/icons.js';
import {openAddress} from '../../../widgets/openAddress.js';

// Shown when the backend names a channel; the count from the branding, else from the channel.
export async function showNewsChannel(screen) {
    const {el} = screen;
    let branding;
    try {
        branding = await appCommands.getBranding();
    } catch {
        return;
    }
    const url = branding?.news_channel_url;
    if (screen.scope.disposed || typeof url !== 'string' || url === '') return;
    const count = h('span', {id: 'tgChannelCount', class: 'tgchan-n', hidden: true});
    el.tgChannelBtn.replaceChildren(iconSvg('telegram', 17), h('span', {class: 'tgchan-t'}, 'Наш Telegram-канал'), count);
    screen.scope.on(el.tgChannelBtn, 'click', () => openAddress(url));
    el.tgChannelBtn.hidden = false;
    let subscribers = branding.tg_subscribers;
    if (subscribers === null || subscribers === undefined) {
        subscribers = await appCommands.tgSubscribers(url).catch(() => null);
        if (screen.scope.disposed) return;
    }
    if (subscribers !== null && subscribers !== undefined && String(subscribers) !== '') {
        count.textContent = String(subscribers);
        count.hidden = false;
    }
}
