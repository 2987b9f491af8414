#include "platform/AudioFileInfo.h"

#include <sndfile.h>
#include <unistd.h>

namespace mr {

std::expected<int64_t, FileError> audioFrameCount(const QString& path) {
    const auto fd = openForReading(path);
    if (!fd) return std::unexpected(fd.error());
    SF_INFO info{};
    // The descriptor stays ours, also when the file is refused: closed once, here.
    SNDFILE* file = sf_open_fd(*fd, SFM_READ, &info, SF_FALSE);
    if (!file) {
        const FileError error{0, QString::fromUtf8(sf_strerror(nullptr))};
        ::close(*fd);
        return std::unexpected(error);
    }
    const int64_t frames = info.frames;
    sf_close(file);
    ::close(*fd);
    return frames;
}

}  // namespace mr
