// Location records as the list keeps them: names cleaned of flags and of the own-node mark, checks
// of what a reply or a cached record holds, and the choices the server check's results make: the
// automatic location and the order of a checked list.
import {cleanLocationName} from '../../../widgets/format.js';

const kOwnMark = '(твой)';

// Flags out of every name; the first "(твой)" out of own nodes, which get mine. A node that
// needs no change stays the same object.
export function cleanNodeNames(nodes) {
    return nodes.map((node) => {
        const own = node.mine === true || String(node.name).includes(kOwnMark);
        const name = cleanLocationName(node.name);
        if (!own && name === node.name) return node;
        return own ? {...node, name, mine: true} : {...node, name};
    });
}

// Exactly the one node "auto": the backend has no list for this service yet.
export function isAutoOnly(nodes) {
    return Array.isArray(nodes) && nodes.length === 1 && nodes[0]?.code === 'auto';
}

const isNode = (node) => node !== null && typeof node === 'object' && !Array.isArray(node) &&
    typeof node.code === 'string' && typeof node.name === 'string';

// The rows of a get_nodes reply that are locations (an object with text code and name); null
// when the reply is not a list.
export function nodeRows(reply) {
    return Array.isArray(reply) ? reply.filter(isNode) : null;
}

// A cache record {ts, nodes} whose nodes are all locations, or null: a damaged record counts as
// absent, so it cannot stop the list from loading.
export function readNodeCache(record) {
    if (!record || typeof record !== 'object' || !Array.isArray(record.nodes) || !record.nodes.every(isNode)) return null;
    return {ts: Number(record.ts), nodes: record.nodes};
}

// The automatic location: for "wg" the own node, else the first; for other kinds the fastest
// node measured "ok" (an earlier node wins a tie), else the first. null for an empty list. The
// check's results are Maps by code.
export function autoChoice(kind, nodes, testStatus, speedByCode) {
    if (nodes.length === 0) return null;
    if (kind === 'wg') return (nodes.find((node) => node.mine) ?? nodes[0]).code;
    let best = null;
    let bestSpeed = -Infinity;
    for (const node of nodes) {
        if (testStatus.get(node.code) !== 'ok') continue;
        const speed = Number(speedByCode.get(node.code));
        if (Number.isFinite(speed) && speed > bestSpeed) {
            best = node;
            bestSpeed = speed;
        }
    }
    return (best ?? nodes[0]).code;
}

// A checked list's order: reachable locations first by ping ascending, then those without a
// result, then the unreachable ones; ties keep their order. Unchanged while a check runs or
// before any result exists.
export function orderByTestResult(nodes, {pingByCode, testStatus, testRunning}) {
    if (testRunning || testStatus.size === 0) return nodes;
    const rank = (node) => {
        const ping = pingByCode.get(node.code);
        if (typeof ping === 'number' && ping >= 0) return [0, ping];
        return [testStatus.get(node.code) === 'dead' ? 2 : 1, 0];
    };
    return nodes.map((node, index) => ({node, index, rank: rank(node)}))
        .sort((a, b) => a.rank[0] - b.rank[0] || a.rank[1] - b.rank[1] || a.index - b.index)
        .map(({node}) => node);
}
