#pragma once
// The failure form of an outcome record: {"success": false, "message": text, "reason": kind}.
#include <boost/json/object.hpp>
#include <string_view>

#include "core/outcome.hpp"

namespace tunvera {

inline boost::json::object failure_record(FailureKind kind, std::string_view message) {
    return boost::json::object{
        {"success", false}, {"message", message}, {"reason", reason_name(kind)}};
}

template <class T>
boost::json::object failure_record(const Outcome<T>& failed) {
    return failure_record(failed.kind, failed.error);
}

}  // namespace tunvera
