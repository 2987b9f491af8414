#pragma once

// Helpers of the screen suites: clicks, waits on real time with a generous
// deadline, and pictures of widgets saved under the build tree.

#include "support/QtPrinters.h"

#include "recording/RecordingState.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QPainter>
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

// A click on a row of the combo box's open list, as the user chooses it.
inline void choose(QComboBox* picker, int row) {
    ASSERT_NE(picker, nullptr);
    picker->showPopup();
    QAbstractItemView* list = picker->view();
    ASSERT_TRUE(waitFor([&] { return list->isVisible(); }));
    const QRect cell = list->visualRect(list->model()->index(row, 0));
    ASSERT_FALSE(cell.isEmpty()) << row;
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, cell.center());
    ASSERT_TRUE(waitFor([&] { return !list->isVisible(); }));
}

// Saves the widget as <build>/screenshots/<name>.png; an open popup (a list,
// a menu) is painted over it where it stands on the screen.
inline void saveScreenshot(QWidget* widget, const QString& name, QWidget* popup = nullptr) {
    QDir().mkpath(QStringLiteral(MR_SCREENSHOT_DIR));
    const QString path = QStringLiteral(MR_SCREENSHOT_DIR) + u'/' + name + QStringLiteral(".png");
    drain();  // pending layouts first
    QPixmap shot = widget->grab();
    ASSERT_FALSE(shot.isNull());
    if (popup) {
        QPainter painter(&shot);
        painter.drawPixmap(widget->mapFromGlobal(popup->mapToGlobal(QPoint(0, 0))), popup->grab());
    }
    ASSERT_TRUE(shot.save(path)) << path.toStdString();
}

}  // namespace mr::test
