/*
 * Appends float audio to a newly created WAV file through libsndfile and reports failures as
 * values instead of throwing. create() opens the descriptor itself, hands it to the library and
 * writes a first header before the caller gets a writer. write() then interleaves the channels,
 * appends them and calls updateHeader() once enough frames have gathered. A null file_ marks the
 * closed state that write() and close() test.
 */
#include "platform/WavFileWriter.h"

#include <sndfile.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mr {

namespace {
AudioFileError systemError(int code) { return AudioFileError{code, QString::fromUtf8(std::strerror(code))}; }

// The error of a failed call on an open file: the system's reason when there is one.
AudioFileError fileError(SNDFILE* file, int savedErrno) {
    // The caller passes errno in, saved right after the failed call, because later library calls
    // may change it.
    const int code = sf_error(file);
    if (code == SF_ERR_SYSTEM && savedErrno != 0) return systemError(savedErrno);
    return AudioFileError{code, QString::fromUtf8(sf_strerror(file))};
}
}  // namespace

std::expected<std::unique_ptr<WavFileWriter>, AudioFileError> WavFileWriter::create(const QString& path,
                                                                                    AudioFormat format) {
    // Refused before the open, so a bad format leaves no file behind.
    if (!format.isValid()) return std::unexpected(systemError(EINVAL));
    const QByteArray encoded = path.toLocal8Bit();
    // With O_EXCL an existing path fails with EEXIST, so earlier recordings are not overwritten
    // and the unlinks below concern a file made by this call.
    const int fd = ::open(encoded.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(systemError(errno));

    SF_INFO info{};
    info.samplerate = int(format.sampleRate);
    info.channels = int(format.channels);
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    // A successful call need not reset errno, so a leftover value could otherwise be reported as
    // the reason.
    errno = 0;
    SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (!file) {
        const int savedErrno = errno;
        const AudioFileError error = sf_error(nullptr) == SF_ERR_SYSTEM && savedErrno
                                         ? systemError(savedErrno)
                                         : AudioFileError{sf_error(nullptr), QString::fromUtf8(sf_strerror(nullptr))};
        // The library owns the descriptor it was given and has closed it: closing it here again
        // could close a descriptor another thread has opened meanwhile.
        ::unlink(encoded.constData());
        return std::unexpected(error);
    }
    // Plain fmt/fact/data layout; the peak chunk would need the whole file to be known.
    sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    auto writer = std::unique_ptr<WavFileWriter>(new WavFileWriter(file, path, format));
    if (auto header = writer->updateHeader(); !header) {
        // Nothing was recorded into it: leave no empty file behind.
        writer.reset();
        ::unlink(encoded.constData());
        return std::unexpected(header.error());
    }
    return writer;
}

WavFileWriter::WavFileWriter(SNDFILE* file, QString path, AudioFormat format)
    : file_(file), path_(std::move(path)), format_(format) {}

WavFileWriter::~WavFileWriter() { (void)close(); }

std::expected<void, AudioFileError> WavFileWriter::write(const AudioBuffer& buffer) {
    if (!file_) return std::unexpected(systemError(EBADF));
    if (buffer.format().channels != format_.channels) return std::unexpected(systemError(EINVAL));
    const uint32_t frames = buffer.frameLength();
    if (frames == 0) return {};
    const float* samples = buffer.channelData(0);
    if (format_.channels > 1) {
        // Frames lie side by side on disk: in stereo, frame 3 of channel 1 goes to index 3 * 2 + 1
        // = 7. The vector is kept between writes to reuse its memory.
        interleaved_.resize(size_t(frames) * format_.channels);
        for (uint32_t c = 0; c < format_.channels; ++c) {
            const float* plane = buffer.channelData(c);
            for (uint32_t i = 0; i < frames; ++i) interleaved_[size_t(i) * format_.channels + c] = plane[i];
        }
        samples = interleaved_.data();
    }
    errno = 0;
    const sf_count_t written = sf_writef_float(file_, samples, frames);
    // Counted before the check, so after a partial write length() still matches what was appended.
    if (written > 0) frames_ += written;
    // ENOSPC stands in for a missing errno, but fileError() uses it just when the library blames
    // the system.
    if (written != sf_count_t(frames)) return std::unexpected(fileError(file_, errno ? errno : ENOSPC));
    // At 48000 Hz this is due after 24000 frames.
    if (frames_ - framesAtHeader_ >= int64_t(format_.sampleRate / 2)) return updateHeader();
    return {};
}

std::expected<void, AudioFileError> WavFileWriter::updateHeader() {
    errno = 0;
    sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    if (sf_error(file_) != SF_ERR_NO_ERROR) return std::unexpected(fileError(file_, errno));
    // Moved on success alone, so a failed update is tried again by the next write.
    framesAtHeader_ = frames_;
    return {};
}

std::expected<void, AudioFileError> WavFileWriter::close() {
    if (!file_) return {};
    SNDFILE* file = file_;
    // Cleared before the close, whatever its result, so the destructor cannot close the same
    // handle twice.
    file_ = nullptr;
    errno = 0;
    const int rc = sf_close(file);
    if (rc != 0) return std::unexpected(errno ? systemError(errno) : AudioFileError{rc, QString::fromUtf8(sf_error_number(rc))});
    return {};
}

}  // namespace mr
