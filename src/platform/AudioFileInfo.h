#pragma once

#include "platform/PrivateFiles.h"

#include <QString>

#include <cstdint>
#include <expected>

namespace mr {

// The number of audio frames a sound file (WAV and the other formats the
// audio-file library reads) holds, from its header; never through a symbolic
// link. Fails when the file cannot be opened or is not a sound file.
// Any thread.
std::expected<int64_t, FileError> audioFrameCount(const QString& path);

}  // namespace mr
