#pragma once
// Readable GoogleTest output for the live transcript's value types.

#include <ostream>

#include "transcription/SSEConnectionStatus.h"

namespace mr {
inline void PrintTo(const SSEConnectionStatus& status, std::ostream* os) { *os << status.description().toStdString(); }
}  // namespace mr
