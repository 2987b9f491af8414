#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

#include <functional>

#include "transcription/SSEConnectionStatus.h"

class QLabel;
class QTimer;
class QVariantAnimation;

namespace mr {

class InlineTranscriptList;
class LiveTranscriptManager;

namespace kit {
class Spinner;
class SymbolButton;
class SymbolView;
}  // namespace kit

// The status dot of the panel's header: a filled circle with a ring that, while
// the stream is connected, spreads out and fades (1.2 s ease-out, repeated).
class TranscriptStatusDot : public QWidget {
    Q_OBJECT
public:
    static constexpr int kDiameter = 8;
    static constexpr int kBox = 16;  // room for the spread ring
    static constexpr qreal kPingScale = 1.6;
    static constexpr int kPingMs = 1200;

    explicit TranscriptStatusDot(QWidget* parent = nullptr);

    void setColor(const QColor& color);
    void setPinging(bool pinging);
    QColor color() const { return color_; }
    bool isPinging() const;
    QSize sizeHint() const override { return {kBox, kBox}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor color_;
    QVariantAnimation* ping_;
};

// The content of the floating transcript panel: a header with the connection
// state and the close button above the meeting's transcript or a placeholder.
// Redraws on every change of the manager, which must outlive it. Main thread only.
class FloatingTranscriptView : public QWidget {
    Q_OBJECT
public:
    static inline const QString kTitle = QStringLiteral("Live Transcript");
    // A busy meeting sends many events a second: the list follows at most this often.
    static constexpr int kListRefreshMs = 100;
    static inline const QString kCloseLabel = QStringLiteral("Close transcript");

    FloatingTranscriptView(LiveTranscriptManager& manager, std::function<void()> onClose, QWidget* parent = nullptr);

    // The header's word for a status and the placeholder's text.
    static QString statusLabel(const SSEConnectionStatus& status);
    static QColor statusColor(const SSEConnectionStatus& status);
    static QString placeholderText(const SSEConnectionStatus& status);
    // The placeholder's symbol; empty while connecting (a spinner stands there).
    static QString placeholderSymbol(const SSEConnectionStatus& status);

    TranscriptStatusDot* statusDot() const { return dot_; }
    QLabel* statusLabelView() const { return statusLabel_; }
    kit::SymbolButton* closeButton() const { return closeButton_; }
    QWidget* header() const { return header_; }
    // The placeholder while the transcript is empty, else the list.
    QWidget* placeholder() const { return placeholder_; }
    QLabel* placeholderLabel() const { return placeholderLabel_; }
    kit::SymbolView* placeholderIcon() const { return placeholderIcon_; }
    kit::Spinner* placeholderSpinner() const { return spinner_; }
    InlineTranscriptList* transcriptList() const { return list_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updateStatus();
    void segmentsChanged();
    void updateContent();

    LiveTranscriptManager& manager_;
    std::function<void()> onClose_;
    QWidget* header_;
    TranscriptStatusDot* dot_;
    QLabel* statusLabel_;
    kit::SymbolButton* closeButton_;
    QWidget* placeholder_;
    kit::SymbolView* placeholderIcon_;
    kit::Spinner* spinner_;
    QLabel* placeholderLabel_;
    InlineTranscriptList* list_;
    QTimer* listRefresh_;
    bool listRefreshPending_ = false;
};

}  // namespace mr
