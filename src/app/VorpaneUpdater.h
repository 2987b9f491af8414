#pragma once

#include "app/UpdaterController.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace mr {

// Receives the update component's report that a check was aborted and writes
// it to the system log.
class VorpaneUpdaterDelegate final : public UpdaterDelegate {
public:
    void updaterDidAbort(const UpdateError& error) override;
};

// Decides once whether in-app updates can work in this build (only a build
// that carries the update signing key can check), sets the check switches and
// answers checks in other builds with an explanatory alert.
class VorpaneUpdater : public QObject {
    Q_OBJECT
public:
    // What the build carries: the public-key entry (absent when missing) and
    // the automatic-checks entry (absent when missing or not a Boolean).
    struct BundleEntries {
        std::optional<QString> publicKey;
        std::optional<bool> automaticChecks;
        QString feedUrl;
        QString currentVersion;
    };

    // The process-wide instance, created on first use from the bundle's entries.
    static VorpaneUpdater& shared();

    explicit VorpaneUpdater(BundleEntries entries, UpdaterUserDriver* userDriver = nullptr, QObject* parent = nullptr);
    ~VorpaneUpdater() override;

    static bool isRuntimeEnabled();
    static bool isRuntimeEnabled(const std::optional<QString>& publicKey);
    void configure();

    void checkForUpdates();
    void checkForUpdates(QObject* sender);

    // The modal "Updates not available in this build" alert.
    static void showUpdatesUnavailableAlert();
    static QString updatesUnavailableInformativeText();

    bool vorpaneRuntimeEnabled() const { return vorpaneRuntimeEnabled_; }
    UpdaterController& controller() { return *controller_; }

    // Tests: replaces the alert (title, informative text); returns the old one.
    using AlertPresenter = std::function<void(const QString&, const QString&)>;
    static AlertPresenter setAlertPresenterForTesting(AlertPresenter presenter);

private:
    static BundleEntries bundleEntries();

    BundleEntries entries_;
    bool vorpaneRuntimeEnabled_;
    std::unique_ptr<UpdaterController> controller_;
};

}  // namespace mr
