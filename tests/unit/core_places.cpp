// The user's folders: an absolute XDG variable wins, a relative one is ignored, and without
// one each folder sits under HOME; the runtime folder falls back to the temporary folder.
#include <gtest/gtest.h>
#include <cstdlib>

#include <filesystem>
#include <optional>
#include <string>

#include "core/places.hpp"

namespace fs = std::filesystem;
namespace places = tunvera::places;

namespace {

// Sets (or unsets) one variable for a test and puts the old value back after it.
class EnvSet {
  public:
    // The old value is copied into a string before the variable changes, because the pointer from
    // getenv may not stay valid after setenv or unsetenv.
    EnvSet(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // A variable that was unset before is unset again rather than left empty. Nested objects for
    // one variable unwind in reverse order, so the outermost value comes back last.
    ~EnvSet() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // A copy would restore the variable a second time, at a moment of its own.
    EnvSet(const EnvSet&) = delete;
    EnvSet& operator=(const EnvSet&) = delete;

  private:
    // Not owned: the text must outlive this object, as the string literals used here do.
    const char* name_;
    // Empty means the variable was not set, which differs from a variable set to "".
    std::optional<std::string> old_;
};

#ifndef __APPLE__
TEST(Places, FollowTheXdgVariablesAndFallBackUnderHome) {
    struct Case {
        const char* variable;
        fs::path (*folder)();
        const char* value;  // nullptr: unset
        fs::path expected;
    } cases[] = {
        {"XDG_CONFIG_HOME", places::settings_dir, "/x/config", "/x/config/Tunvera"},
        {"XDG_CONFIG_HOME", places::settings_dir, "relative", "/home/u/.config/Tunvera"},
        {"XDG_CONFIG_HOME", places::settings_dir, nullptr, "/home/u/.config/Tunvera"},
        {"XDG_DATA_HOME", places::data_dir, "/x/data", "/x/data/Tunvera"},
        {"XDG_DATA_HOME", places::data_dir, "", "/home/u/.local/share/Tunvera"},
        {"XDG_DATA_HOME", places::data_dir, nullptr, "/home/u/.local/share/Tunvera"},
        {"XDG_CACHE_HOME", places::cache_dir, "/x/cache", "/x/cache/Tunvera"},
        {"XDG_CACHE_HOME", places::cache_dir, "cache", "/home/u/.cache/Tunvera"},
        {"XDG_CACHE_HOME", places::cache_dir, nullptr, "/home/u/.cache/Tunvera"},
        {"XDG_STATE_HOME", places::state_dir, "/x/state", "/x/state/Tunvera"},
        {"XDG_STATE_HOME", places::state_dir, "state", "/home/u/.local/state/Tunvera"},
        {"XDG_STATE_HOME", places::state_dir, nullptr, "/home/u/.local/state/Tunvera"},
    };
    // HOME is fixed for the whole table, so the fallback rows do not depend on who runs the test.
    EnvSet home("HOME", "/home/u");
    for (const auto& c : cases) {
        // Lives for one row only, so the variable is back to its old value before the next row.
        // The folder function must therefore read the environment at each call; a remembered first
        // answer would fail the later rows.
        EnvSet variable(c.variable, c.value);
        EXPECT_EQ(c.folder(), c.expected) << c.variable << "=" << (c.value ? c.value : "(unset)");
    }
}
#endif

TEST(Places, RuntimeFolderIsXdgRuntimeDirElseTheTemporaryFolder) {
    {
        EnvSet runtime("XDG_RUNTIME_DIR", "/run/user/1234");
        EXPECT_EQ(places::runtime_dir(), "/run/user/1234");
    }
    EnvSet tmpdir("TMPDIR", "/var/tmp");
    // The cast is needed because a bare nullptr has a type of its own, and the list's element type
    // could not be deduced from it next to the string literals.
    for (const char* ignored : {"relative", "", static_cast<const char*>(nullptr)}) {
        EnvSet runtime("XDG_RUNTIME_DIR", ignored);
        EXPECT_EQ(places::runtime_dir(), "/var/tmp") << (ignored ? ignored : "(unset)");
    }
}

}  // namespace
