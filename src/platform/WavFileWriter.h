#pragma once

#include <QString>

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "platform/AudioBuffer.h"

struct sf_private_tag;

namespace mr {

struct AudioFileError {
    int code = 0;  // errno when the system reported the failure, else libsndfile's error number
    QString description;

    QString message() const { return description; }
};

// A RIFF/WAVE file of 32-bit IEEE-float samples on libsndfile. The header's sizes are
// brought up to date at least every half second of audio and at close, so the file
// stays readable if the process dies while recording.
class WavFileWriter {
public:
    // Creates the file (exclusively, never through a symbolic link, mode 0600).
    static std::expected<std::unique_ptr<WavFileWriter>, AudioFileError> create(const QString& path, AudioFormat format);
    ~WavFileWriter();  // closes

    WavFileWriter(const WavFileWriter&) = delete;
    WavFileWriter& operator=(const WavFileWriter&) = delete;

    const QString& path() const { return path_; }
    const AudioFormat& format() const { return format_; }

    // Appends the buffer's valid frames (its format's channels, interleaved on disk).
    std::expected<void, AudioFileError> write(const AudioBuffer& buffer);
    // Frames in the file so far.
    int64_t length() const { return frames_; }
    // Completes the header and closes; later writes fail.
    std::expected<void, AudioFileError> close();

private:
    WavFileWriter(sf_private_tag* file, QString path, AudioFormat format);
    std::expected<void, AudioFileError> updateHeader();

    sf_private_tag* file_;
    QString path_;
    AudioFormat format_;
    int64_t frames_ = 0;
    int64_t framesAtHeader_ = 0;
    std::vector<float> interleaved_;
};

}  // namespace mr
