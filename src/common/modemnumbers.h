// The modems the server drives are numbered 1 to kMaxModems, as are the serial ports they
// sit on; everything kept per modem is kept in a `PerModem`. Header-only, for the server
// core and the window alike.
#pragma once

#include <array>
#include <cstddef>

namespace kv {

inline constexpr int kMaxModems = 32;

constexpr bool IsModemNumber(int n) { return n >= 1 && n <= kMaxModems; }

// One value per modem number, each starting as T{}. Indexing with a number outside 1 to
// kMaxModems reaches a spare slot no modem owns; `get` reads such a number as T{} and
// `set` leaves it alone.
template <class T>
class PerModem {
public:
    T& operator[](int n) { return values_[slot(n)]; }
    const T& operator[](int n) const { return values_[slot(n)]; }
    T get(int n) const { return IsModemNumber(n) ? values_[size_t(n)] : T{}; }
    void set(int n, const T& value) {
        if (IsModemNumber(n)) values_[size_t(n)] = value;
    }

private:
    static size_t slot(int n) { return IsModemNumber(n) ? size_t(n) : 0; }
    std::array<T, kMaxModems + 1> values_{};
};

}  // namespace kv
