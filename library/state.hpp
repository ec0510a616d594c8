#pragma once
// What the store, the lookup and the history share: the open database and its status.
// Only for library/*.cpp.
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "library/sqlite.hpp"
#include "library/store.hpp"

namespace tunvera::library {

struct Library {
    explicit Library(const boost::asio::any_io_executor& loop) : quiet(loop) {}
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    std::weak_ptr<Library> self;  // for the handlers it leaves on the loop
    std::filesystem::path file;
    sqlite::Database db;
    Status status;
    // The checkpoint waiting for a quiet moment (see store.cpp).
    boost::asio::steady_timer quiet;
    bool checkpoint_waiting = false;
    int wal_pages = 0;  // pages in the WAL not yet copied back into the database
    std::chrono::steady_clock::time_point last_write;
};

// The columns of a match's further values, in the order of MATCH_EXTRA_FIELDS
// (core/results.hpp), whose names they share; a macro so that statements stay literals.
#define FURTHER_COLUMNS "year, genre, label, isrc, coverart_hq, track_key, lyrics, web_url"

// A failure of the memory never fails the request that records or reads: it is logged, and
// a database found damaged meanwhile is replaced by a new one.
void report(Library& library, const sqlite::Error& e);

}  // namespace tunvera::library
