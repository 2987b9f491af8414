#pragma once

#include "capture/ScreenCaptureTargetOption.h"
#include "capture/VideoCore.h"
#include "capture/VideoRecorderError.h"
#include "platform/Clock.h"

#include <QDateTime>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <variant>

namespace mr {

// Where a screen recorder is in its life.
struct VideoRecorderState {
    struct Error {
        QString text;
        bool operator==(const Error&) const = default;
    };
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    struct Preparing {
        bool operator==(const Preparing&) const = default;
    };
    struct Recording {
        bool operator==(const Recording&) const = default;
    };
    struct Finalising {
        bool operator==(const Finalising&) const = default;
    };

    std::variant<Error, Idle, Preparing, Recording, Finalising> value = Idle{};

    // "error", "idle", "preparing", "recording", "finalising"
    QString name() const;
    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    bool operator==(const VideoRecorderState&) const = default;
};

// Records a display, an application or a window with the recording's mixed
// audio into one MP4 file. start and stop run on the main thread and suspend
// while the core works elsewhere; appendAudio may be called from any thread.
class VideoRecorder : public QObject {
    Q_OBJECT
    Q_PROPERTY(mr::VideoRecorderState state READ state NOTIFY stateChanged)
    Q_PROPERTY(double elapsed READ elapsed NOTIFY elapsedChanged)

public:
    using State = VideoRecorderState;

    // clock times the elapsed loop; the core's dependencies carry the frame clock.
    VideoRecorder(VideoCore::Dependencies dependencies, Clock& clock, QObject* parent = nullptr);
    ~VideoRecorder() override;

    // Replaces a file already at outputURL; returns once capture runs.
    QCoro::Task<std::expected<void, VideoRecorderError>> start(QUrl outputURL, ScreenCaptureTargetOption target);
    // The finished MP4.
    QCoro::Task<std::expected<QUrl, VideoRecorderError>> stop();
    // One block of the mix (48 kHz mono float); copied, so the caller may reuse it.
    // Dropped while nothing is being written.
    void appendAudio(std::span<const float> samples);

    State state() const { return state_; }
    double elapsed() const { return elapsed_; }
    const std::optional<QUrl>& outputURL() const { return outputURL_; }
    // Frames captured and dropped by the last finished capture stream.
    ScreenStreamStatistics lastStreamStatistics() const { return core_->lastStreamStatistics(); }

Q_SIGNALS:
    void stateChanged();
    void elapsedChanged();

private:
    void setState(State state);
    void setElapsed(double seconds);
    void startElapsedTimer();
    void stopElapsedTimer();

    State state_;
    double elapsed_ = 0;
    std::optional<QUrl> outputURL_;
    std::shared_ptr<VideoCore> core_;  // fixed for the recorder's life
    std::optional<QUrl> lastFinalisedURL_;
    std::unique_ptr<ClockTimer> elapsedTask_;
    std::optional<QDateTime> startWallClock_;
    Clock& clock_;
};

}  // namespace mr

Q_DECLARE_METATYPE(mr::VideoRecorderState)
