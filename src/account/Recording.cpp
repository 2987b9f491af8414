/*
 * Decodes the backend's recordings answer into Recording values, strictly and from the outside in.
 * decodeRecordingsBody parses the bytes and tries the envelope, whose items go through
 * Recording::fromJson, which in turn decodes its speakers. Each level passes a path down so that
 * an error can name where it arose, and the first level to fail ends the decoding of its parent.
 */
#include "account/Recording.h"

#include "account/JsonFields.h"

namespace mr {

using namespace Qt::StringLiterals;

std::expected<RecordingSpeaker, QString> RecordingSpeaker::fromJson(const QJsonValue& value, const QString& path) {
    auto obj = json::asObject(value, path);
    if (!obj) return std::unexpected(obj.error());
    json::StrictObject o(*obj, path);
    // Braced initialisers run left to right, so name is read before color. Both are read before
    // ok() decides whether the speaker may be returned.
    RecordingSpeaker speaker{o.requiredText(u"name"_s), o.requiredText(u"color"_s)};
    if (!o.ok()) return std::unexpected(o.error());
    return speaker;
}

std::expected<Recording, QString> Recording::fromJson(const QJsonValue& value, const QString& path) {
    auto obj = json::asObject(value, path);
    if (!obj) return std::unexpected(obj.error());
    json::StrictObject o(*obj, path);
    Recording r;
    r.id = o.requiredText(u"id"_s);
    r.original_filename = o.requiredText(u"original_filename"_s);
    r.status = o.requiredText(u"status"_s);
    r.created_at = o.optionalText(u"created_at"_s);
    r.duration_ms = o.optionalInteger(u"duration_ms"_s);
    r.language = o.optionalText(u"language"_s);
    r.ai_title = o.optionalText(u"ai_title"_s);
    r.batch_id = o.optionalText(u"batch_id"_s);
    r.batch_index = o.optionalInteger(u"batch_index"_s);
    // The speakers are decoded only while the earlier fields are good. With a missing id and a
    // broken speaker_list, the error returned is therefore the one about id. An absent list leaves
    // the field unset.
    if (const auto speakers = o.optionalValue(u"speaker_list"_s); speakers && o.ok()) {
        auto list = json::decodeArray<RecordingSpeaker>(*speakers, o.pathOf(u"speaker_list"_s),
                                                        &RecordingSpeaker::fromJson);
        if (!list) return std::unexpected(list.error());
        r.speaker_list = std::move(*list);
    }
    if (!o.ok()) return std::unexpected(o.error());
    return r;
}

std::expected<RecordingsEnvelope, QString> RecordingsEnvelope::fromJson(const QJsonValue& value) {
    auto obj = json::asObject(value, {});
    if (!obj) return std::unexpected(obj.error());
    json::StrictObject o(*obj, {});
    RecordingsEnvelope envelope;
    envelope.total = o.optionalInteger(u"total"_s);
    envelope.limit = o.optionalInteger(u"limit"_s);
    envelope.offset = o.optionalInteger(u"offset"_s);
    // Checked before items is looked at, so a paging field of the wrong type fails the whole
    // answer even if the items are good.
    if (!o.ok()) return std::unexpected(o.error());
    const auto items = o.optionalValue(u"items"_s);
    if (!items) return std::unexpected(u"items: required key is missing"_s);
    auto list = json::decodeArray<Recording>(*items, u"items"_s, &Recording::fromJson);
    if (!list) return std::unexpected(list.error());
    envelope.items = std::move(*list);
    return envelope;
}

// The body "[]" fails as an envelope, is then seen to be an array and gives an empty list. An
// object with one bad item is not tried again and returns the envelope's error.
std::expected<std::vector<Recording>, QString> decodeRecordingsBody(const QByteArray& body) {
    const auto parsed = json::parse(body);
    if (!parsed) return std::unexpected(parsed.error());
    auto envelope = RecordingsEnvelope::fromJson(*parsed);
    if (envelope) return std::move(envelope->items);
    if (parsed->isArray()) {
        // A bare array's own error says more than "expected an object".
        return json::decodeArray<Recording>(*parsed, QString(), &Recording::fromJson);
    }
    return std::unexpected(envelope.error());
}

}  // namespace mr
