// The Ping button and the speed test. Its behaviour arrives with its own change.

// Binds the Ping button and subscribes to the speed-test events through screen.scope.
export function bindPingButton() {}
