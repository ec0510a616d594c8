#pragma once
// What every JSON route handler shares: the success reply, the 422 reply with the reader's
// fault list, and the reading of the body into the route's record before the work runs.
#include <boost/asio/awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "app/http_service.hpp"
#include "app/records.hpp"
#include "core/outcome.hpp"

namespace tunvera::app {

inline Reply ok(const boost::json::value& body) {
    return json_reply(200, boost::json::serialize(body));
}

inline Reply faults_reply(Faults faults) {
    return json_reply(422,
                      boost::json::serialize(boost::json::object{{"detail", std::move(faults)}}));
}

// A failure that the route answers with 500 (the settings file cannot be written, say):
// written to the error log with the route's name, and its text in the reply.
template <class T>
Reply server_failure(std::string_view route, const Outcome<T>& failed) {
    std::cerr << "ERROR: " << route << ": " << failed.error << std::endl;
    return server_error(failed.error);
}

// The route's handler: the body read into its record (422 with the fault list when it does
// not fit, before `work` runs), then `work` on the record.
template <class Record, class Work>
Handler with_record(ReadResult<Record> (*read)(std::string_view), Work work) {
    return [read, work](std::string body) -> boost::asio::awaitable<Reply> {
        auto record = read(body);
        if (auto* faults = std::get_if<Faults>(&record))
            co_return faults_reply(std::move(*faults));
        co_return co_await work(std::move(std::get<Record>(record)));
    };
}

}  // namespace tunvera::app
