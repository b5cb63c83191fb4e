// Scrolling a box to its end when part of its content is laid out only near the visible part
// (content-visibility: auto): what lies below has an estimated height until it comes into view.

// Sets element to its end now and again two frames later, once the content there has its real
// height, unless the user has scrolled meanwhile. The frames are the scope's.
export function scrollToEnd(scope, element) {
    element.scrollTop = element.scrollHeight;
    const placed = element.scrollTop;
    scope.frame(() => scope.frame(() => {
        if (element.scrollTop === placed) element.scrollTop = element.scrollHeight;
    }));
}
