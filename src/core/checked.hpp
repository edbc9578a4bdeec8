#pragma once

// Overflow-checked integer arithmetic in plain C++, so the same code builds with every compiler the
// program targets. Both operands must have the same signedness; the result has the first operand's type
// and is empty when the exact result does not fit it.

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

namespace korvu {

template <typename T, typename U>
concept same_signedness_integers =
    std::integral<T> && std::integral<U> && !std::same_as<T, bool> && !std::same_as<U, bool> &&
    std::is_signed_v<T> == std::is_signed_v<U>;

namespace checked_detail {

// The widest type of the operands' signedness: every operand fits it, so one check there and one on the
// way back cover all widths.
template <typename T>
using wide_t = std::conditional_t<std::is_signed_v<T>, std::intmax_t, std::uintmax_t>;

template <typename T>
constexpr std::optional<T> narrow(wide_t<T> value) noexcept {
    if (!std::in_range<T>(value)) return std::nullopt;
    return static_cast<T>(value);
}

}  // namespace checked_detail

template <typename T, typename U>
    requires same_signedness_integers<T, U>
constexpr std::optional<T> checked_add(T a, U b) noexcept {
    using W = checked_detail::wide_t<T>;
    const W x = a;
    const W y = b;
    if constexpr (std::is_signed_v<T>) {
        if (y > 0 && x > std::numeric_limits<W>::max() - y) return std::nullopt;
        if (y < 0 && x < std::numeric_limits<W>::min() - y) return std::nullopt;
    } else {
        if (x > std::numeric_limits<W>::max() - y) return std::nullopt;
    }
    return checked_detail::narrow<T>(x + y);
}

template <typename T, typename U>
    requires same_signedness_integers<T, U>
constexpr std::optional<T> checked_sub(T a, U b) noexcept {
    using W = checked_detail::wide_t<T>;
    const W x = a;
    const W y = b;
    if constexpr (std::is_signed_v<T>) {
        if (y < 0 && x > std::numeric_limits<W>::max() + y) return std::nullopt;
        if (y > 0 && x < std::numeric_limits<W>::min() + y) return std::nullopt;
    } else {
        if (y > x) return std::nullopt;
    }
    return checked_detail::narrow<T>(x - y);
}

// Unsigned only: no caller multiplies signed values, and the signed rules are easy to get wrong.
template <std::unsigned_integral T, std::unsigned_integral U>
    requires same_signedness_integers<T, U>
constexpr std::optional<T> checked_mul(T a, U b) noexcept {
    using W = std::uintmax_t;
    const W x = a;
    const W y = b;
    if (x != 0 && y > std::numeric_limits<W>::max() / x) return std::nullopt;
    return checked_detail::narrow<T>(x * y);
}

template <std::unsigned_integral T, std::unsigned_integral U>
    requires same_signedness_integers<T, U>
constexpr T saturating_add(T a, U b) noexcept {
    return checked_add(a, b).value_or(std::numeric_limits<T>::max());
}

template <std::unsigned_integral T, std::unsigned_integral U>
    requires same_signedness_integers<T, U>
constexpr T saturating_mul(T a, U b) noexcept {
    return checked_mul(a, b).value_or(std::numeric_limits<T>::max());
}

// For running totals: adds n to total and returns true, or leaves total as it is and returns false.
template <typename T, typename U>
    requires same_signedness_integers<T, U>
[[nodiscard]] constexpr bool add_to(T& total, U n) noexcept {
    const auto sum = checked_add(total, n);
    if (!sum) return false;
    total = *sum;
    return true;
}

}  // namespace korvu
