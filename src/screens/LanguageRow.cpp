/*
 * Builds a row that pairs a caption with a language picker, above an info line that can be shown
 * or hidden. The picker is filled once from the transcriptionLanguages table, and the chosen
 * locale stays in the model. A user's choice goes to the model, then refresh() reads the model
 * back into the picker, so the picker shows what the model holds.
 */
#include "screens/LanguageRow.h"

#include "screens/Kit.h"
#include "screens/RecorderScreenModel.h"
#include "screens/Symbols.h"
#include "screens/Theme.h"
#include "transcription/SpeechLanguages.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace mr {

namespace {

using namespace Qt::StringLiterals;

const QString kTranscriptionLanguage = u"Transcription language:"_s;
const QString kLanguageInfo =
    u"Live shows the original language with speaker labels. English translation is available on the website "
    "after you upload."_s;

constexpr int kRowSpacing = 8;
constexpr int kInfoSpacing = 6;
constexpr int kPickerMaxWidth = 150;

QLabel* smallPrint(const QString& text, QWidget* parent, bool wrap) {
    QLabel* label = kit::makeLabel(text, theme::systemFont(10), theme::secondary(), parent, wrap);
    // Plain text turns off QLabel's automatic rich-text detection, so markup characters in the
    // text would show literally.
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

LanguageRow::LanguageRow(RecorderScreenModel& model, bool showsInfo, QWidget* parent)
    : QWidget(parent), model_(model) {
    setObjectName(u"languageRow"_s);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(kInfoSpacing);

    auto* row = new QHBoxLayout;
    row->setSpacing(kRowSpacing);
    row->addWidget(new kit::SymbolView(u"globe"_s, symbols::boxForFontSize(10), theme::secondary(), this));
    row->addWidget(smallPrint(kTranscriptionLanguage, this, false));
    picker_ = new QComboBox(this);
    picker_->setObjectName(u"languagePicker"_s);
    picker_->setAccessibleName(kTranscriptionLanguage);
    picker_->setFont(theme::systemFont(11));
    picker_->setMaximumWidth(kPickerMaxWidth);
    for (const SpeechLanguage& language : transcriptionLanguages) {
        // The id travels as item data; refresh() finds the entry by it, not by the visible name.
        picker_->addItem(language.name.toString(), language.id.toString());
    }
    picker_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    row->addWidget(picker_, 1);
    // Shares spare width with the picker until the picker reaches its maximum: with 400 pixels to
    // share, the picker takes 150 and this stretch 250.
    row->addStretch(1);
    column->addLayout(row);

    infoLine_ = new QWidget(this);
    infoLine_->setObjectName(u"languageInfoLine"_s);
    auto* info = new QHBoxLayout(infoLine_);
    info->setContentsMargins(0, 0, 0, 0);
    info->setSpacing(kInfoSpacing);
    auto* iconColumn = new QVBoxLayout;
    iconColumn->setContentsMargins(0, 1, 0, 0);
    iconColumn->addWidget(
        new kit::SymbolView(u"character.book.closed"_s, symbols::boxForFontSize(10), theme::secondary(), infoLine_));
    // Keeps the icon beside the first line when the text wraps.
    iconColumn->addStretch(1);
    info->addLayout(iconColumn);
    info->addWidget(smallPrint(kLanguageInfo, infoLine_, true), 1);
    column->addWidget(infoLine_);
    infoLine_->setVisible(showsInfo);

    // Only the user's choice changes the language; showing the screen's locale calls nothing.
    connect(picker_, &QComboBox::activated, this, [this](int index) {
        const QString id = picker_->itemData(index).toString();
        if (!id.isEmpty()) model_.changeSpeechLocale(id);
        // Runs even when the id was empty, putting the picker back on the model's locale.
        refresh();
    });
    refresh();
}

void LanguageRow::setShowsInfo(bool showsInfo) { infoLine_->setVisible(showsInfo); }

// A locale missing from the list gives index -1, which leaves the picker with no selection.
// setCurrentIndex() does not emit activated(), so this cannot loop back into the model.
void LanguageRow::refresh() { picker_->setCurrentIndex(picker_->findData(model_.speechLocale())); }

}  // namespace mr
