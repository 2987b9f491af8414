#pragma once

#include <QString>

#include <expected>

namespace mr {

// A failed file-system call: errno and the system's text for it.
struct FileError {
    int code = 0;
    QString description;

    QString message() const { return description; }
};

// The process's private folder under the temporary directory (mode 0700, owned
// by this user, never a symbolic link). Recordings and upload bodies live here.
// Created on first use; an existing folder is accepted only when it passes the
// same checks.
std::expected<QString, FileError> privateTempFolder();

// Creates the file exclusively (it must not exist), never through a symbolic
// link, mode 0600. Returns the open descriptor, which the caller closes.
std::expected<int, FileError> createExclusiveFile(const QString& path);

// Opens an existing file for reading, never through a symbolic link.
std::expected<int, FileError> openForReading(const QString& path);

// Removes the file; a missing file is no error.
bool removeFile(const QString& path);

// Tests: use this folder (created with the same checks) instead of the default.
void usePrivateTempFolderForTesting(const QString& folder);

}  // namespace mr
