#pragma once

#include <QColor>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace mr::test {

// What ffprobe reads from a media file, and the order of its top-level boxes.
struct ProbedStream {
    QString codecType;  // "video", "audio"
    QString codecName;  // "h264", "aac"
    QString profile;    // "High", "LC"
    int width = 0;
    int height = 0;
    QString pixelFormat;
    double averageFrameRate = 0;  // avg_frame_rate
    double realFrameRate = 0;     // r_frame_rate
    int sampleRate = 0;
    int channels = 0;
    double startTime = 0;
    double duration = 0;
    double bitRate = 0;
    int frameCount = 0;
};

struct ProbedPacket {
    int streamIndex = 0;
    double pts = 0;       // seconds
    double duration = 0;  // seconds
    bool keyFrame = false;
};

struct Mp4Probe {
    std::vector<ProbedStream> streams;
    std::vector<ProbedPacket> packets;
    QStringList topLevelBoxes;  // "ftyp", "moov", "mdat", ...
    double formatDuration = 0;

    const ProbedStream* stream(const QString& codecType) const;
    int streamIndex(const QString& codecType) const;
    std::vector<ProbedPacket> packetsOf(const QString& codecType) const;
    // The largest number of frames from one key frame to the next (or to the end).
    int longestKeyFrameDistance() const;
    // RGB of the pixel at (x, y) of the video frame shown at time t.
    std::optional<QColor> pixelAt(double t, int x, int y) const;

    QString path;
    QString error;  // set when the file could not be read
};

Mp4Probe probeMp4(const QString& path);

}  // namespace mr::test
