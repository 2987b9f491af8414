/*
 * Runs ffprobe once to turn a media file into plain structs, then answers questions about them
 * from memory. The box list comes from reading the file's headers directly, and the colour of a
 * pixel from a separate ffmpeg run on the remembered path. A failed ffprobe run leaves an error
 * text and empty lists, so callers look at the error first.
 */
#include "support/Mp4Probe.h"

#include <cmath>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtEndian>

namespace mr::test {

namespace {

// ffprobe writes rates as fractions: "30000/1001" gives about 29.97. A stream without a rate is
// written "0/0", and the zero check turns that into 0 instead of NaN. Text without a slash is read
// as a plain number.
double rate(const QString& fraction) {
    const QStringList parts = fraction.split('/');
    if (parts.size() != 2) return fraction.toDouble();
    const double den = parts[1].toDouble();
    return den == 0 ? 0 : parts[0].toDouble() / den;
}

// Hops from header to header by the stated sizes and never reads a payload, so a large mdat costs
// one seek. A box is listed before its size is checked, so one with an unusable size is still the
// last entry.
QStringList readTopLevelBoxes(const QString& path) {
    QStringList boxes;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return boxes;
    const qint64 size = file.size();
    qint64 at = 0;
    while (at + 8 <= size) {
        file.seek(at);
        // Eight bytes hold the 32-bit size and the type; the other eight matter only when that
        // size is 1, which says that a 64-bit size follows. A short read is fine for a small last
        // box.
        const QByteArray head = file.read(16);
        if (head.size() < 8) break;
        quint64 boxSize = qFromBigEndian<quint32>(head.constData());
        boxes << QString::fromLatin1(head.mid(4, 4));
        if (boxSize == 1 && head.size() == 16) boxSize = qFromBigEndian<quint64>(head.constData() + 8);
        // Size 0 means that the box runs to the end of the file, so nothing can follow it.
        if (boxSize == 0) break;
        // A size includes its own 8-byte header. Anything smaller would move into the middle of a
        // header.
        if (boxSize < 8) break;
        at += qint64(boxSize);
    }
    return boxes;
}

}  // namespace

const ProbedStream* Mp4Probe::stream(const QString& codecType) const {
    for (const auto& s : streams)
        if (s.codecType == codecType) return &s;
    return nullptr;
}

// The position equals ffprobe's stream_index because probeMp4 keeps every stream in the order
// listed. Filtering streams there would break packetsOf.
int Mp4Probe::streamIndex(const QString& codecType) const {
    for (size_t i = 0; i < streams.size(); ++i)
        if (streams[i].codecType == codecType) return int(i);
    return -1;
}

std::vector<ProbedPacket> Mp4Probe::packetsOf(const QString& codecType) const {
    std::vector<ProbedPacket> out;
    const int index = streamIndex(codecType);
    for (const auto& p : packets)
        if (p.streamIndex == index) out.push_back(p);
    return out;
}

// With 60 packets and key frames at 0, 30 and 50 the runs are 30, 20 and 10, so the result is 30.
// Packets ahead of the first key frame are not counted once one appears; without any key frame the
// result is the number of packets.
int Mp4Probe::longestKeyFrameDistance() const {
    int longest = 0, run = 0;
    bool seenKey = false;
    for (const auto& p : packetsOf(QStringLiteral("video"))) {
        if (p.keyFrame) {
            if (seenKey) longest = std::max(longest, run);
            seenKey = true;
            run = 0;
        }
        ++run;
    }
    return std::max(longest, run);
}

std::optional<QColor> Mp4Probe::pixelAt(double t, int x, int y) const {
    const ProbedStream* video = stream(QStringLiteral("video"));
    if (!video || x < 0 || y < 0 || x >= video->width || y >= video->height) return std::nullopt;
    // ffmpeg drops frames that start before -ss, so the time is rounded down: rounding
    // 2.0667 up to 2.067 would skip the last frame and yield nothing.
    const QString at = QString::number(std::floor(t * 1000.0) / 1000.0, 'f', 3);
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), {"-v", "error", "-ss", at, "-i", path,
                                            "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0) return std::nullopt;
    const QByteArray rgb = ffmpeg.readAllStandardOutput();
    // rgb24 rows are packed without padding, three bytes a pixel: at width 640, pixel (10, 2)
    // starts at (2 * 640 + 10) * 3 = 3870. A time past the end yields no frame, which the size
    // check below catches.
    const qsizetype offset = (qsizetype(y) * video->width + x) * 3;
    if (rgb.size() < offset + 3) return std::nullopt;
    return QColor(quint8(rgb[offset]), quint8(rgb[offset + 1]), quint8(rgb[offset + 2]));
}

Mp4Probe probeMp4(const QString& path) {
    Mp4Probe probe;
    // Set before anything can fail, since pixelAt needs it to open the file again.
    probe.path = path;
    QProcess ffprobe;
    ffprobe.start(QStringLiteral("ffprobe"), {"-v", "error", "-print_format", "json", "-show_streams", "-show_format",
                                              "-show_packets", "-count_frames", path});
    if (!ffprobe.waitForFinished(60000) || ffprobe.exitStatus() != QProcess::NormalExit || ffprobe.exitCode() != 0) {
        probe.error = QStringLiteral("ffprobe failed: ") + QString::fromUtf8(ffprobe.readAllStandardError());
        return probe;
    }
    const QJsonObject root = QJsonDocument::fromJson(ffprobe.readAllStandardOutput()).object();
    for (const QJsonValue& v : root.value("streams").toArray()) {
        const QJsonObject s = v.toObject();
        ProbedStream out;
        out.codecType = s.value("codec_type").toString();
        out.codecName = s.value("codec_name").toString();
        out.profile = s.value("profile").toString();
        out.width = s.value("width").toInt();
        out.height = s.value("height").toInt();
        out.pixelFormat = s.value("pix_fmt").toString();
        out.averageFrameRate = rate(s.value("avg_frame_rate").toString());
        out.realFrameRate = rate(s.value("r_frame_rate").toString());
        // ffprobe's JSON has sizes and channel counts as numbers but sample rates, times and bit
        // rates as strings, hence the detour through toString(). A field that is absent becomes 0.
        out.sampleRate = s.value("sample_rate").toString().toInt();
        out.channels = s.value("channels").toInt();
        out.startTime = s.value("start_time").toString().toDouble();
        out.duration = s.value("duration").toString().toDouble();
        out.bitRate = s.value("bit_rate").toString().toDouble();
        // Filled in only because of -count_frames, which makes ffprobe decode the whole file.
        out.frameCount = s.value("nb_read_frames").toString().toInt();
        probe.streams.push_back(out);
    }
    for (const QJsonValue& v : root.value("packets").toArray()) {
        const QJsonObject p = v.toObject();
        probe.packets.push_back({p.value("stream_index").toInt(), p.value("pts_time").toString().toDouble(),
                                 p.value("duration_time").toString().toDouble(),
                                 p.value("flags").toString().contains('K')});
    }
    probe.formatDuration = root.value("format").toObject().value("duration").toString().toDouble();
    probe.topLevelBoxes = readTopLevelBoxes(path);
    return probe;
}

}  // namespace mr::test
