#pragma once

#include <QString>

#include <functional>

namespace mr {

// Diagnostics: one line per event on standard output, its emoji tag first.
// Never pass a token, password, code or a URL that carries a token.
//
// Threads: logLine and systemLog may be called from any thread, the audio and screen queues
// included, and never wait on standard output or the system log: they hand the line to the
// logger's own writer thread through a bounded queue and return. When that queue is full (a
// stalled terminal or journal) the line is dropped and counted; the writer logs the count once it
// catches up. Lines keep their order. The queue is written out when the process exits normally.
void logLine(const QString& line);

// The system log (syslog) with subsystem and category in the ident; same thread rules as logLine.
void systemLog(const QString& subsystem, const QString& category, const QString& message);

// Blocks until every line handed over so far has been written (or dropped). Any thread but the
// writer's.
void flushLog();

// Every logged line (stdout and system log) is also handed to the tap, if set, on the logging
// thread and whether or not the writer keeps up; tests use it to read what was logged. The tap may
// log. Returns the previous tap.
using LogTap = std::function<void(const QString&)>;
LogTap setLogTap(LogTap tap);

}  // namespace mr
