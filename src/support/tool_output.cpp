// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/tool_output.h"

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace {

void cannot_write(const char* tool, const std::string& what, const char* why) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", tool, what.c_str(), why);
}

// errno after a failed call; EIO where the C library failed without saying why.
int failure_errno() { return errno ? errno : EIO; }

// Runs fill on f and closes it: 0, -1 when fill failed, or the errno of the first failed write,
// the last flush or the close.
int fill_and_close(std::FILE* f, const std::function<bool(std::FILE*)>& fill) {
    errno = 0;
    const bool filled = fill(f);
    int err = std::ferror(f) ? failure_errno() : filled ? 0 : -1;
    errno = 0;
    if (std::fflush(f) != 0 && !err) err = failure_errno();
    errno = 0;
    if (std::fclose(f) != 0 && !err) err = failure_errno();
    return err;
}

// A name of this process's own beside path, so that two tools writing one path do not mix.
std::string temporary_name(const std::string& path) {
    return path + ".part" + std::to_string(platform::process_id());
}

}  // namespace

bool write_whole_file(const char* tool, const std::string& path, const std::function<bool(std::FILE*)>& fill) {
    if (platform::is_directory(path.c_str())) {
        cannot_write(tool, path, "it is a directory");
        return false;
    }
    const bool in_place = platform::path_exists(path.c_str()) && !platform::is_plain_file(path.c_str());
    const std::string written = in_place ? path : temporary_name(path);
    std::FILE* f = platform::open_stream(written.c_str(), "wb");
    if (!f) {
        cannot_write(tool, path, std::strerror(failure_errno()));
        return false;
    }
    int err = fill_and_close(f, fill);
    if (!err && !in_place) err = -platform::replace_file(written.c_str(), path.c_str());
    if (!err) return true;
    if (!in_place) platform::delete_file(written.c_str());
    if (err > 0) cannot_write(tool, path, std::strerror(err));
    return false;
}

bool write_whole_file(const char* tool, const std::string& path, const std::string& bytes) {
    return write_whole_file(tool, path, [&](std::FILE* f) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        return true;
    });
}

bool close_standard_output(const char* tool) {
    // A write that failed earlier left its reason in errno; the flush below tells it again when
    // the C library kept the unwritten bytes, and its own reason when it fails now.
    const int earlier = errno;
    errno = 0;
    int err = 0;
    if (std::fflush(stdout) != 0) err = failure_errno();
    else if (std::ferror(stdout)) err = earlier ? earlier : EIO;
    errno = 0;
    if (std::fclose(stdout) != 0 && !err) err = failure_errno();
    if (err) cannot_write(tool, "standard output", std::strerror(err));
    return !err;
}
