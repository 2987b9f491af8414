#pragma once

#include <QString>

#include <functional>

namespace mr {

// Diagnostics: one line per event on standard output, its emoji tag first.
// Never pass a token, password, code or a URL that carries a token.
void logLine(const QString& line);

// The system log (syslog) with subsystem and category in the ident.
void systemLog(const QString& subsystem, const QString& category, const QString& message);

// Every logged line (stdout and system log) is also handed to the tap, if set;
// tests use it to read what was logged. Returns the previous tap.
using LogTap = std::function<void(const QString&)>;
LogTap setLogTap(LogTap tap);

}  // namespace mr
