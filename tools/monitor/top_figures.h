/* The arithmetic of the top: shares of a thread's time and rates from two
 * readings of counts that only grow. C and C++, so that a test can check it. */
#ifndef ZOVTAR_TOOLS_TOP_FIGURES_H
#define ZOVTAR_TOOLS_TOP_FIGURES_H

#include <stdint.h>

/* The share (0 to 1) of the sampler's looks between two readings that found
 * a thread in a call: `hits` counted the looks that found it there,
 * `looks` every look. -1 when no look was taken in between, so that no share
 * can be told; counts that went back (another core) count as none. For the
 * workers, whose hits are summed over threads, the result is the number of
 * them busy on average and may pass 1. */
static inline double TopShare(uint64_t hitsBefore, uint64_t hitsAfter, uint64_t looksBefore,
                              uint64_t looksAfter) {
    if (looksAfter <= looksBefore) return -1.0;
    if (hitsAfter < hitsBefore) return 0.0;
    return (double)(hitsAfter - hitsBefore) / (double)(looksAfter - looksBefore);
}

/* Per second, from two readings `seconds` apart; 0 when they are not apart. */
static inline double TopRate(uint64_t before, uint64_t after, double seconds) {
    if (!(seconds > 0.0) || after < before) return 0.0;
    return (double)(after - before) / seconds;
}

#endif /* ZOVTAR_TOOLS_TOP_FIGURES_H */
