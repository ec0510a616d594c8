#pragma once
// The result of work that can fail for reasons outside the request: a value, or the
// error's own text meant for the person at the window.
#include <optional>
#include <string>
#include <utility>

namespace tunvera {

template <class T>
struct Outcome {
    std::optional<T> value;
    std::string error;

    bool ok() const { return value.has_value(); }
    static Outcome success(T v) { return Outcome{std::move(v), {}}; }
    static Outcome failure(std::string message) {
        return Outcome{std::nullopt, std::move(message)};
    }
};

}  // namespace tunvera
