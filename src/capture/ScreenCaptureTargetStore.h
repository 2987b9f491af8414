#pragma once

#include "capture/ScreenCaptureTargetOption.h"
#include "platform/Clock.h"
#include "platform/ScreenContent.h"

#include <QList>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>

namespace mr {

// The capture targets offered in the capture-source picker, and the choice by
// id. Main thread only.
class ScreenCaptureTargetStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<mr::ScreenCaptureTargetOption> options READ options NOTIFY optionsChanged)
    Q_PROPERTY(QString selectedID READ selectedID WRITE setSelectedID NOTIFY selectedIDChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(std::optional<QString> loadError READ loadError NOTIFY loadErrorChanged)

public:
    // The source and clock must outlive the store and its refreshes.
    ScreenCaptureTargetStore(ScreenContentSource& source, Clock& clock, QObject* parent = nullptr);

    const QList<ScreenCaptureTargetOption>& options() const { return options_; }
    const QString& selectedID() const { return selectedID_; }
    void setSelectedID(const QString& id);
    bool isLoading() const { return isLoading_; }
    const std::optional<QString>& loadError() const { return loadError_; }

    // The option named by selectedID, else the main-display option.
    ScreenCaptureTargetOption selectedOption() const;

    // Rebuilds the options from a fresh content request and repairs the
    // selection. When refreshes overlap, only the newest publishes its list,
    // its error and the end of loading.
    QCoro::Task<> refresh();

Q_SIGNALS:
    void optionsChanged();
    void selectedIDChanged();
    void isLoadingChanged();
    void loadErrorChanged();

private:
    QList<ScreenCaptureTargetOption> buildOptions(const ShareableContent& content) const;
    void setOptions(QList<ScreenCaptureTargetOption> options);
    void setIsLoading(bool loading);
    void setLoadError(std::optional<QString> error);

    ScreenContentSource* source_;
    Clock* clock_;
    QList<ScreenCaptureTargetOption> options_{ScreenCaptureTargetOption::mainDisplay()};
    QString selectedID_ = ScreenCaptureTargetOption::mainDisplay().id;
    bool isLoading_ = false;
    std::optional<QString> loadError_;
    uint64_t refreshGeneration_ = 0;
};

}  // namespace mr
