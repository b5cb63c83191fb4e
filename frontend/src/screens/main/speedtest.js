// The Ping button and the speed test. Its behaviour arrives with its own change.

// Binds the Ping button and subscribes to the speed-test events through screen.scope.
export function bindPingButton() {}

// The test cells of a row (kinds other than "wg"), between the name and the star.
export function testCells() { return []; }

// A press on an element with data-spd in a row.
export function measureServerSpeed() {}
