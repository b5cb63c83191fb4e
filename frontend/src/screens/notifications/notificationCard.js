// The maker's notifications on the main screen. Their behaviour arrives with its own change; the
// frame calls these at the moments the screen names.

export function loadNotificationCard() {}

// Checks for new notifications (at start, every 30,000 ms, on focus and visibility).
export function pollNotifications() {}
