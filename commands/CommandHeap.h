// The heap of a command that holds a whole listing in memory at once.
#ifndef QV_COMMANDHEAP_H
#define QV_COMMANDHEAP_H

// Sets the process heap up for a short-lived command that allocates tens of
// megabytes and frees them only at exit: the heap grows in large steps that
// the kernel may back with huge pages (a few faults per megabyte instead of
// one per page), blocks of any size come from it, and freed space is kept.
// Call once, at the start of main, before the listing is read; harmless
// where the C library or the kernel offers none of this.
void prepareCommandHeap();

#endif
