// The support badge and the developers' replies on the main screen. Their behaviour arrives with
// their own change; the frame calls them at the moments the screen names.

// Checks for new support replies (at start, every 20,000 ms and on each window focus).
export function pollSupportBadge() {}

// Marks the support replies as seen (the support button, the tray).
export function markSupportSeen() {}

// Checks for developers' replies (at start and every 60,000 ms).
export function pollDeveloperReplies() {}
