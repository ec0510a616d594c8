#include "library/batches.hpp"

#include "library/state.hpp"

namespace tunvera::library {

namespace {

void read_files(Library& lib, StoredBatch& batch) {
    auto& s = lib.db.statement(
        "SELECT entry, state, outcome FROM batch_files WHERE batch = ?1 ORDER BY position");
    s.bind(1, batch.id);
    while (s.step())
        batch.files.push_back(StoredBatchFile{std::string(s.text_view(0)),
                                              std::string(s.text_view(1)), s.text(2).value_or("")});
}

StoredBatch batch_row(const sqlite::Statement& s) {
    StoredBatch batch;
    batch.id = s.text_view(0);
    batch.kind = s.text_view(1);
    batch.state = s.text_view(2);
    batch.created_ms = s.int64(3);
    batch.requests = s.int64(4);
    batch.options = s.text_view(5);
    return batch;
}

}  // namespace

void store_new_batch(Library& lib, const StoredBatch& batch) {
    if (!lib.status.available)
        return;
    try {
        sqlite::Transaction t(lib.db);
        lib.db
            .statement(
                "INSERT INTO batches(id, kind, state, created, requests, options) "
                "VALUES(?1, ?2, ?3, ?4, ?5, ?6)")
            .bind_all(batch.id, batch.kind, batch.state, batch.created_ms, batch.requests,
                      batch.options)
            .step();
        auto& file = lib.db.statement(
            "INSERT INTO batch_files(batch, position, entry, state, outcome) "
            "VALUES(?1, ?2, ?3, ?4, ?5)");
        for (std::size_t i = 0; i < batch.files.size(); ++i) {
            const auto& f = batch.files[i];
            file.clear();
            file.bind_all(batch.id, static_cast<std::int64_t>(i), f.entry, f.state);
            if (!f.outcome.empty())
                file.bind(5, f.outcome);
            file.step();
        }
        t.commit();
    } catch (const sqlite::Error& e) {
        report(lib, e);
    }
}

void store_batch_state(Library& lib, const std::string& id, const std::string& state,
                       std::int64_t requests) {
    if (!lib.status.available)
        return;
    try {
        lib.db.statement("UPDATE batches SET state = ?2, requests = ?3 WHERE id = ?1")
            .bind_all(id, state, requests)
            .step();
    } catch (const sqlite::Error& e) {
        report(lib, e);
    }
}

void store_batch_file(Library& lib, const std::string& id, std::size_t index,
                      const std::string& state, const std::string& outcome) {
    if (!lib.status.available)
        return;
    try {
        auto& s = lib.db.statement(
            "UPDATE batch_files SET state = ?3, outcome = ?4 WHERE batch = ?1 AND position = ?2");
        s.bind_all(id, static_cast<std::int64_t>(index), state);
        if (!outcome.empty())
            s.bind(4, outcome);
        s.step();
    } catch (const sqlite::Error& e) {
        report(lib, e);
    }
}

std::vector<StoredBatch> unfinished_batches(Library& lib) {
    std::vector<StoredBatch> out;
    if (!lib.status.available)
        return out;
    try {
        auto& s = lib.db.statement(
            "SELECT id, kind, state, created, requests, options FROM batches "
            "WHERE state NOT IN ('done', 'cancelled') ORDER BY created, id");
        while (s.step())
            out.push_back(batch_row(s));
        for (auto& batch : out)
            read_files(lib, batch);
    } catch (const sqlite::Error& e) {
        report(lib, e);
        out.clear();
    }
    return out;
}

std::optional<StoredBatch> stored_batch(Library& lib, const std::string& id) {
    if (!lib.status.available)
        return std::nullopt;
    try {
        auto& s = lib.db.statement(
            "SELECT id, kind, state, created, requests, options FROM batches WHERE id = ?1");
        s.bind(1, id);
        if (!s.step())
            return std::nullopt;
        StoredBatch batch = batch_row(s);
        s.reset();
        read_files(lib, batch);
        return batch;
    } catch (const sqlite::Error& e) {
        report(lib, e);
        return std::nullopt;
    }
}

std::vector<StoredBatch> batch_summaries(Library& lib, std::size_t limit) {
    std::vector<StoredBatch> out;
    if (!lib.status.available)
        return out;
    try {
        auto& s = lib.db.statement(
            "SELECT b.id, b.kind, b.state, b.created, b.requests, b.options, "
            "(SELECT count(*) FROM batch_files f WHERE f.batch = b.id), "
            "(SELECT count(*) FROM batch_files f WHERE f.batch = b.id "
            "AND f.state NOT IN ('queued', 'working')) "
            "FROM batches b ORDER BY b.created DESC, b.id DESC LIMIT ?1");
        s.bind(1, static_cast<std::int64_t>(limit));
        while (s.step()) {
            out.push_back(batch_row(s));
            out.back().total = s.int64(6);
            out.back().done = s.int64(7);
        }
    } catch (const sqlite::Error& e) {
        report(lib, e);
        out.clear();
    }
    return out;
}

}  // namespace tunvera::library
