/*
 * Drives one LiveAudioStreamer for a recording and folds its events into display rows. start()
 * resets the transcript, reads a token, starts the stream and installs an audio consumer in the
 * recorder; stop() ends the stream and takes that consumer out again. In between, samples go from
 * recorder to streamer and events come back through handle(), which updates the status, the
 * speaker names and the rows. Partials and segments share one open row at the end of the list, and
 * a final segment closes it.
 */
#include "transcription/ServerTranscriptManager.h"

#include "account/AuthManager.h"

#include <QPointer>

#include "platform/BundleInfo.h"
#include "platform/Overloaded.h"
#include "platform/UserDefaults.h"

namespace mr {

using namespace Qt::StringLiterals;

namespace {

// Matched exactly against the text of a Status event; handle() ignores other status texts.
const QString kConnecting = u"connecting"_s;
const QString kEnglish = u"en"_s;
const QString kYouKey = u"you"_s;
const QString kYouLabel = u"You"_s;
// Streamer notices that mean "recovering", not "failed".
const QStringList kNoticeWords = {QStringLiteral("reconnecting"), QStringLiteral("refreshing"),
                                  QStringLiteral("connection lost")};

// Gives nothing when the source is gone or the refresh fails. The locked pointer lives in the
// coroutine frame, so the source stays alive across the await and can be read afterwards.
QCoro::Task<std::optional<QString>> refreshToken(std::weak_ptr<AccessTokenSource> weak) {
    const std::shared_ptr<AccessTokenSource> auth = weak.lock();
    if (!auth) co_return std::nullopt;
    const bool renewed = co_await auth->refreshAccessToken();
    if (!renewed) co_return std::nullopt;
    co_return auth->readAccessToken();
}

// The consumer this manager installs; it names its owner so stop() can tell
// it from a consumer someone else installed since.
struct ServerAudioConsumer {
    // Weak, so a consumer left in a recorder does not keep the streamer alive; samples are then
    // dropped.
    std::weak_ptr<LiveAudioStreamer> streamer;
    // Only compared by address, never dereferenced.
    const void* owner;
    void operator()(std::span<const float> samples) const {
        if (const auto s = streamer.lock()) s->sendAudio(samples);
    }
};

}  // namespace

QString defaultSpeakerLabel(const QString& speaker) {
    if (speaker == kYouKey) return kYouLabel;
    QString label = speaker;
    label.replace(u'_', u' ');
    bool wordStart = true;
    for (QChar& c : label) {
        if (c.isSpace()) {
            wordStart = true;
            continue;
        }
        // Only the first character after a space counts as a word start, so "2nd_GUEST" becomes
        // "2nd Guest": the digit uses up the start and the letters after it are lowered.
        c = wordStart ? c.toUpper() : c.toLower();
        wordStart = false;
    }
    return label;
}

ServerTranscriptManager::ServerTranscriptManager(Clock& clock, QObject* parent)
    : QObject(parent), streamer_(LiveAudioStreamer::create(clock)) {
    // The streamer is shared and may outlive this object; the QPointer turns an event that comes
    // after destruction into a no-op.
    streamer_->setOnTranscriptUpdate([self = QPointer<ServerTranscriptManager>(this)](const LiveTranscriptEvent& e) {
        if (self) self->handle(e);
    });
}

ServerTranscriptManager::~ServerTranscriptManager() = default;

// Puts the spoken language first and English second; the region is cut off, so "zu-ZA" gives zu,
// en.
QStringList ServerTranscriptManager::languageHints(const QString& language) {
    const QString prefix = language.left(2);
    if (prefix == kEnglish) return {kEnglish};
    return {prefix, kEnglish};
}

// Read at every start(), so a changed override applies from the next stream on.
QString ServerTranscriptManager::serverBase() {
    return UserDefaults::string(AuthManager::serverKey).value_or(BundleInfo::serverBase());
}

LiveAudioStreamer::AuthCallback ServerTranscriptManager::makeAuthRefresher(std::weak_ptr<AccessTokenSource> auth) {
    // A plain lambda that calls a coroutine: the weak pointer is passed by value into the
    // coroutine's frame, so a running refresh does not depend on this lambda still existing.
    return [auth] { return refreshToken(auth); };
}

void ServerTranscriptManager::start(std::shared_ptr<MixedAudioSource> recorder, std::shared_ptr<AccessTokenSource> auth,
                                    const QString& language) {
    stop();
    segments_.clear();
    // Ids restart with each transcript, so they are unique only until the next start().
    nextSegmentId_ = 0;
    currentPartialSpeaker_.reset();
    partialBufferBySpeaker_.clear();
    speakerNames_.clear();
    Q_EMIT segmentsChanged();
    Q_EMIT speakerNamesChanged();
    setStatus(TranscriptStatus::connecting());

    const std::optional<QString> token = auth ? auth->readAccessToken() : std::nullopt;
    // Without a usable token neither the streamer nor the recorder is touched, and the error
    // status stays until the next start or stop.
    if (!token || token->isEmpty()) {
        setStatus(TranscriptStatus::error(kNotLoggedIn));
        return;
    }
    auth_ = std::move(auth);
    // Set before the stream starts, so a token can be renewed from its first connection on.
    streamer_->setOnAuthNeeded(makeAuthRefresher(auth_));
    streamer_->start(serverBase(), *token, languageHints(language));

    if (!recorder) return;
    recorder_ = std::move(recorder);
    recorder_->setOnMixedAudioBuffer(ServerAudioConsumer{streamer_, this});
    recorder_->updateMixedBufferCallback();
}

void ServerTranscriptManager::stop() {
    streamer_->stop();
    auth_.reset();
    if (recorder_) {
        // Emptying the member before calling out means a second stop() finds no recorder to clean
        // up.
        const std::shared_ptr<MixedAudioSource> recorder = std::move(recorder_);
        const MixedAudioBufferCallback current = recorder->onMixedAudioBuffer();
        // target() points into the local copy, which must therefore outlive the check, and is null
        // when the consumer has another type.
        const auto* ours = current.target<ServerAudioConsumer>();
        // A consumer of another manager or another kind is left in place.
        if (ours && ours->owner == this) {
            recorder->setOnMixedAudioBuffer({});
            recorder->updateMixedBufferCallback();
        }
    }
    if (!status_.isIdle()) setStatus(TranscriptStatus::idle());
}

void ServerTranscriptManager::setStatus(const TranscriptStatus& status) {
    // Every text event sets active again; this check keeps those repeats from emitting. Two errors
    // are equal only when their messages are.
    if (status_ == status) return;
    status_ = status;
    Q_EMIT statusChanged();
}

void ServerTranscriptManager::handle(const LiveTranscriptEvent& event) {
    using E = LiveTranscriptEvent;
    std::visit(Overloaded{
                   [&](const E::Connected&) { setStatus(TranscriptStatus::active()); },
                   [&](const E::Segment& e) {
                       // Arriving text proves that the session runs, so it also ends a connecting
                       // state left by a recovery notice.
                       setStatus(TranscriptStatus::active());
                       applySegment(e.speaker, e.text, e.isFinal);
                   },
                   [&](const E::Partial& e) {
                       setStatus(TranscriptStatus::active());
                       applyPartial(e.speaker, e.text);
                   },
                   [&](const E::SpeakerNames& e) {
                       // The new map replaces the old one as a whole, but existing rows without an
                       // entry in it keep the label they have.
                       speakerNames_ = e.names;
                       Q_EMIT speakerNamesChanged();
                       bool relabelled = false;
                       for (TranscriptSegment& row : segments_) {
                           const auto it = e.names.constFind(row.speaker);
                           if (it == e.names.cend()) continue;
                           row.displayName = *it;
                           relabelled = true;
                       }
                       if (relabelled) Q_EMIT segmentsChanged();
                   },
                   [&](const E::Status& e) {
                       if (e.text == kConnecting && !status_.isActive()) setStatus(TranscriptStatus::connecting());
                   },
                   [&](const E::Error& e) {
                       // A notice such as "Reconnecting" leaves an active status alone and turns
                       // any other into connecting; other errors are shown as they are.
                       const bool notice = std::any_of(kNoticeWords.begin(), kNoticeWords.end(), [&](const QString& w) {
                           return e.text.contains(w, Qt::CaseInsensitive);
                       });
                       if (!notice) {
                           setStatus(TranscriptStatus::error(e.text));
                       } else if (!status_.isActive()) {
                           setStatus(TranscriptStatus::connecting());
                       }
                   },
                   [&](const E::Disconnected&) {
                       // An error outlives the disconnect that follows it, so the user can still
                       // read the reason.
                       if (!status_.isError()) setStatus(TranscriptStatus::idle());
                   },
               },
               event.value);
}

QString ServerTranscriptManager::speakerLabel(const QString& speaker) const {
    const auto it = speakerNames_.constFind(speaker);
    if (it != speakerNames_.cend()) return *it;
    return defaultSpeakerLabel(speaker);
}

// Only the last row can be open. When speaker B's text comes after A's partial, A's row is closed,
// and A's next text starts a new one.
bool ServerTranscriptManager::hasOpenRow(const QString& speaker) const {
    return !segments_.isEmpty() && segments_.constLast().speaker == speaker && currentPartialSpeaker_ == speaker;
}

void ServerTranscriptManager::appendRow(const QString& speaker, const QString& text) {
    segments_.append(TranscriptSegment{nextSegmentId_, speaker, speakerLabel(speaker), text, std::nullopt});
    ++nextSegmentId_;
}

void ServerTranscriptManager::applySegment(const QString& speaker, const QString& text, bool isFinal) {
    // A segment carries the whole text, so the collected partials are dropped and the speaker's
    // next partial starts afresh.
    partialBufferBySpeaker_.remove(speaker);
    if (hasOpenRow(speaker)) {
        segments_.last().text = text;
    } else {
        if (!isFinal) currentPartialSpeaker_ = speaker;
        appendRow(speaker, text);
    }
    // With partial "Hel" and then final "Hello.", the one row reads "Hello." and is closed; the
    // speaker's next text gets a new row.
    if (isFinal) currentPartialSpeaker_.reset();
    Q_EMIT segmentsChanged();
}

void ServerTranscriptManager::applyPartial(const QString& speaker, const QString& text) {
    const QString accumulated = accumulatePartial(speaker, text);
    if (hasOpenRow(speaker)) {
        segments_.last().text = accumulated;
    } else {
        currentPartialSpeaker_ = speaker;
        appendRow(speaker, accumulated);
    }
    Q_EMIT segmentsChanged();
}

// Accepts both growing and piecewise partials. After "Hel", "Hello" starts with the old text and
// replaces it; " world" does not and is appended, giving "Hello world". An empty text leaves the
// buffer unchanged.
QString ServerTranscriptManager::accumulatePartial(const QString& speaker, const QString& text) {
    const QString previous = partialBufferBySpeaker_.value(speaker);
    const QString result = (!previous.isEmpty() && !text.startsWith(previous)) ? previous + text : text;
    partialBufferBySpeaker_.insert(speaker, result);
    return result;
}

}  // namespace mr
