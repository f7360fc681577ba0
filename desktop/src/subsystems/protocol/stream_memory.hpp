#pragma once
// How a subsystem program that relays streams has its allocator keep the
// buffers of the stream.
//
// A relayed stream allocates and frees buffers of 64 KiB to 1 MiB for each
// run of lines: the lines read at once, the joined output lines, a route's
// run of payloads, a page's held writes. With the C library's defaults such
// a buffer is mapped for itself and unmapped when freed, or the top of the
// heap is given back once it is freed, so the next run faults every page in
// again; and every unmapping in a program with several threads stops the
// others while their address translations are dropped. Kept in the heap,
// the stream goes on in the same pages.

namespace quovanta::subsystems::protocol {

// Blocks up to 4 MiB come from the heap, and up to 16 MiB freed at its top
// stay for later blocks before they go back to the system. Called once,
// first thing in main (before any thread starts).
void keep_stream_buffers_in_the_heap();

}  // namespace quovanta::subsystems::protocol
