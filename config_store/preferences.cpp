/*
 * Reads and updates preferences held as further members of the object load_config returns. A read
 * starts from the defaults in Preferences and overwrites a field only with a stored value of the
 * right form, so a bad member does not fail the read. An update changes the given members in the
 * loaded object and passes the whole of it to save_config, so the other members survive.
 */
#include "config_store/preferences.hpp"

#include <boost/json/object.hpp>
#include <utility>

#include "config_store/config_store.hpp"

namespace tunvera::config_store {

namespace json = boost::json;

namespace {

// Leaves out untouched when the member is absent or not a JSON bool, so the caller's default
// stands; a stored 1 or "true" does not count.
void read_flag(const json::object& config, const char* key, bool& out) {
    if (const auto* v = config.if_contains(key); v != nullptr && v->is_bool())
        out = v->get_bool();
}

void read_choice(const json::object& config, const char* key, bool (*allowed)(const std::string&),
                 std::string& out) {
    const auto* v = config.if_contains(key);
    if (v == nullptr || !v->is_string())
        return;
    std::string text(v->get_string());
    // A stored "huge" for cover_size is refused here, and out keeps "standard".
    if (allowed(text))
        out = std::move(text);
}

template <class T>
void store(json::object& config, const char* key, const std::optional<T>& value) {
    // Tests presence, not truth: a given false is stored, while an empty optional leaves the
    // member as it was.
    if (value)
        config[key] = *value;
}

}  // namespace

bool is_cover_size(const std::string& value) {
    return value == "standard" || value == "large";
}

bool is_originals(const std::string& value) {
    return value == "trash" || value == "delete";
}

Outcome<Preferences> read_preferences() {
    auto loaded = load_config();
    if (!loaded.ok())
        return Outcome<Preferences>::failure_of(loaded);
    const json::object& config = *loaded.value;
    Preferences p;
    read_flag(config, "write_year", p.write_year);
    read_flag(config, "write_genre", p.write_genre);
    read_flag(config, "write_label", p.write_label);
    read_flag(config, "write_isrc", p.write_isrc);
    read_flag(config, "write_lyrics", p.write_lyrics);
    read_choice(config, "cover_size", is_cover_size, p.cover_size);
    read_choice(config, "originals", is_originals, p.originals);
    return Outcome<Preferences>::success(std::move(p));
}

Outcome<void> update_preferences(const PreferencesRequest& r) {
    auto loaded = load_config();
    if (!loaded.ok())
        return Outcome<void>::failure_of(loaded);
    // Held by reference, so the stores below change the very object that save_config writes.
    json::object& config = *loaded.value;
    store(config, "write_year", r.write_year);
    store(config, "write_genre", r.write_genre);
    store(config, "write_label", r.write_label);
    store(config, "write_isrc", r.write_isrc);
    store(config, "write_lyrics", r.write_lyrics);
    store(config, "cover_size", r.cover_size);
    store(config, "originals", r.originals);
    return save_config(config);
}

}  // namespace tunvera::config_store
