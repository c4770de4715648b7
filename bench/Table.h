// One row of the benchmark table: a figure, the baseline it is measured
// against in the same run, and their ratio. Both benchmark programs print
// rows of this shape, so that scripts/bench shows them as one table.
#ifndef QUILLON_BENCH_TABLE_H
#define QUILLON_BENCH_TABLE_H

#include <cstdio>

inline void PrintTableHeader(FILE* out) {
    std::fprintf(out, "%-46s %12s %-8s  %-37s %12s  %8s  %s\n", "Figure", "Value", "Unit", "Baseline", "Value",
                 "Ratio", "Goal");
}

// The ratio is value / baselineValue unless given: runs that alternate
// between figure and baseline give the median of their paired ratios, which
// a drifting machine disturbs less. The goal, where the row has one, ends
// the line.
inline void PrintRow(FILE* out, const char* figure, double value, const char* unit, const char* baseline,
                     double baselineValue, double pairedRatio = -1.0, const char* goal = "") {
    double ratio = pairedRatio >= 0.0 ? pairedRatio : baselineValue != 0.0 ? value / baselineValue : 0.0;
    std::fprintf(out, "%-46s %12.6g %-8s  %-37s %12.6g  %8.3f%s%s\n", figure, value, unit, baseline,
                 baselineValue, ratio, goal[0] != '\0' ? "  " : "", goal);
    std::fflush(out);
}

inline void PrintSection(FILE* out, const char* title) {
    std::fprintf(out, "-- %s\n", title);
    std::fflush(out);
}

#endif
