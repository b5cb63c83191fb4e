// The split tunnelling view: its screens arrive with their own change; until then it renders
// nothing and the main screen shows its title and back button.
export function renderSplitView() {}
