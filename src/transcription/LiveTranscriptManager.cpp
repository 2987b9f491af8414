/*
 * Keeps a long HTTP GET open and turns its lines into transcript rows, speaker names and a meeting
 * status. connect() stores the target and runEventStream() opens the request; the head has to be
 * accepted by onHead() before onData() buffers any bytes, which readLines() cuts into lines for
 * handleEvent(). target_ says whether a stream is wanted and survives a transport failure, so the
 * retry timer can open the same address again. Observers may call back into the manager from its
 * signals, so state is mostly settled before a signal goes out, and generation_ tells a running
 * loop that its stream was replaced.
 */
#include "transcription/LiveTranscriptManager.h"

#include "account/HttpClient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <utility>

namespace mr {

namespace {

using namespace Qt::StringLiterals;

const QString kInvalidURL = u"Invalid URL"_s;
const QString kHttpPrefix = u"HTTP "_s;
const QString kUnknownSpeaker = u"unknown"_s;
const QString kSpeakerNamesType = u"speaker_names"_s;
const QString kTranscriptType = u"transcript"_s;
const QString kStatusType = u"status"_s;
constexpr QByteArrayView kDataPrefix = "data: ";

// A 3xx counts only when it names a target: a 302 with a location is left to Qt, while a 304
// without one is a final answer for onHead().
bool isFollowedRedirect(int status, const QNetworkReply& reply) {
    return status >= 300 && status < 400 && reply.attribute(QNetworkRequest::RedirectionTargetAttribute).isValid();
}

}  // namespace

LiveTranscriptManager::LiveTranscriptManager(Clock& clock, QNetworkAccessManager& network, QObject* parent)
    : QObject(parent), clock_(clock), network_(network) {}

LiveTranscriptManager::~LiveTranscriptManager() {
    // No signals from here: observers may already be half gone.
    retryTimer_.reset();
    dropReply();
}

std::optional<QUrl> LiveTranscriptManager::streamUrl(const QString& meetingId, const QString& serverURL) {
    const std::optional<QString> segment = http::pathSegment(meetingId);
    if (!segment) return std::nullopt;
    return http::urlFor(serverURL, u"/api/meetings/"_s + *segment + u"/live"_s);
}

void LiveTranscriptManager::connect(const QString& meetingId, const QString& serverURL, const QString& token) {
    disconnect();
    segments_.clear();
    speakerNames_.clear();
    // Has to be emptied together with segments_: keys left over from an earlier run would make
    // mergeSegment() drop the same pieces when a meeting is followed again.
    seenPieces_.clear();
    nextSegmentId_ = 0;
    Q_EMIT segmentsChanged();
    Q_EMIT speakerNamesChanged();
    setStatus(SSEConnectionStatus::connecting());
    target_ = Target{meetingId, serverURL, token};
    runEventStream();
}

void LiveTranscriptManager::disconnect() {
    // Bumped first, so a readLines() loop further up the call stack stops after the handler that
    // led here returns.
    ++generation_;
    target_.reset();
    retryTimer_.reset();
    dropReply();
    setStatus(SSEConnectionStatus::disconnected());
}

// Called by connect() and by the retry timer. A retry does not go back to "connecting": the error
// status stays until the new attempt gets its 200.
void LiveTranscriptManager::runEventStream() {
    if (!target_) return;
    const std::optional<QUrl> url = streamUrl(target_->meetingId, target_->serverURL);
    if (!url) {
        target_.reset();
        setStatus(SSEConnectionStatus::error(kInvalidURL));
        return;
    }
    QNetworkRequest request(*url);
    request.setRawHeader("Accept", "text/event-stream");
    request.setRawHeader("Authorization", "Bearer " + target_->token.toUtf8());
    // The stream stays open as long as the meeting runs.
    request.setTransferTimeout(0);
    // The request carries the bearer token, so redirects are followed only within the same scheme,
    // host and port.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);

    // Head flag and line buffer belong to one attempt. Rows and seenPieces_ are kept across
    // retries, which is how a replayed transcript is recognised.
    headHandled_ = false;
    lineBuffer_.clear();
    reply_ = network_.get(request);
    QObject::connect(reply_, &QNetworkReply::metaDataChanged, this, &LiveTranscriptManager::onHead);
    QObject::connect(reply_, &QNetworkReply::readyRead, this, &LiveTranscriptManager::onData);
    QObject::connect(reply_, &QNetworkReply::finished, this, &LiveTranscriptManager::onFinished);
}

// Reached from metaDataChanged, and from onData() and onFinished() in case the head was not judged
// before them. It acts once per attempt and leaves headHandled_ false while there is no status
// code or a redirect is under way.
void LiveTranscriptManager::onHead() {
    if (!reply_ || headHandled_) return;
    const QVariant statusAttribute = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusAttribute.isValid()) return;
    const int status = statusAttribute.toInt();
    if (isFollowedRedirect(status, *reply_)) return;
    // Set before the status signal: an observer may call connect() there, and setting the flag
    // afterwards would make the new reply skip its own head check.
    headHandled_ = true;
    if (status == 200) {
        setStatus(SSEConnectionStatus::connected());
        return;
    }
    // Final: the body is not read and nothing is retried.
    target_.reset();
    dropReply();
    setStatus(SSEConnectionStatus::error(kHttpPrefix + QString::number(status)));
}

void LiveTranscriptManager::onData() {
    if (!reply_) return;
    if (!headHandled_) onHead();
    // onHead() drops the reply on any final status other than 200, so the pointer has to be tested
    // again.
    if (!reply_) return;
    if (!headHandled_) {
        reply_->readAll();  // a redirect's body
        return;
    }
    lineBuffer_.append(reply_->readAll());
    readLines(false);
}

// Handles every complete line and keeps an unfinished one for the next read. With "data:
// {..}\r\ndata: {" the first event is applied and "data: {" goes back to the buffer. Cutting
// happens on bytes, so a UTF-8 character split between two reads is whole again before it is
// parsed. With atEnd the rest counts as a line even without its newline.
void LiveTranscriptManager::readLines(bool atEnd) {
    // Handling a line emits signals whose observers may disconnect or reconnect,
    // which replaces the buffer: work on a copy and stop once the stream changed.
    const uint64_t generation = generation_;
    const QByteArray pending = std::exchange(lineBuffer_, {});
    qsizetype start = 0;
    while (start < pending.size()) {
        qsizetype end = pending.indexOf('\n', start);
        if (end < 0) {
            if (!atEnd) break;
            end = pending.size();
        }
        QByteArrayView line(pending.constData() + start, end - start);
        // When the last line had no newline this is size + 1, so the check after the loop stores
        // nothing.
        start = end + 1;
        if (line.endsWith('\r')) line.chop(1);
        // Blank separator lines and other fields are skipped; each data line is parsed by itself
        // as one JSON object.
        if (!line.startsWith(kDataPrefix)) continue;
        handleEvent(line.sliced(kDataPrefix.size()));
        if (generation != generation_) return;
    }
    if (start < pending.size()) lineBuffer_ = pending.sliced(start);
}

// Sorts the end of a reply into three cases: an answer that was no stream is final, a clean end
// reads the last line and disconnects, and a transport error is retried. A refused connection has
// no status code and so takes the last way.
void LiveTranscriptManager::onFinished() {
    if (!reply_) return;
    if (!headHandled_) onHead();
    if (!reply_) return;
    const bool failed = reply_->error() != QNetworkReply::NoError;
    if (!headHandled_) {
        const QVariant statusAttribute = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (statusAttribute.isValid()) {
            // An answer that was no stream, such as a redirect that may not be followed.
            target_.reset();
            dropReply();
            setStatus(SSEConnectionStatus::error(kHttpPrefix + QString::number(statusAttribute.toInt())));
            return;
        }
    }
    if (!failed) {
        lineBuffer_.append(reply_->readAll());
        const uint64_t generation = generation_;
        readLines(true);
        // An observer of the last lines may have disconnected or reconnected; the cleanup below
        // would then tear down the new stream.
        if (generation != generation_) return;
        target_.reset();
        dropReply();
        setStatus(SSEConnectionStatus::disconnected());
        return;
    }
    // Copied now because dropReply() sets reply_ to null.
    const QString description = reply_->errorString();
    dropReply();
    // Scheduled before the status signal, so an observer that calls disconnect() or connect()
    // there also cancels this timer. The other way round, the timer would open a second request
    // over the observer's own.
    scheduleRetry();
    setStatus(SSEConnectionStatus::error(description));
}

void LiveTranscriptManager::scheduleRetry() {
    // The timer is one-shot and only replaced here or by disconnect(), never inside its own call.
    retryTimer_ = clock_.startTimer(this, kRetryDelay, false, [this] { runEventStream(); });
}

void LiveTranscriptManager::dropReply() {
    lineBuffer_.clear();
    if (!reply_) return;
    // Clearing the pointer and cutting the connections at once keeps the later abort from reaching
    // onFinished(). The queued call captures only the reply, so it does not need the manager to be
    // alive.
    QNetworkReply* reply = std::exchange(reply_, nullptr);
    QObject::disconnect(reply, nullptr, this, nullptr);
    // Aborted on the next turn: the reply may be inside one of its own signals,
    // and Qt reports an error twice when it is aborted while announcing one.
    QMetaObject::invokeMethod(
        reply,
        [reply] {
            reply->abort();
            reply->deleteLater();
        },
        Qt::QueuedConnection);
}

void LiveTranscriptManager::setStatus(const SSEConnectionStatus& status) {
    // Repeated failures with the same message therefore signal once.
    if (connectionStatus_ == status) return;
    connectionStatus_ = status;
    Q_EMIT connectionStatusChanged();
}

// Checks the shape of an event before changing anything, so a malformed one leaves the state as it
// was. Unknown types are ignored.
void LiveTranscriptManager::handleEvent(QByteArrayView payload) {
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(payload.toByteArray(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) return;
    const QJsonObject event = document.object();
    const QJsonValue type = event.value("type"_L1);
    if (!type.isString()) return;
    const QString typeText = type.toString();

    if (typeText == kSpeakerNamesType) {
        const QJsonValue names = event.value("names"_L1);
        if (!names.isObject()) return;
        QMap<QString, QString> map;
        const QJsonObject object = names.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!it.value().isString()) return;
            map.insert(it.key(), it.value().toString());
        }
        // Replaces the whole map, so names missing from the event are gone. Rows already made keep
        // the display name they were given.
        speakerNames_ = std::move(map);
        Q_EMIT speakerNamesChanged();
    } else if (typeText == kTranscriptType) {
        const QJsonValue segments = event.value("segments"_L1);
        if (!segments.isArray()) return;
        const QJsonArray array = segments.toArray();
        for (const QJsonValue& element : array) {
            if (!element.isObject()) return;
        }
        bool changed = false;
        // The merge stands left of || on purpose: with changed first, short-circuiting would skip
        // every piece after the first one added.
        for (const QJsonValue& element : array) changed = mergeSegment(element.toObject()) || changed;
        if (changed) Q_EMIT segmentsChanged();
    } else if (typeText == kStatusType) {
        const QJsonValue status = event.value("status"_L1);
        if (!status.isString()) return;
        meetingStatus_ = status.toString();
        Q_EMIT meetingStatusChanged();
    }
}

// Adds a piece to the last row when the speaker is the same, else starts a row: pieces from A, A,
// B, A give three rows. A joined row keeps the id and timestamp of its first piece.
bool LiveTranscriptManager::mergeSegment(const QJsonObject& segment) {
    const QJsonValue speakerValue = segment.value("speaker"_L1);
    const QString speaker = speakerValue.isString() ? speakerValue.toString() : kUnknownSpeaker;
    const QJsonValue startValue = segment.value("absolute_start_time"_L1);
    std::optional<QString> timestamp;
    if (startValue.isString()) {
        timestamp = startValue.toString();
        // The separator keeps keys apart that would otherwise run together, such as "a1" + "2" and
        // "a" + "12". A piece without a start time has no key and is added each time it arrives.
        const QString key = speaker + QChar(0x1F) + *timestamp;
        if (seenPieces_.contains(key)) return false;
        seenPieces_.insert(key);
    }
    const QString text = segment.value("text"_L1).toString();  // "" unless a text

    if (!segments_.isEmpty() && segments_.last().speaker == speaker) {
        TranscriptSegment& last = segments_.last();
        last.text += u' ';
        last.text += text;
        return true;
    }
    QString displayName;
    const QJsonValue displayValue = segment.value("display_name"_L1);
    if (displayValue.isString()) {
        displayName = displayValue.toString();
    } else {
        // Falls back from the piece's own name to the known names, then to the speaker key itself.
        displayName = speakerNames_.value(speaker, speaker);
    }
    segments_.append(TranscriptSegment{nextSegmentId_++, speaker, displayName, text, timestamp});
    return true;
}

}  // namespace mr
