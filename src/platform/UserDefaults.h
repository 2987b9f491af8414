#pragma once

#include <QString>
#include <QVariant>

#include <optional>

namespace mr {

// The standard user defaults: QSettings("mirelvandost", "MirelvandostRecorder").
// Every call reads or writes through at once, so all parts of the process agree.
namespace UserDefaults {
std::optional<QVariant> value(const QString& key);
// Absent when no value is stored or the stored value is not text. Numbers and
// booleans count as text ("5", "true"): that is how the file keeps them.
std::optional<QString> string(const QString& key);
bool boolValue(const QString& key, bool fallback = false);
void set(const QString& key, const QVariant& value);
void remove(const QString& key);
bool contains(const QString& key);

// Tests: keep the defaults in an INI file under dir, and clear them.
void useLocationForTesting(const QString& dir);
void clearForTesting();
}  // namespace UserDefaults

}  // namespace mr
