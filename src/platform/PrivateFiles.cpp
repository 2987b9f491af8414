/*
 * Provides a per-user private folder and opens files with flags that refuse a symbolic link as the
 * last path component. privateTempFolder() picks the path under a mutex shared with the test
 * override and repeats the folder checks on each call, so a folder removed meanwhile is made
 * again. Failures come back as FileError values, and open descriptors pass to the caller.
 */
#include "platform/PrivateFiles.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace mr {

namespace {

std::mutex& folderMutex() {
    static std::mutex m;
    return m;
}

QString& folderOverride() {
    static QString folder;
    return folder;
}

FileError errnoError(int code, const QString& what) {
    return FileError{code, what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(code))};
}

std::expected<QString, FileError> ensurePrivateFolder(const QString& path) {
    const QByteArray encoded = QFile::encodeName(path);
    // An existing entry is no failure yet: the checks below decide whether it will do.
    if (::mkdir(encoded.constData(), 0700) != 0 && errno != EEXIST) return std::unexpected(errnoError(errno, path));
    struct stat info {};
    // lstat looks at the entry itself, so a symbolic link to a folder fails the S_ISDIR test
    // instead of being followed.
    if (::lstat(encoded.constData(), &info) != 0) return std::unexpected(errnoError(errno, path));
    if (!S_ISDIR(info.st_mode)) return std::unexpected(FileError{ENOTDIR, path + QStringLiteral(" is not a folder")});
    if (info.st_uid != ::geteuid())
        return std::unexpected(FileError{EPERM, path + QStringLiteral(" belongs to another user")});
    // A folder of our own with other permission bits, such as 0755, is tightened to 0700 rather
    // than refused.
    if ((info.st_mode & 0777) != 0700 && ::chmod(encoded.constData(), 0700) != 0)
        return std::unexpected(errnoError(errno, path));
    return path;
}

}  // namespace

std::expected<QString, FileError> privateTempFolder() {
    std::lock_guard lock(folderMutex());
    if (!folderOverride().isEmpty()) return ensurePrivateFolder(folderOverride());
    return ensurePrivateFolder(QDir::tempPath() + QStringLiteral("/mirelvandost-") + QString::number(::geteuid()));
}

void usePrivateTempFolderForTesting(const QString& folder) {
    std::lock_guard lock(folderMutex());
    folderOverride() = folder;
}

std::expected<int, FileError> createExclusiveFile(const QString& path) {
    const QByteArray encoded = QFile::encodeName(path);
    // O_EXCL makes an existing path fail with EEXIST, so no earlier content is truncated or
    // reused.
    const int fd = ::open(encoded.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errnoError(errno, path));
    return fd;
}

std::expected<int, FileError> openForReading(const QString& path) {
    const QByteArray encoded = QFile::encodeName(path);
    const int fd = ::open(encoded.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errnoError(errno, path));
    return fd;
}

bool removeFile(const QString& path) {
    const QByteArray encoded = QFile::encodeName(path);
    return ::unlink(encoded.constData()) == 0 || errno == ENOENT;
}

}  // namespace mr
