#include "app/data_dir_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "config.hpp"
#include "utils/console.hpp"

namespace nimbrel::app {
namespace {

std::string lock_path(const Paths& p, const std::string& file) {
    return (std::filesystem::path(p.DATA_DIR) / file).string();
}

}  // namespace

bool DataDirLock::acquire(const Paths& p, const std::string& file) {
    release();
    if (create_data_dir(p)) console::print("[数据库] 已创建数据目录: {}", p.DATA_DIR);
    std::string path = lock_path(p, file);
    // Read-only is enough for flock, and opens an existing lock file in a read-only place too
    // (the database then reports that place). Not inherited by a relaunched program.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        throw std::runtime_error(fmt::format("无法打开锁文件 {}: {}", path, std::strerror(errno)));
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    int error = errno;
    release();
    if (error == EWOULDBLOCK) return false;
    throw std::runtime_error(fmt::format("无法锁定 {}: {}", path, std::strerror(error)));
}

void DataDirLock::release() {
    if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
    fd_ = -1;
}

bool lock_held_elsewhere(const Paths& p, const std::string& file) {
    std::string path = lock_path(p, file);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // A shared lock is refused only while someone holds the exclusive one.
    bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

}  // namespace nimbrel::app
