// The view host: one view at a time in place of the shell, one transition at a time (a second
// open or close during a transition is dropped), and the open view's veto before it is left.

export function createViewHost(screen, views, {onModeChange}) {
    let open = null; // {id, root, scope, beforeLeave}
    let transition = false;
    const {el} = screen;

    // Runs the open view's clean-ups and removes it.
    function closeOpen() {
        if (!open) return;
        const leaving = open;
        open = null;
        leaving.scope.dispose();
        leaving.root.remove();
        el.tbAction.replaceChildren();
    }

    async function mayLeave() {
        if (!open?.beforeLeave) return true;
        try {
            return (await open.beforeLeave()) !== false;
        } catch (error) {
            console.error('view veto failed', error);
            return true;
        }
    }

    function viewContext(entry) {
        return {
            close: () => closeView(),
            navigate: (id) => openView(id),
            onLogout: () => screen.callbacks.onLogout(),
            setBeforeLeave: (fn) => {
                entry.beforeLeave = typeof fn === 'function' ? fn : null;
            },
            registerCleanup: (fn) => entry.scope.add(fn),
            setHeaderAction: (element) => {
                if (open !== entry) return;
                el.tbAction.replaceChildren(...(element ? [element] : []));
            },
            scope: entry.scope,
        };
    }

    async function openView(id) {
        if (transition || !Object.hasOwn(views, id) || open?.id === id || screen.scope.disposed) return;
        transition = true;
        try {
            if (!(await mayLeave()) || screen.scope.disposed) return;
            closeOpen();
            const root = document.createElement('div');
            root.className = 'view-root';
            const entry = {id, root, scope: screen.scope.child(), beforeLeave: null};
            el.viewContent.append(root);
            open = entry;
            el.shell.hidden = true;
            el.viewContent.hidden = false;
            onModeChange({id, label: views[id].label ?? ''});
            screen.scope.frame(() => el.viewContent.classList.add('show'));
            try {
                const render = await views[id].load();
                if (open === entry) await render(root, viewContext(entry));
            } catch (error) {
                console.error('view load failed', error);
            }
        } finally {
            transition = false;
        }
    }

    async function closeView() {
        if (transition || !open) return;
        transition = true;
        try {
            if (!(await mayLeave()) || screen.scope.disposed) return;
            closeOpen();
            el.viewContent.hidden = true;
            el.viewContent.classList.remove('show');
            el.shell.hidden = false;
            onModeChange(null);
        } finally {
            transition = false;
        }
    }

    // Teardown: the open view closes without being asked.
    screen.scope.add(closeOpen);

    return {openView, closeView, get openId() { return open?.id ?? null; }};
}
