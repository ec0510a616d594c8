// The fastest durable copy of a file: an in-kernel copy_file_range into a new file, then
// fsync of that file and of its folder. The save benchmark's baseline.
// Usage: durable_copy SOURCE TARGET (TARGET must not exist). Prints the seconds the copy
// took, from opening the source to the folder's flush, so that starting the process is
// not counted (as curl's own timing leaves out its start on the save's side).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int fail(const char* what, const char* path) {
    std::fprintf(stderr, "durable_copy: %s %s: %s\n", what, path, std::strerror(errno));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: durable_copy SOURCE TARGET\n");
        return 2;
    }
    const char* source = argv[1];
    const char* target = argv[2];
    const auto start = std::chrono::steady_clock::now();
    int from = ::open(source, O_RDONLY | O_CLOEXEC);
    if (from < 0)
        return fail("open", source);
    struct stat st {};
    if (::fstat(from, &st) != 0)
        return fail("stat", source);
    int to = ::open(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (to < 0)
        return fail("create", target);
    for (off_t left = st.st_size; left > 0;) {
        ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, static_cast<size_t>(left), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail("copy_file_range", target);
        left -= n;
    }
    if (::fsync(to) != 0 || ::close(to) != 0)
        return fail("fsync", target);
    ::close(from);
    std::string folder(target);
    auto slash = folder.rfind('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::fsync(dir) != 0)
        return fail("fsync", folder.c_str());
    ::close(dir);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.6f\n", took.count());
    return 0;
}
