// The arithmetic every margin is built with (docs/exactness.md §1): the unit roundoff
// of single precision, the most a product loses to underflow, gamma_k, and the
// rounding up that keeps a double-precision margin above its real value.
#pragma once

namespace tavrin_l2::detail {

// Unit roundoff u of single precision, and eta, the most a product can lose to
// underflow (half the smallest subnormal). Every float operation on finite values
// returns (exact)(1 + e) + h with |e| <= u, and h = 0 except for products, where
// |h| <= eta (§1.1).
constexpr double kUnit = 0x1p-24;
constexpr double kEta = 0x1p-150;

// gamma_k = k u / (1 - k u): the relative error of k successive roundings (§1.1).
inline double gamma_of(double k) { return k * kUnit / (1.0 - k * kUnit); }

// Margins are built in double from non-negative terms: a value that went through at
// most `roundings` double operations is within a factor (1 + 2^-53)^roundings of its
// real value, which this raises it past (§1.3). The addend covers underflow.
inline double rounded_up(double x, double roundings = 64) {
    return x * (1.0 + (roundings + 16.0) * 0x1p-52) + 0x1p-140;
}

// Keeps every float a margin reasons about far from overflow, so no float operation
// meets infinity (§1.4).
constexpr double kMagnitudeLimit = 0x1p120;

}  // namespace tavrin_l2::detail
