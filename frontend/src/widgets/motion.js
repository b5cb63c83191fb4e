// Endless animations stand still while nobody can see the window: hidden to the tray, minimised,
// or behind the page's own visibility. The web view reports its visibility to the page; the shell
// also says when its window is hidden or minimised ("window:visibility" with "hidden" or
// "visible"), where the desktop does not tell the web view. The mark `data-still` on the root
// pauses every animation (base.css) and lifts when the window is seen again.

// Follows both reports for as long as `scope` lives.
export function followWindowVisibility(scope) {
    let shellHidden = false;
    const apply = () => {
        const still = shellHidden || document.visibilityState === 'hidden';
        document.documentElement.toggleAttribute('data-still', still);
    };
    scope.on(document, 'visibilitychange', apply);
    scope.listen('window:visibility', (payload) => {
        shellHidden = payload === 'hidden';
        apply();
    });
    scope.add(() => document.documentElement.removeAttribute('data-still'));
    apply();
}
