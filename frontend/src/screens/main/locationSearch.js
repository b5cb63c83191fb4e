// The location search of the side panel, which the list and the Ping button both follow: a
// location matches when its cleaned name or its code holds the search text (lower case, trimmed).
export function matchesSearch(node, query) {
    return !query || node.name.toLowerCase().includes(query) || node.code.toLowerCase().includes(query);
}
