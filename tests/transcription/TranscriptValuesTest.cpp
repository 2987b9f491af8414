// The shared value types of the live transcript: the speech languages and the preview's status.

#include <gtest/gtest.h>

#include "transcription/SSEConnectionStatus.h"
#include "transcription/SpeechLanguages.h"

namespace {

using namespace Qt::StringLiterals;
using mr::SSEConnectionStatus;

// Pins the speech language table and the connection status values by comparing them with literals,
// with no server, clock or event loop. The two tests share no state and can run in either order.
// Language order is part of the contract, since entries are compared by index, so adding, moving
// or renaming one means editing the expected list too.
TEST(SpeechLanguagesTest, TheTenLanguagesInPickerOrder) {
    const std::pair<QString, QString> expected[] = {
        {u"it-IT"_s, u"Italian"_s},   {u"en-US"_s, u"English (US)"_s}, {u"en-GB"_s, u"English (UK)"_s},
        {u"af-ZA"_s, u"Afrikaans"_s}, {u"nl-NL"_s, u"Dutch"_s},        {u"de-DE"_s, u"German"_s},
        {u"fr-FR"_s, u"French"_s},    {u"pt-BR"_s, u"Portuguese"_s},   {u"es-ES"_s, u"Spanish"_s},
        {u"zu-ZA"_s, u"isiZulu"_s},
    };
    // Must stop the test on a mismatch: the loop below indexes the real table by the expected
    // count.
    ASSERT_EQ(mr::speechLanguages.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(mr::speechLanguages[i].id.toString(), expected[i].first);
        EXPECT_EQ(mr::speechLanguages[i].name.toString(), expected[i].second);
    }
    // Compares addresses, so a second table with equal contents would fail.
    EXPECT_EQ(&mr::transcriptionLanguages, &mr::speechLanguages);  // one table under both names
    // Lookup by exact, case-sensitive identifier.
    EXPECT_EQ(mr::speechLanguageName(u"zu-ZA"), u"isiZulu"_s);
    // Differs from the listed en-GB only in case, yet finds nothing.
    EXPECT_EQ(mr::speechLanguageName(u"en-gb"), std::nullopt);
    EXPECT_EQ(mr::speechLanguageName(u"xx-YY"), std::nullopt);
}

TEST(SSEConnectionStatusTest, EqualityAndTexts) {
    EXPECT_EQ(SSEConnectionStatus{}, SSEConnectionStatus::disconnected());
    EXPECT_EQ(SSEConnectionStatus::error(u"a"_s), SSEConnectionStatus::error(u"a"_s));
    EXPECT_NE(SSEConnectionStatus::error(u"a"_s), SSEConnectionStatus::error(u"b"_s));
    EXPECT_NE(SSEConnectionStatus::connecting(), SSEConnectionStatus::connected());
    // An error with no text is still an error: the kind counts in equality, not just the message.
    EXPECT_NE(SSEConnectionStatus::error(QString()), SSEConnectionStatus::disconnected());
    EXPECT_EQ(SSEConnectionStatus::error(u"HTTP 401"_s).errorMessage(), u"HTTP 401"_s);
    // QString treats null and empty as equal, so either passes.
    EXPECT_EQ(SSEConnectionStatus::connected().errorMessage(), QString());
    EXPECT_EQ(SSEConnectionStatus::error(u"HTTP 401"_s).description(), u"error(HTTP 401)"_s);
    EXPECT_EQ(SSEConnectionStatus::connecting().description(), u"connecting"_s);
}

}  // namespace
