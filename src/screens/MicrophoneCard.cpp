/*
 * Builds the microphone card once, then keeps its widgets in step with the recorder through
 * signals. Level signals update the two meters alone, while silence and system-audio signals take
 * the full refresh(), which also decides which parts are visible. The device picker has its own
 * path: a new list refills it and a new selection moves its current row. User actions travel the
 * other way, to the recorder or the model, and the widgets then follow what the recorder reports.
 */
#include "screens/MicrophoneCard.h"

#include "recording/AudioRecorder.h"
#include "screens/LevelMeter.h"
#include "screens/RecorderScreenModel.h"
#include "screens/Symbols.h"
#include "screens/Theme.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace mr {

namespace {

using namespace Qt::StringLiterals;

const QString kMicrophoneMeter = u"Microphone"_s;
const QString kSystemAudioMeter = u"System Audio"_s;
const QString kRefreshDeviceList = u"Refresh device list"_s;
const QString kMicrophoneIsSilent = u"Microphone is silent"_s;
const QString kCallAppsCaption =
    u"During WhatsApp/Zoom calls, watch the Microphone meter — if it stays flat while you speak, your voice may "
    "not be recorded until the call ends."_s;
const QString kMicOnly = u"Mic only — system audio unavailable"_s;
const QString kRetry = u"Retry"_s;

constexpr int kCardPadding = 16;
constexpr qreal kCardRadius = 12;
constexpr int kChipSpacing = 3;
constexpr int kChipHorizontalPadding = 8;
constexpr int kChipVerticalPadding = 3;
constexpr qreal kChipRadius = 5;
// Each picker row keeps its device's id under this role, beside the label, so two devices with the
// same label still stay apart.
constexpr int kDeviceIDRole = Qt::UserRole + 1;

kit::SymbolView* symbolView(const QString& symbol, qreal fontSize, const QColor& color, QWidget* parent) {
    return new kit::SymbolView(symbol, symbols::boxForFontSize(fontSize), color, parent);
}

QLabel* textLabel(const QString& text, qreal size, const QColor& color, QWidget* parent,
                  QFont::Weight weight = QFont::Normal) {
    QLabel* label = kit::makeLabel(text, theme::systemFont(size, weight), color, parent, true);
    // The system-audio error passes through such a label, and QLabel would otherwise guess whether
    // a text is rich text; markup characters must show as they are.
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The silent box: the red triangle beside "Microphone is silent" and the advice.
QWidget* silenceBox(QLabel*& message, QWidget* parent) {
    auto* box = new kit::Card(theme::withOpacity(theme::red(), 0.08), 8, parent);
    box->setObjectName(u"micSilenceWarning"_s);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(8);
    // The stretch under the icon holds it at the top when the advice wraps over several lines.
    auto* iconColumn = new QVBoxLayout;
    iconColumn->addWidget(symbolView(u"exclamationmark.triangle.fill"_s, 12, theme::red(), box));
    iconColumn->addStretch(1);
    row->addLayout(iconColumn);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    texts->addWidget(textLabel(kMicrophoneIsSilent, 11, theme::red(), box, QFont::DemiBold));
    message = textLabel(QString(), 10, theme::secondary(), box);
    texts->addWidget(message);
    row->addLayout(texts, 1);
    return box;
}

}  // namespace

// ActionChip ------------------------------------------------------------------------

ActionChip::ActionChip(const QString& symbol, const QString& title, QWidget* parent)
    : kit::PlainButton(parent), symbol_(symbol) {
    setText(title);
    setAccessibleName(title);
    setFont(theme::systemFont(10, QFont::Medium));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Adds up the same pieces that paintEvent() lays out, so the two must change together. With a
// 12-pixel symbol box, a title 30 wide and a font 14 high, the chip is 8 + 12 + 3 + 30 + 8 = 61
// wide and 3 + 14 + 3 = 20 high.
QSize ActionChip::sizeHint() const {
    const QFontMetrics fm(font());
    const int box = symbols::boxForFontSize(9);
    return {kChipHorizontalPadding * 2 + box + kChipSpacing + fm.horizontalAdvance(text()),
            kChipVerticalPadding * 2 + std::max(box, fm.height())};
}

void ActionChip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Pressed is tested first because a pressed chip is usually hovered as well.
    const qreal opacity = isDown() ? 0.2 : (isHovered() ? 0.15 : 0.1);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), kChipRadius, kChipRadius);
    p.fillPath(shape, theme::withOpacity(theme::orange(), opacity));
    const int box = symbols::boxForFontSize(9);
    const QPixmap icon = symbols::pixmap(symbol_, box, theme::orange(), devicePixelRatioF());
    // The target rectangle is in logical units and the source in the pixmap's own pixels, so a
    // pixmap made for a ratio of 2 is not drawn at double size.
    p.drawPixmap(QRectF(kChipHorizontalPadding, (height() - box) / 2.0, box, box), icon, QRectF(icon.rect()));
    p.setFont(font());
    p.setPen(theme::orange());
    const int textX = kChipHorizontalPadding + box + kChipSpacing;
    p.drawText(QRect(textX, 0, width() - textX, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

// MicrophoneCard ------------------------------------------------------------------------

MicrophoneCard::MicrophoneCard(RecorderScreenModel& model, QWidget* parent)
    : kit::Card(theme::controlBackground(), kCardRadius, parent), model_(model) {
    setObjectName(u"microphoneCard"_s);
    kit::setShadow(this, theme::withOpacity(theme::primary(), 0.06), 4, {0, 2});
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kCardPadding, kCardPadding, kCardPadding, kCardPadding);
    column->setSpacing(12);

    auto* deviceRow = new QHBoxLayout;
    deviceRow->setSpacing(6);
    deviceRow->addWidget(symbolView(u"mic.fill"_s, 10, theme::secondary(), this));
    devicePicker_ = new QComboBox(this);
    devicePicker_->setObjectName(u"inputDevicePicker"_s);
    devicePicker_->setFont(theme::systemFont(11));
    devicePicker_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The width hint comes from the eight characters set below and not from the longest entry, so
    // a long device name cannot widen the card.
    devicePicker_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    devicePicker_->setMinimumContentsLength(8);
    deviceRow->addWidget(devicePicker_, 1);
    auto* refreshButton = new kit::SymbolButton(u"arrow.clockwise"_s, symbols::boxForFontSize(10), theme::secondary(), this);
    refreshButton->setToolTip(kRefreshDeviceList);
    refreshButton->setAccessibleName(kRefreshDeviceList);
    refreshDevices_ = refreshButton;
    deviceRow->addWidget(refreshDevices_);
    column->addLayout(deviceRow);

    micMeter_ = new LevelMeter(kMicrophoneMeter, 0, theme::green(), this);
    // The same colour as the card's own fill above; a different one would show as a patch around
    // the bar.
    micMeter_->setBackdrop(theme::controlBackground());
    column->addWidget(micMeter_);
    silenceBox_ = silenceBox(silenceMessage_, this);
    column->addWidget(silenceBox_);

    systemMeter_ = new LevelMeter(kSystemAudioMeter, 0, theme::blue(), this);
    systemMeter_->setBackdrop(theme::controlBackground());
    column->addWidget(systemMeter_);
    callAppsCaption_ = textLabel(kCallAppsCaption, 9, theme::secondary(), this);
    column->addWidget(callAppsCaption_);

    // The other platform's "Settings" chip is left out: X11 has no screen-recording
    // setting to open, and the reason below says what went wrong with the sound server.
    systemAudioWarning_ = new QWidget(this);
    systemAudioWarning_->setObjectName(u"systemAudioWarning"_s);
    auto* warning = new QVBoxLayout(systemAudioWarning_);
    warning->setContentsMargins(0, 4, 0, 0);
    warning->setSpacing(6);
    auto* warningRow = new QHBoxLayout;
    warningRow->setSpacing(6);
    warningRow->addWidget(symbolView(u"speaker.slash"_s, 10, theme::orange(), systemAudioWarning_));
    QLabel* micOnly = textLabel(kMicOnly, 10, theme::secondary(), systemAudioWarning_);
    micOnly->setWordWrap(false);
    warningRow->addWidget(micOnly);
    warningRow->addStretch(1);
    retry_ = new ActionChip(u"arrow.clockwise"_s, kRetry, systemAudioWarning_);
    warningRow->addWidget(retry_);
    warning->addLayout(warningRow);
    systemAudioError_ = textLabel(QString(), 10, theme::withOpacity(theme::red(), 0.85), systemAudioWarning_);
    systemAudioError_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    warning->addWidget(systemAudioError_);
    column->addWidget(systemAudioWarning_);

    AudioRecorder& recorder = model_.recorder();
    // Only the user's choice switches the device; refilling the picker calls nothing.
    connect(devicePicker_, &QComboBox::activated, this, [this](int row) {
        const QVariant id = devicePicker_->itemData(row, kDeviceIDRole);
        if (id.isValid()) model_.recorder().switchInputDevice(id.toUInt());
        // Goes back to the device the recorder reports, so a switch that has not taken effect does
        // not leave the picked row showing.
        showSelectedDevice();
    });
    connect(refreshDevices_, &QAbstractButton::clicked, this, [this] { model_.recorder().refreshInputDevices(); });
    connect(retry_, &QAbstractButton::clicked, this, [this] { model_.retrySystemAudio(); });
    connect(&recorder, &AudioRecorder::availableInputDevicesChanged, this, &MicrophoneCard::fillDevices);
    connect(&recorder, &AudioRecorder::selectedInputDeviceIDChanged, this, &MicrophoneCard::showSelectedDevice);
    connect(&recorder, &AudioRecorder::micLevelChanged, this, &MicrophoneCard::refreshLevels);
    connect(&recorder, &AudioRecorder::systemLevelChanged, this, &MicrophoneCard::refreshLevels);
    // Silence goes through refresh() because it can change the meter's colour and the warning box
    // together.
    connect(&recorder, &AudioRecorder::micSilentChanged, this, &MicrophoneCard::refresh);
    connect(&recorder, &AudioRecorder::systemAudioActiveChanged, this, &MicrophoneCard::refresh);
    connect(&recorder, &AudioRecorder::micSilentMessageChanged, this, &MicrophoneCard::refresh);
    connect(&recorder, &AudioRecorder::systemAudioErrorChanged, this, &MicrophoneCard::refresh);
    // The signals report only later changes, so the present state is read here; refresh() leaves
    // the picker alone, hence both calls.
    fillDevices();
    refresh();
}

// Re-reads everything but the device picker. With system audio active the meter and its caption
// show; without it the warning row takes their place, so the two never appear together.
void MicrophoneCard::refresh() {
    const AudioRecorder& recorder = model_.recorder();
    refreshLevels();
    silenceMessage_->setText(recorder.micSilentMessage().value_or(QString()));
    silenceBox_->setVisible(model_.showsMicSilenceWarning());
    const bool systemAudio = recorder.systemAudioActive();
    systemMeter_->setVisible(systemAudio);
    callAppsCaption_->setVisible(systemAudio);
    systemAudioWarning_->setVisible(!systemAudio);
    // The error label sits inside the warning row, so it is seen only while system audio is
    // inactive; without an error it is hidden, and the layout gives it no space.
    const std::optional<QString> error = model_.shownSystemAudioError();
    systemAudioError_->setText(error.value_or(QString()));
    systemAudioError_->setVisible(error.has_value());
}

// Runs on every level signal, so it stays limited to the meters. The system meter gets its level
// even while hidden and is therefore current when refresh() shows it.
void MicrophoneCard::refreshLevels() {
    const AudioRecorder& recorder = model_.recorder();
    micMeter_->setColor(recorder.micSilent() ? theme::red() : theme::green());
    micMeter_->setLevel(recorder.micLevel());
    systemMeter_->setLevel(recorder.systemLevel());
}

// Qt makes the first item added to an empty combo box current, so the closing showSelectedDevice()
// is needed: without it the first device would look chosen even when the recorder uses the system
// default.
void MicrophoneCard::fillDevices() {
    devicePicker_->clear();
    for (const InputDevice& device : model_.recorder().availableInputDevices()) {
        devicePicker_->addItem(RecorderScreenModel::inputDeviceLabel(device));
        devicePicker_->setItemData(devicePicker_->count() - 1, device.id, kDeviceIDRole);
    }
    showSelectedDevice();
}

void MicrophoneCard::showSelectedDevice() {
    // 0 (the system default) and a device no longer listed select no row.
    const uint32_t selected = model_.recorder().selectedInputDeviceID();
    // -1 means no row. With ids 41, 57 and 63 listed, a selection of 57 gives row 1, while 0 or 90
    // leaves -1. The loop has no break, so the last row wins should an id occur twice.
    int shown = -1;
    for (int row = 0; row < devicePicker_->count(); ++row) {
        if (selected != 0 && devicePicker_->itemData(row, kDeviceIDRole).toUInt() == selected) shown = row;
    }
    // Setting the index in code does not emit activated, so showing the recorder's choice does not
    // switch the device again.
    devicePicker_->setCurrentIndex(shown);
}

QStringList MicrophoneCard::shownDevices() const {
    QStringList rows;
    for (int row = 0; row < devicePicker_->count(); ++row) rows << devicePicker_->itemText(row);
    return rows;
}

}  // namespace mr
