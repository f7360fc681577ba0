// The Platform application has no page of its own: the desktop starts its
// client program (bin/quovanta-client) for server links.
export function activate() {}
