// Starts the first-run tour (the onboarding chunk) when it is due. It arrives with its own change.
export function maybeStartOnboarding() {}
