#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "platform/Clock.h"
#include "transcription/LiveTranscriptManager.h"

class QNetworkAccessManager;

namespace mr {

class FloatingTranscriptView;

// The floating transcript window: a frameless tool window that stays above the
// others, is shown without taking the focus and tells the controller when it
// closes, whoever closes it.
class FloatingPanelWindow : public QWidget {
    Q_OBJECT
public:
    explicit FloatingPanelWindow(QWidget* content);

Q_SIGNALS:
    void closing();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* grip_;
};

// Owns the floating panel with a meeting's live transcript: at most one panel
// at a time, each with its own LiveTranscriptManager, connected when the panel
// opens and disconnected when it closes. The app makes one controller for the
// process (shared()); its signal stands for the other platform's notification.
//
// Threading: main thread only.
class FloatingPanelController : public QObject {
    Q_OBJECT
public:
    static constexpr QSize kInitialSize{340, 420};
    static constexpr QSize kMinimumSize{280, 200};
    static constexpr QSize kMaximumSize{600, 800};
    static constexpr int kRightInset = 20;   // from the available area's right edge
    static constexpr int kBottomInset = 20;  // from its bottom edge

    // The managers it makes run on this clock and network access manager.
    FloatingPanelController(Clock& clock, QNetworkAccessManager& network, QObject* parent = nullptr);
    // Closes an open panel (one closed signal).
    ~FloatingPanelController() override;

    // The process's controller; null until the app has made it.
    static FloatingPanelController* shared();

    // With a panel open only brings it to the front and gives it the focus (it keeps
    // its meeting). Otherwise opens a new panel and starts following the meeting.
    void show(const QString& meetingId, const QString& serverURL, const QString& token);
    // Disconnects the stream and closes the panel.
    void close();

    FloatingPanelWindow* panel() const { return panel_; }
    LiveTranscriptManager* transcriptManager() const { return transcriptManager_; }

    // The panel's place: kRightInset and kBottomInset from the right and bottom of
    // the available area (which leaves out docks and panels).
    static QRect initialGeometry(const QRect& availableArea);

Q_SIGNALS:
    // Once per closed panel, however it closed.
    void floatingTranscriptDidClose();

private:
    FloatingPanelWindow* makePanel(FloatingTranscriptView* rootView);
    void windowWillClose(FloatingPanelWindow* window);

    Clock& clock_;
    QNetworkAccessManager& network_;
    QPointer<FloatingPanelWindow> panel_;
    QPointer<LiveTranscriptManager> transcriptManager_;
};

}  // namespace mr
