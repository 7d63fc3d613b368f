/*
 * Turns the bytes a callback produces into a finished file at a given path. write_atomically gets
 * a temporary file from create_beside, hands the callback a sink that ends in write_all, then
 * flushes, closes and renames, in that order. A system call that fails up to the rename becomes a
 * FileError through os_failure, and one catch block removes the temporary file.
 */
#include "io/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace tavrin_l2::detail {
namespace {

[[noreturn]] void os_failure(const std::string& what, const std::string& path, int error) {
    throw FileError(path + ": " + what + ": " + std::strerror(error), path, error);
}

// The temporary file must share the target's folder, as rename cannot cross file systems. "a/b"
// gives "a", "/b" gives "/" and a bare "b" gives ".".
std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A new file beside the target, created exclusively; mode 0666 gives the bits a plain
// open would, the umask applied by the kernel.
int create_beside(const std::string& path, std::string& temp) {
    std::random_device random;
    for (int attempt = 0; attempt < 64; ++attempt) {
        char suffix[24];
        // Two 32-bit values make 16 hex digits, which fit in 24 bytes with the ending zero.
        std::snprintf(suffix, sizeof(suffix), "%08x%08x", random(), random());
        temp = folder_of(path) + "/." + name_of(path) + "." + suffix + ".tmp";
        const int fd =
            ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) return fd;
        // Only a name already taken is worth another draw; other errors would come back.
        if (errno != EEXIST) os_failure("cannot create a file beside it", path, errno);
    }
    os_failure("cannot create a file beside it", path, EEXIST);
}

void write_all(int fd, const void* bytes, size_t size, const std::string& path) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    while (size > 0) {
        // write may take fewer bytes than asked, so the loop moves on by what was taken. Each call
        // asks for at most 1 GiB, so 2.5 GiB needs at least three.
        const ssize_t put = ::write(fd, p, std::min<size_t>(size, size_t(1) << 30));
        if (put < 0) {
            if (errno == EINTR) continue;
            os_failure("cannot write", path, errno);
        }
        p += put;
        size -= size_t(put);
    }
}

}  // namespace

void write_atomically(const std::string& path, const std::function<void(const ByteSink&)>& fill) {
    std::string temp;
    int fd = create_beside(path, temp);
    try {
        fill([&](const void* bytes, size_t size) { write_all(fd, bytes, size, path); });
        // Flushed before the rename, or a crash could leave the target's name on data that never
        // reached the disk.
        if (::fsync(fd) != 0) os_failure("cannot flush", path, errno);
        const int closed = ::close(fd);
        // Cleared before the result is checked, so the catch block cannot close the same
        // descriptor twice.
        fd = -1;
        if (closed != 0) os_failure("cannot close", path, errno);
        if (::rename(temp.c_str(), path.c_str()) != 0)
            os_failure("cannot rename onto", path, errno);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    // The rename lasts once the folder is on disk; a folder that cannot be opened for
    // that (some file systems) still has the new file.
    const int dir = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace tavrin_l2::detail
