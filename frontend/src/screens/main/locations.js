// The locations side panel: list, search, favourites, width handle, news channel button. Its
// behaviour arrives with its own change; the frame calls these at the moments the screen names.

// Restores the side panel's width (side_w) while the regions are built.
export function restoreSideWidth() {}

// Binds the search field and the list's controls.
export function bindLocations() {}

export function renderLocationList() {}

export function showNewsChannel() {}

// The automatic choice of a location (the fastest measured one for kinds other than "wg").
export function applyAutoServer() {}

// The protocol switch; silent skips the confirmation.
export function switchKind() {}

// A service's name without flag emoji, its white space collapsed.
export function cleanServiceName(name) {
    return String(name ?? '').replace(/[\u{1F1E6}-\u{1F1FF}]/gu, '').replace(/\s+/g, ' ').trim();
}
