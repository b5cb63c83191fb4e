// The locations side panel: list, search, favourites, width handle, news channel button. Its
// behaviour arrives with its own change; the frame calls these at the moments the screen names.

// Restores the side panel's width (side_w) while the regions are built.
export function restoreSideWidth() {}

// Binds the search field and the list's controls.
export function bindLocations() {}

export function renderLocationList() {}

export function showNewsChannel() {}
