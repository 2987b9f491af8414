#include "platform/UserDefaults.h"

#include <QSettings>

namespace mr::UserDefaults {

namespace {
constexpr const char* kOrganization = "mirelvandost";
constexpr const char* kApplication = "MirelvandostRecorder";

}  // namespace

std::optional<QVariant> value(const QString& key) {
    QSettings s(QSettings::UserScope, kOrganization, kApplication);
    if (!s.contains(key)) return std::nullopt;
    return s.value(key);
}

std::optional<QString> string(const QString& key) {
    auto v = value(key);
    if (!v) return std::nullopt;
    switch (v->typeId()) {
    case QMetaType::QString:
    case QMetaType::QByteArray:
        return v->toString();
    // The INI file keeps numbers and booleans as bare text, so once reloaded they
    // read as text; give the same answer before the reload.
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return v->toString();
    default:
        return std::nullopt;
    }
}

bool boolValue(const QString& key, bool fallback) {
    auto v = value(key);
    if (!v) return fallback;
    if (v->typeId() == QMetaType::Bool) return v->toBool();
    // INI files hand booleans back as text.
    const QString t = v->toString().trimmed().toLower();
    if (t == "true" || t == "1") return true;
    if (t == "false" || t == "0") return false;
    return fallback;
}

void set(const QString& key, const QVariant& v) {
    QSettings s(QSettings::UserScope, kOrganization, kApplication);
    s.setValue(key, v);
    s.sync();
}

void remove(const QString& key) {
    QSettings s(QSettings::UserScope, kOrganization, kApplication);
    s.remove(key);
    s.sync();
}

bool contains(const QString& key) {
    QSettings s(QSettings::UserScope, kOrganization, kApplication);
    return s.contains(key);
}

void useLocationForTesting(const QString& dir) {
    // On Linux the native format is INI; set both so either constructor lands in dir.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir);
}

void clearForTesting() {
    QSettings s(QSettings::UserScope, kOrganization, kApplication);
    s.clear();
    s.sync();
}

}  // namespace mr::UserDefaults
