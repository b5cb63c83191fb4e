// The four views the main screen shows in place of its own content, each loaded on first use as a
// chunk of its own (a literal import path per view, so the bundler makes the chunk).

export const viewRegistry = Object.freeze({
    account: {
        label: 'Аккаунт',
        load: async () => (await import('../account/accountView.js')).renderAccountView,
    },
    split: {
        label: 'Раздельное туннелирование',
        load: async () => (await import('../split/splitView.js')).renderSplitView,
    },
    support: {
        label: 'Поддержка',
        load: async () => (await import('../support/supportView.js')).renderSupportView,
    },
    logs: {
        label: 'Журнал',
        load: async () => (await import('../logs/logsView.js')).renderLogsView,
    },
});

// The module system keeps a loaded chunk, so a second call reuses it.
export async function loadView(id) {
    if (!Object.hasOwn(viewRegistry, id)) throw new Error(`unknown view: ${id}`);
    const render = await viewRegistry[id].load();
    if (typeof render !== 'function') throw new Error(`view ${id} has no render export`);
    return render;
}
