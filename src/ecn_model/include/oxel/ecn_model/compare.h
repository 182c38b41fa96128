#pragma once

namespace oxel::ecn {

// Comparison of prices, quantities and rates given as doubles, with a tolerance of 1e-9: `a` counts
// as at most `b` when it is below `b` or above it by no more than 1e-9. So `LessOrEqual(x, 0.0)` is
// true for 0, every negative value and every value up to 1e-9, and false for NaN.
inline bool LessOrEqual(double a, double b) { return a - b <= 1e-9; }

}  // namespace oxel::ecn
