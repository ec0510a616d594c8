#pragma once
// The result of work that can fail for reasons outside the request: a value, or the
// error's own text meant for the person at the window together with the kind of failure,
// so that callers decide by the kind and never by the wording.
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tunvera {

// The kinds of outside failure. The failure replies of POST /api/identify and POST /api/save
// name the kind in their member "reason", spelled as below:
//   "not_recognized"  the recognition service found no match for the clip
//   "rate_limited"    the recognition service is rate-limiting requests
//   "service_error"   the recognition service failed or gave an answer that cannot be used
//                     (also a signature, its message format, that cannot be read)
//   "network_error"   a server could not be reached, the exchange with it broke off, or a
//                     connection could not be examined
//   "tool_error"      ffmpeg could not be started or could not cut a usable clip
//   "file_error"      the file system refused (reading, copying, writing, renaming, folders)
//   "tag_error"       the ID3 tag could not be read or written without damaging the audio
// Every failure names its kind: there is no default, since a wrong one reaches the page
// (a clip that will not decode is not the file system's refusal).
enum class FailureKind {
    not_recognized,
    rate_limited,
    service_error,
    network_error,
    tool_error,
    file_error,
    tag_error,
};

constexpr std::string_view reason_name(FailureKind kind) {
    switch (kind) {
        case FailureKind::not_recognized:
            return "not_recognized";
        case FailureKind::rate_limited:
            return "rate_limited";
        case FailureKind::service_error:
            return "service_error";
        case FailureKind::network_error:
            return "network_error";
        case FailureKind::tool_error:
            return "tool_error";
        case FailureKind::file_error:
            return "file_error";
        case FailureKind::tag_error:
            return "tag_error";
    }
    return "file_error";
}

// The kind a reason name spells, for failures kept as text; nothing for another text.
constexpr std::optional<FailureKind> kind_named(std::string_view name) {
    for (auto kind : {FailureKind::not_recognized, FailureKind::rate_limited,
                      FailureKind::service_error, FailureKind::network_error,
                      FailureKind::tool_error, FailureKind::file_error, FailureKind::tag_error})
        if (reason_name(kind) == name)
            return kind;
    return std::nullopt;
}

template <class T>
struct [[nodiscard]] Outcome {
    std::optional<T> value;
    std::string error;
    // Read only when !ok(); failure() always gives it. A default-made Outcome is only a slot
    // to be filled with success() or failure().
    FailureKind kind{};
    std::error_code code;  // the system's error, when a system call failed

    bool ok() const { return value.has_value(); }
    static Outcome success(T v) { return Outcome{std::move(v), {}, {}, {}}; }
    static Outcome failure(FailureKind kind, std::string message, std::error_code code = {}) {
        return Outcome{std::nullopt, std::move(message), kind, code};
    }
    // The failure of another step, passed on with its text, kind and code.
    template <class U>
    static Outcome failure_of(const Outcome<U>& failed) {
        return Outcome{std::nullopt, failed.error, failed.kind, failed.code};
    }
};

// The form for work that gives nothing back but may fail.
template <>
struct [[nodiscard]] Outcome<void> {
    bool succeeded = false;
    std::string error;
    FailureKind kind{};
    std::error_code code;

    bool ok() const { return succeeded; }
    static Outcome success() { return Outcome{true, {}, {}, {}}; }
    static Outcome failure(FailureKind kind, std::string message, std::error_code code = {}) {
        return Outcome{false, std::move(message), kind, code};
    }
    template <class U>
    static Outcome failure_of(const Outcome<U>& failed) {
        return Outcome{false, failed.error, failed.kind, failed.code};
    }
};

}  // namespace tunvera
