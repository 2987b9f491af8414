#pragma once

#include <QString>
#include <QStringView>
#include <array>
#include <optional>

namespace mr {

// One language of speech the user can pick: a locale identifier and its display name.
struct SpeechLanguage {
    QStringView id;    // "en-US"
    QStringView name;  // "English (US)"
};

// The ten speech languages, in the order the language picker lists them. The
// on-device preview names a missing recogniser's language from here too.
inline constexpr std::array<SpeechLanguage, 10> speechLanguages{{
    {u"it-IT", u"Italian"},
    {u"en-US", u"English (US)"},
    {u"en-GB", u"English (UK)"},
    {u"af-ZA", u"Afrikaans"},
    {u"nl-NL", u"Dutch"},
    {u"de-DE", u"German"},
    {u"fr-FR", u"French"},
    {u"pt-BR", u"Portuguese"},
    {u"es-ES", u"Spanish"},
    {u"zu-ZA", u"isiZulu"},
}};

// The same table under the name the Record screen uses for its picker.
inline constexpr const auto& transcriptionLanguages = speechLanguages;

// The display name of an identifier (exact, case-sensitive match), if it is one of the ten.
inline std::optional<QString> speechLanguageName(QStringView id) {
    for (const SpeechLanguage& language : speechLanguages)
        if (language.id == id) return language.name.toString();
    return std::nullopt;
}

}  // namespace mr
