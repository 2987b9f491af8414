#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVersionNumber>

#include <qcoro/qcorotask.h>

#include <expected>
#include <optional>
#include <vector>

namespace mr {

// Why a check ended without an answer.
struct UpdateError {
    QString description;
    QString message() const { return description; }
};

// One release of the appcast feed.
struct AppcastItem {
    QString title;
    QString version;        // the build's short version string
    QUrl downloadPage;      // the release page in the browser (http or https)
};

// Reads an appcast (RSS 2.0 with the usual version attributes): every item
// with a version; the items' own link, else the channel's, is the download page.
std::expected<std::vector<AppcastItem>, UpdateError> parseAppcast(const QByteArray& xml);

// The newest item newer than `currentVersion`, if any.
std::optional<AppcastItem> newestUpdate(const std::vector<AppcastItem>& items, const QString& currentVersion);

// Told about checks that end without an answer.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    virtual void updaterDidAbort(const UpdateError& error) = 0;
};

// What the user sees of a check that found an answer.
class UpdaterUserDriver {
public:
    virtual ~UpdaterUserDriver() = default;
    // True when the user asks to open the download page.
    virtual bool offerUpdate(const AppcastItem& item, const QString& currentVersion) = 0;
    virtual void showUpToDate(const QString& currentVersion) = 0;
};

// The check switches, kept in the user defaults.
class Updater {
public:
    static const QString automaticChecksKey;
    static const QString automaticDownloadsKey;

    bool automaticallyChecksForUpdates() const;
    void setAutomaticallyChecksForUpdates(bool on);
    bool automaticallyDownloadsUpdates() const;
    void setAutomaticallyDownloadsUpdates(bool on);
};

// The update component: a check reads the appcast feed, and when a newer
// version exists offers to open its download page in the browser. It never
// downloads or runs anything itself. Created without starting; nothing here
// starts background checks.
class UpdaterController : public QObject {
    Q_OBJECT
public:
    struct Setup {
        UpdaterDelegate* delegate = nullptr;       // not owned
        UpdaterUserDriver* userDriver = nullptr;   // not owned; standard dialogs when none
        QString feedUrl;                           // the bundle's feed when empty
        QString currentVersion;                    // the bundle's short version when empty
    };

    explicit UpdaterController(Setup setup, QObject* parent = nullptr);
    ~UpdaterController() override;

    Updater& updater() { return updater_; }
    // The check-for-updates action; a second one while a check runs is ignored.
    void checkForUpdates(QObject* sender = nullptr);
    bool isChecking() const { return checking_; }

signals:
    void checkFinished();

private:
    QCoro::Task<> runCheck();
    void abort(const QString& description);

    Setup setup_;
    Updater updater_;
    std::unique_ptr<UpdaterUserDriver> standardDriver_;
    bool checking_ = false;
};

}  // namespace mr
