/*
 * Builds the widgets of the Record screen's top area: the screen-access warning, the setup card
 * with its mode and capture-source choices, and the line naming the capture target. Each widget
 * creates its children once, connects to the signals it depends on and then fills itself by a
 * first refresh. A user's choice is written to the model or to the capture-target store, and the
 * widgets are set again from what those hold. The source picker and the target line share the
 * model's one store. Model and store are held by reference and have to outlive the widgets.
 */
#include "screens/RecorderSetupCard.h"

#include "capture/ScreenCaptureTargetStore.h"
#include "recording/AudioRecorder.h"
#include "screens/LanguageRow.h"
#include "screens/RecorderScreenModel.h"
#include "screens/Symbols.h"
#include "screens/Theme.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QStandardItemModel>
#include <QVBoxLayout>

namespace mr {

namespace {

using namespace Qt::StringLiterals;

const QString kCheckAgain = u"I fixed it — check again"_s;
const QString kRecordingModeHeading = u"Recording mode"_s;
const QString kAudioOnly = u"Audio only"_s;
const QString kVideoCall = u"Video call"_s;
const QString kEchoHint = u"Use headphones if you hear echo — speakers let the mic pick up the call twice."_s;
// X11 has no screen-recording switch to turn on: what capture needs here is an X session.
const QString kPermissionNote =
    u"Needs an X11 session (or XWayland) for the screen and PulseAudio for system audio. After switching, "
    "quit (Ctrl+Q) and reopen once."_s;
const QString kCaptureSourceHeading = u"Capture source"_s;
const QString kRefresh = u"Refresh"_s;
const QString kCaptureSourceCaption = u"Choose which display, app, or window to record."_s;

constexpr int kBannerPadding = 12;
constexpr qreal kBannerRadius = 10;
constexpr qreal kBannerTintOpacity = 0.08;
constexpr int kCardPadding = 14;
constexpr qreal kCardRadius = 12;
constexpr qreal kHeadingTracking = 0.6;
// Carries the option's id on a picker row. Section titles leave it unset, and an empty id is how
// the code below tells them from options.
constexpr int kOptionIDRole = Qt::UserRole + 1;

kit::SymbolView* symbolView(const QString& symbol, qreal fontSize, const QColor& color, QWidget* parent) {
    return new kit::SymbolView(symbol, symbols::boxForFontSize(fontSize), color, parent);
}

QLabel* textLabel(const QString& text, qreal size, const QColor& color, QWidget* parent, bool wrap = true,
                  QFont::Weight weight = QFont::Normal) {
    QLabel* label = kit::makeLabel(text, theme::systemFont(size, weight), color, parent, wrap);
    // Error and warning texts come from outside this code; without this, Qt would guess the format
    // and could read a "<" in them as markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

QVBoxLayout* column(QWidget* widget, int spacing, QMargins margins = {}) {
    auto* layout = new QVBoxLayout(widget);
    // The margins default to zero and replace those of the style, so nested columns add no space
    // of their own.
    layout->setContentsMargins(margins);
    layout->setSpacing(spacing);
    return layout;
}

// A symbol-and-title row whose symbol sits on the first line of a wrapping text.
QWidget* noteRow(const QString& symbol, qreal symbolSize, const QColor& symbolColor, const QString& text,
                 int spacing, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    auto* icon = symbolView(symbol, symbolSize, symbolColor, row);
    auto* iconColumn = new QVBoxLayout;
    iconColumn->setContentsMargins(0, 1, 0, 0);
    iconColumn->addWidget(icon);
    // Takes up the height left under the symbol; without it the symbol would drift to the middle
    // of a text that wraps onto several lines.
    iconColumn->addStretch(1);
    layout->addLayout(iconColumn);
    layout->addWidget(textLabel(text, 10, theme::secondary(), row), 1);
    return row;
}

// Borderless "Refresh" with its symbol in orange; a small spinner in its place while loading.
class RefreshButton : public kit::PlainButton {
public:
    // The spinner is a child of the button and is deleted with it. It is hidden explicitly, so
    // showing the button later does not reveal it.
    explicit RefreshButton(QWidget* parent) : kit::PlainButton(parent), spinner_(new kit::Spinner(12, theme::secondary(), this)) {
        setText(kRefresh);
        setAccessibleName(kRefresh);
        setFont(theme::systemFont(10));
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        spinner_->hide();
    }
    // Disabling the button keeps a second click from starting another lookup while one runs. The
    // text stays set though it is not drawn, so the size hint is unchanged and the header does not
    // jump.
    void setLoading(bool loading) {
        setEnabled(!loading);
        spinner_->setVisible(loading);
        // Right-aligned and vertically centred: in a button of 60 by 18 with a spinner of 12 by 12
        // it goes to x 48, y 3.
        spinner_->move(width() - spinner_->width(), (height() - spinner_->height()) / 2);
        // What paintEvent() draws depends on the spinner's visibility, so the button's own area
        // has to be repainted as well.
        update();
    }
    QSize sizeHint() const override {
        const QFontMetrics fm(font());
        // The 3 is the gap between symbol and text and is repeated in paintEvent(); change both
        // together or the text is cut off. With a box of 12 and a text 40 wide, the width is 12 +
        // 3 + 40 + 2 = 57.
        return {box() + 3 + fm.horizontalAdvance(text()) + 2, std::max(fm.height(), box()) + 2};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (spinner_->isVisible()) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor color = theme::orange();
        if (isDown()) color = theme::withOpacity(color, 0.6);
        // The pixmap is made for the screen's pixel ratio and then drawn into a box in logical
        // units, which keeps it sharp on high-density screens.
        const QPixmap icon = symbols::pixmap(u"arrow.clockwise"_s, box(), color, devicePixelRatioF());
        p.drawPixmap(QRectF(0, (height() - box()) / 2.0, box(), box()), icon, QRectF(icon.rect()));
        p.setFont(font());
        p.setPen(color);
        p.drawText(QRect(box() + 3, 0, width() - box() - 3, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    }
    void resizeEvent(QResizeEvent*) override {
        // The spinner's place depends on the button's size, which the layout may set or change
        // after setLoading() has run.
        spinner_->move(width() - spinner_->width(), (height() - spinner_->height()) / 2);
    }

private:
    int box() const { return symbols::boxForFontSize(10); }
    kit::Spinner* spinner_;
};

}  // namespace

// ScreenAccessBanner ------------------------------------------------------------------------

ScreenAccessBanner::ScreenAccessBanner(RecorderScreenModel& model, QWidget* parent)
    : kit::Card(theme::withOpacity(theme::orange(), kBannerTintOpacity), kBannerRadius, parent), model_(model) {
    setObjectName(u"screenAccessBanner"_s);
    auto* layout = column(this, 10, {kBannerPadding, kBannerPadding, kBannerPadding, kBannerPadding});

    auto* top = new QHBoxLayout;
    top->setSpacing(8);
    auto* iconColumn = new QVBoxLayout;
    iconColumn->addWidget(symbolView(u"exclamationmark.triangle.fill"_s, 13, theme::orange(), this));
    iconColumn->addStretch(1);
    top->addLayout(iconColumn);
    message_ = textLabel(QString(), 11, theme::primary(), this);
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    top->addWidget(message_, 1);
    layout->addLayout(top);

    // The other platform's "Open Settings" is left out: X11 has no screen-recording setting to open.
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    auto* checkAgain = new kit::PushButton(kCheckAgain, this);
    checkAgain->setLabelFont(theme::systemFont(11));
    checkAgain->setVerticalPadding(3);
    checkAgain_ = checkAgain;
    buttons->addWidget(checkAgain_);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    connect(checkAgain_, &QAbstractButton::clicked, this, [this] { model_.checkScreenAccessAgain(); });
    // Connected to the recorder itself because the model listens to stateChanged alone and passes
    // on no change of the warning. The state is needed too, since it decides whether the warning
    // may show.
    connect(&model_.recorder(), &AudioRecorder::screenAccessWarningChanged, this, &ScreenAccessBanner::refresh);
    connect(&model_.recorder(), &AudioRecorder::stateChanged, this, &ScreenAccessBanner::refresh);
    // Signals report only changes, so without this call the banner would start out visible and
    // empty.
    refresh();
}

void ScreenAccessBanner::refresh() {
    message_->setText(model_.recorder().screenAccessWarning().value_or(QString()));
    // The model reads the recorder's current state here, so it makes no difference whether the
    // model's own handler for the same signal has run yet.
    setVisible(model_.showsScreenAccessBanner());
}

// CaptureSourceSection ------------------------------------------------------------------------

CaptureSourceSection::CaptureSourceSection(ScreenCaptureTargetStore& store, RecorderScreenModel& model,
                                           QWidget* parent)
    : QWidget(parent), store_(store), model_(model) {
    setObjectName(u"captureSourceSection"_s);
    auto* layout = column(this, 8);

    auto* header = new QHBoxLayout;
    header->addWidget(kit::makeHeading(kCaptureSourceHeading, kHeadingTracking, this));
    header->addStretch(1);
    refreshButton_ = new RefreshButton(this);
    header->addWidget(refreshButton_);
    layout->addLayout(header);

    error_ = textLabel(QString(), 10, theme::orange(), this);
    error_->setObjectName(u"captureSourceError"_s);
    layout->addWidget(error_);

    picker_ = new QComboBox(this);
    picker_->setObjectName(u"captureSourcePicker"_s);
    picker_->setAccessibleName(kCaptureSourceHeading);
    picker_->setFont(theme::systemFont(12));
    // fillPicker() casts the picker's model to this type without a check, so another kind of model
    // must not be set.
    picker_->setModel(new QStandardItemModel(picker_));
    // Sizes the picker by the minimum length set below and not by its longest entry; otherwise a
    // long window title would widen the whole card.
    picker_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    picker_->setMinimumContentsLength(10);
    layout->addWidget(picker_);

    layout->addWidget(textLabel(kCaptureSourceCaption, 10, theme::secondary(), this));

    connect(refreshButton_, &QAbstractButton::clicked, this, [this] { model_.refreshCaptureTargets(); });
    // Only the user's choice writes the selection; refilling the picker writes nothing.
    connect(picker_, &QComboBox::activated, this, [this](int row) {
        const QString id = rowID(row);
        if (!id.isEmpty()) store_.setSelectedID(id);
        // Sets the picker back to what the store holds, also when the row had no id and nothing
        // was written.
        showSelection();
    });
    // New options need the rows rebuilt, while a new selection only moves the current row.
    connect(&store_, &ScreenCaptureTargetStore::optionsChanged, this, &CaptureSourceSection::fillPicker);
    connect(&store_, &ScreenCaptureTargetStore::selectedIDChanged, this, &CaptureSourceSection::showSelection);
    connect(&store_, &ScreenCaptureTargetStore::isLoadingChanged, this, &CaptureSourceSection::refresh);
    connect(&store_, &ScreenCaptureTargetStore::loadErrorChanged, this, &CaptureSourceSection::refresh);
    fillPicker();
    refresh();
}

void CaptureSourceSection::refresh() {
    // The cast holds because refreshButton_ is assigned once, in the constructor, with this class.
    // The header can't name the type, as it is local to this file.
    static_cast<RefreshButton*>(refreshButton_)->setLoading(store_.isLoading());
    const std::optional<QString>& error = store_.loadError();
    error_->setText(error.value_or(QString()));
    // A hidden label takes no room in the layout, so the picker moves up when there is no error.
    error_->setVisible(error.has_value());
}

// Rebuilds all rows, each section's title followed by its options. Titles stay even without
// options: two displays, no application and one window give titles in rows 0, 3 and 4 and options
// in rows 1, 2 and 5.
void CaptureSourceSection::fillPicker() {
    auto* items = static_cast<QStandardItemModel*>(picker_->model());
    items->clear();
    QFont titleFont = theme::systemFont(11, QFont::DemiBold);
    for (const CaptureSourcePickerSection& section : RecorderScreenModel::captureSourceSections(store_.options())) {
        auto* title = new QStandardItem(section.title);
        // Without flags the title is neither enabled nor selectable, so the user can't choose it
        // as a source.
        title->setFlags(Qt::NoItemFlags);
        title->setFont(titleFont);
        title->setForeground(theme::systemGray());
        items->appendRow(title);
        for (const ScreenCaptureTargetOption& option : section.options) {
            auto* row = new QStandardItem(RecorderScreenModel::captureSourceOptionLabel(option));
            row->setData(option.id, kOptionIDRole);
            items->appendRow(row);
        }
    }
    // Clearing the rows lost the current one and the numbering may have shifted, so the selection
    // is looked up again by id.
    showSelection();
}

void CaptureSourceSection::showSelection() {
    // Stays -1 when the selected id is not among the rows, and the picker then shows no choice
    // rather than a wrong one.
    int shown = -1;
    for (int row = 0; row < picker_->count(); ++row) {
        // The test for an empty id keeps a title row from matching when the store's selected id is
        // empty.
        if (!rowID(row).isEmpty() && rowID(row) == store_.selectedID()) {
            shown = row;
            break;
        }
    }
    // Setting the index from code does not emit activated, so nothing is written back to the store
    // and no loop arises.
    picker_->setCurrentIndex(shown);
}

QStringList CaptureSourceSection::shownRows() const {
    QStringList rows;
    for (int row = 0; row < picker_->count(); ++row) rows << picker_->itemText(row);
    return rows;
}

// A row without an id, or one out of range, gives an invalid QVariant, which becomes an empty
// string.
QString CaptureSourceSection::rowID(int row) const { return picker_->itemData(row, kOptionIDRole).toString(); }

// SetupCard ------------------------------------------------------------------------

SetupCard::SetupCard(RecorderScreenModel& model, QWidget* parent)
    : kit::Card(theme::controlBackground(), kCardRadius, parent), model_(model) {
    setObjectName(u"setupCard"_s);
    kit::setShadow(this, theme::withOpacity(theme::primary(), 0.06), 4, {0, 2});
    auto* layout = column(this, 10, {kCardPadding, kCardPadding, kCardPadding, kCardPadding});

    layout->addWidget(kit::makeHeading(kRecordingModeHeading, kHeadingTracking, this));
    modePicker_ = new kit::SegmentedControl(this);
    modePicker_->setObjectName(u"recordingModePicker"_s);
    modePicker_->setAccessibleName(kRecordingModeHeading);
    // The order of the two calls fixes the indexes: 0 is audio and 1 is video, as both the handler
    // below and refresh() assume.
    modePicker_->addSegment(u"waveform"_s, kAudioOnly);
    modePicker_->addSegment(u"video.fill"_s, kVideoCall);
    layout->addWidget(modePicker_);

    caption_ = textLabel(QString(), 11, theme::secondary(), this);
    layout->addWidget(caption_);

    // The wrapper holds the extra gap of 4 above the section, so hiding it removes the gap as
    // well.
    captureSourceBlock_ = new QWidget(this);
    auto* block = column(captureSourceBlock_, 8, {0, 4, 0, 0});
    // Asking for the store creates it if it doesn't exist yet. The card starts no lookup here;
    // that happens when the mode changes to video or Refresh is pressed.
    captureSource_ = new CaptureSourceSection(model_.captureTargetStore(), model_, captureSourceBlock_);
    block->addWidget(captureSource_);
    layout->addWidget(captureSourceBlock_);

    echoHint_ = textLabel(kEchoHint, 10, theme::secondary(), this);
    layout->addWidget(echoHint_);
    permissionNote_ = noteRow(u"info.circle"_s, 10, theme::orange(), kPermissionNote, 6, this);
    permissionNote_->setObjectName(u"screenPermissionNote"_s);
    layout->addWidget(permissionNote_);

    auto* languageBlock = new QWidget(this);
    auto* languageColumn = column(languageBlock, 6, {4, 0, 4, 0});
    languageRow_ = new LanguageRow(model_, true, languageBlock);
    languageColumn->addWidget(languageRow_);
    layout->addWidget(languageBlock);


    // The click changes only the model, whose viewStateChanged then brings the card up to date
    // through refresh().
    connect(modePicker_, &kit::SegmentedControl::activated, this,
            [this](int index) { model_.setRecordVideo(index == 1); });
    connect(&model_, &RecorderScreenModel::viewStateChanged, this, &SetupCard::refresh);
    refresh();
}

void SetupCard::refresh() {
    const bool video = model_.recordVideo();
    // Set from the model on every change, so the picker also moves back to audio when the model
    // resets the mode on idle. setRecordVideo() ignores an equal value, so even a repeated choice
    // would end there.
    modePicker_->setCurrentIndex(video ? 1 : 0);
    caption_->setText(RecorderScreenModel::modeCaption(video));
    captureSourceBlock_->setVisible(video);
    echoHint_->setVisible(video);
    permissionNote_->setVisible(video);
    languageRow_->refresh();
}

// CaptureTargetLine ------------------------------------------------------------------------

CaptureTargetLine::CaptureTargetLine(RecorderScreenModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName(u"captureTargetLine"_s);
    // Centred in the top area; a long title is cut to the width there is.
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    // This stretch and the equal one after the label share the spare width, which keeps symbol and
    // title together in the middle.
    row->addStretch(1);
    row->addWidget(symbolView(u"video.fill"_s, 11, theme::orange(), this));
    label_ = new kit::ElidedLabel(theme::systemFont(11, QFont::Medium), theme::secondary(), this);
    row->addWidget(label_);
    row->addStretch(1);
    ScreenCaptureTargetStore& store = model_.captureTargetStore();
    // The title can change in two ways: another target is selected, or a new list of options
    // brings a new title for the same id. Both signals are therefore needed.
    connect(&store, &ScreenCaptureTargetStore::selectedIDChanged, this, &CaptureTargetLine::refresh);
    connect(&store, &ScreenCaptureTargetStore::optionsChanged, this, &CaptureTargetLine::refresh);
    refresh();
}

// Sets the text alone; whether the line belongs on screen is decided by the model's setupSlot().
void CaptureTargetLine::refresh() { label_->setText(model_.captureTargetLineText()); }

}  // namespace mr
