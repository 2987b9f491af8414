#pragma once

// Helpers of the screen suites: clicks, waits on real time with a generous
// deadline, and pictures of widgets saved under the build tree.

#include "support/QtPrinters.h"

#include "recording/RecordingState.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDir>
#include <QPixmap>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>

namespace mr {
inline void PrintTo(const RecordingState& state, std::ostream* os) { *os << state.description().toStdString(); }
}  // namespace mr

namespace mr::test {

inline bool waitFor(const std::function<bool()>& condition, int timeoutMs = 15'000) {
    return QTest::qWaitFor(condition, timeoutMs);
}

inline void drain() {
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
}

// A real click in the middle of the button, as the user makes it.
inline void click(QAbstractButton* button) {
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isVisible()) << button->text().toStdString();
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
}

// Saves the widget as <build>/screenshots/<name>.png.
inline void saveScreenshot(QWidget* widget, const QString& name) {
    QDir().mkpath(QStringLiteral(MR_SCREENSHOT_DIR));
    const QString path = QStringLiteral(MR_SCREENSHOT_DIR) + u'/' + name + QStringLiteral(".png");
    drain();  // pending layouts first
    const QPixmap shot = widget->grab();
    ASSERT_FALSE(shot.isNull());
    ASSERT_TRUE(shot.save(path)) << path.toStdString();
}

}  // namespace mr::test
