// The floating report button of the sign-in and main screens. It arrives with its own change;
// it is made through the screen's scope, which removes it with the screen.
// options: {screen} on the main screen, {onSignInScreen: true} on the sign-in screen.
export function createBugButton(scope, options) {}
