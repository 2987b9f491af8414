/*
 * Turns each JSON text message from the transcript server into LiveTranscriptEvents, passed on
 * through emit_. A message with a type goes to handleTypedMessage, one with token lists to
 * handleTokenMessage, and a bare finished flag becomes a status; anything else is logged and
 * dropped. Non-final tokens build up per speaker in partialAccBySpeaker_, which lasts from one
 * message to the next until a final token for that speaker clears it. Messages therefore have to
 * be handled in the order they arrive.
 */
#include "transcription/ServerMessageDecoder.h"

#include <QJsonArray>
#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "account/JsonFields.h"
#include "platform/Log.h"

namespace mr {

using namespace Qt::StringLiterals;

namespace {

const QString kUnparseable = u"🌐 ⚠️ Unparseable server message: "_s;
const QString kUnrecognized = u"🌐 ⚠️ Unrecognized server message: "_s;
const QString kUnknownType = u"🌐 ⚠️ Unknown message type: "_s;
const QString kSessionStarted = u"🌐 ✅ Session started, transcription_id="_s;
const QString kStatusLine = u"🌐 Status: "_s;
const QString kServerError = u"🌐 ❌ Server error: "_s;
const QString kUnknownError = u"Unknown error"_s;
const QString kCompleted = u"completed"_s;
const QString kEndToken = u"<end>"_s;

// Members of the wrong JSON type count as missing.
using json::text;

// Keeps an explicit false apart from a missing value, so that callers fall back to another key
// only when this one is missing.
std::optional<bool> boolean(const QJsonObject& o, const QString& key) {
    const QJsonValue v = o.value(key);
    if (!v.isBool()) return std::nullopt;
    return v.toBool();
}

// A whole number that fits 64 bits; fractions and booleans are not integers.
std::optional<int64_t> integer(const QJsonObject& o, const QString& key) {
    const QJsonValue v = o.value(key);
    if (!v.isDouble()) return std::nullopt;
    // toInteger returns this default when the value is not a whole number that fits. As it is also
    // a valid number, the next test compares the double: 12.5 gives the default but differs from
    // it, so it is rejected, while a true -2^63 is kept.
    constexpr qint64 kNotWhole = std::numeric_limits<qint64>::min();
    const qint64 n = v.toInteger(kNotWhole);
    if (n == kNotWhole && v.toDouble() != static_cast<double>(kNotWhole)) return std::nullopt;
    return n;
}

// A list whose every element is an object; anything else is no list.
std::optional<QJsonArray> objectList(const QJsonObject& o, const QString& key) {
    const QJsonValue v = o.value(key);
    if (!v.isArray()) return std::nullopt;
    const QJsonArray a = v.toArray();
    for (const QJsonValue& e : a) {
        // One bad element rejects the whole list, which lets the caller try its other key.
        if (!e.isObject()) return std::nullopt;
    }
    return a;
}

}  // namespace

QString logPrefix(const QString& text, qsizetype count) {
    // Counts code points, not UTF-16 units, so the cut cannot split a surrogate pair: a letter, an
    // emoji and a letter cut to 2 keep the letter and the whole emoji.
    const QList<uint> codePoints = text.toUcs4();
    if (codePoints.size() <= count) return text;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(codePoints.constData()), count);
}

void ServerMessageDecoder::handleServerMessage(const QString& message) {
    const std::optional<QJsonObject> parsed = json::object(message.toUtf8());
    if (!parsed) {
        logLine(kUnparseable + logPrefix(message));
        return;
    }
    const QJsonObject& json = *parsed;
    // The type is tested first, so a message with both a type and tokens is handled by its type
    // alone.
    if (const auto type = text(json, QStringLiteral("type"))) {
        handleTypedMessage(*type, json);
    } else if (json.contains(QStringLiteral("tokens")) || json.contains(QStringLiteral("fw"))) {
        handleTokenMessage(json);
    } else if (boolean(json, QStringLiteral("finished")) == true) {
        // Reached only without a type and without either token key; comparing with true also turns
        // away a missing or non-boolean value.
        emit_(LiveTranscriptEvent::status(kCompleted));
    } else {
        logLine(kUnrecognized + logPrefix(message));
    }
}

void ServerMessageDecoder::handleTypedMessage(const QString& type, const QJsonObject& json) {
    if (type == u"connected" || type == u"session_started") {
        const QString id = text(json, QStringLiteral("transcription_id")).value_or(QString());
        logLine(kSessionStarted + id);
        emit_(LiveTranscriptEvent::connected(id));
    } else if (type == u"segment") {
        // Missing fields get defaults rather than dropping the segment: with only a text of "Hi",
        // the speaker is "unknown", both times are 0 and it is not final.
        emit_(LiveTranscriptEvent::segment(text(json, QStringLiteral("speaker")).value_or(QStringLiteral("unknown")),
                                           text(json, QStringLiteral("text")).value_or(QString()),
                                           integer(json, QStringLiteral("start_ms")).value_or(0),
                                           integer(json, QStringLiteral("end_ms")).value_or(0),
                                           boolean(json, QStringLiteral("is_final")).value_or(false)));
    } else if (type == u"partial") {
        emit_(LiveTranscriptEvent::partial(text(json, QStringLiteral("text")).value_or(QString()),
                                           text(json, QStringLiteral("speaker")).value_or(QStringLiteral("unknown"))));
    } else if (type == u"speaker_names") {
        const QJsonValue v = json.value(QStringLiteral("names"));
        if (!v.isObject()) return;
        const QJsonObject names = v.toObject();
        QMap<QString, QString> map;
        for (auto it = names.begin(); it != names.end(); ++it) {
            // One name that is not a string discards the whole message, so a partly filled map is
            // not passed on.
            if (!it.value().isString()) return;
            map.insert(it.key(), it.value().toString());
        }
        emit_(LiveTranscriptEvent::speakerNames(map));
    } else if (type == u"status" || type == u"keepalive") {
        const QString status = text(json, QStringLiteral("status")).value_or(QString());
        // A keepalive is not logged, but a status text it carries is still emitted below.
        if (type == u"status") logLine(kStatusLine + status);
        if (!status.isEmpty()) emit_(LiveTranscriptEvent::status(status));
    } else if (type == u"error") {
        // Tries "message", then "detail", then a fixed text, so an error event is emitted even
        // when the server gives no reason.
        const QString message = text(json, QStringLiteral("message"))
                                    .or_else([&] { return text(json, QStringLiteral("detail")); })
                                    .value_or(kUnknownError);
        logLine(kServerError + message);
        emit_(LiveTranscriptEvent::error(message));
    } else {
        // An unknown type is logged but produces no event.
        logLine(kUnknownType + type);
    }
}

void ServerMessageDecoder::handleTokenMessage(const QJsonObject& json) {
    // The list and its fields are each accepted under a long or a short key, the long one first.
    // If neither key holds a list of objects, the loops below have nothing to do.
    const QJsonArray tokens = objectList(json, QStringLiteral("tokens"))
                                  .or_else([&] { return objectList(json, QStringLiteral("fw")); })
                                  .value_or(QJsonArray());

    struct Finals {
        QString speaker;
        QStringList texts;
        int64_t startMs = 0;
        int64_t endMs = 0;
    };
    std::vector<Finals> finals;  // speakers in the order of their first final token

    for (const QJsonValue& value : tokens) {
        const QJsonObject token = value.toObject();
        const QString tokenText = text(token, QStringLiteral("text")).value_or(QString());
        // Skipped before the speaker is looked at, so these tokens neither extend nor clear a
        // partial.
        if (tokenText.isEmpty() || tokenText == kEndToken) continue;
        // Tokens without a speaker share the key "0", so their partials build up together.
        const QString speaker = text(token, QStringLiteral("speaker"))
                                    .or_else([&] { return text(token, QStringLiteral("spk")); })
                                    .value_or(QStringLiteral("0"));
        // An explicit false in "is_final" stands; "f" is read only when the first key is missing
        // or not a boolean.
        const bool isFinal = boolean(token, QStringLiteral("is_final"))
                                 .or_else([&] { return boolean(token, QStringLiteral("f")); })
                                 .value_or(false);
        const int64_t start = integer(token, QStringLiteral("start_ms"))
                                  .or_else([&] { return integer(token, QStringLiteral("s")); })
                                  .value_or(0);
        const int64_t end = integer(token, QStringLiteral("end_ms"))
                                .or_else([&] { return integer(token, QStringLiteral("e")); })
                                .value_or(0);

        if (isFinal) {
            // Final tokens are grouped by speaker, even when speakers alternate: A "Hel", B "Hi",
            // A "lo" gives "Hello" for A and then "Hi" for B.
            auto it = std::find_if(finals.begin(), finals.end(), [&](const Finals& f) { return f.speaker == speaker; });
            if (it == finals.end()) it = finals.insert(finals.end(), Finals{speaker, {}, 0, 0});
            it->texts.append(tokenText);
            it->startMs = start;
            it->endMs = end;
            // The final text replaces what was shown as partial, so this speaker's next partial
            // starts from nothing.
            partialAccBySpeaker_.remove(speaker);
        } else {
            const QString previous = partialAccBySpeaker_.value(speaker);
            // Handles tokens that repeat the text so far and tokens that only add to it: after
            // "Hel", both "Hello" and "lo" give "Hello". With no previous text the token is taken
            // as it is, since every string starts with the empty one.
            const QString partial = tokenText.startsWith(previous) ? tokenText : previous + tokenText;
            partialAccBySpeaker_.insert(speaker, partial);
            emit_(LiveTranscriptEvent::partial(partial, speaker));
        }
    }

    // Segments go out after the loop, so partials from the same message are emitted before them.
    for (const Finals& f : finals) {
        // Joined without a separator, so spaces between words have to come from the tokens
        // themselves.
        const QString joined = f.texts.join(QString());
        if (!joined.isEmpty()) emit_(LiveTranscriptEvent::segment(f.speaker, joined, f.startMs, f.endMs, true));
    }
}

}  // namespace mr
