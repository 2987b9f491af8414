#pragma once

#include "account/Passkey.h"

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <vector>

class QAbstractButton;
class QLabel;
class QVBoxLayout;

namespace mr {

class AuthManager;

namespace kit {
class ElidedLabel;
class FilledButton;
class SymbolView;
}  // namespace kit

// One registered passkey in the sheet's list: its key symbol, its name, when it
// was added and last used, and a remove button. Main thread only.
class PasskeyRow : public QWidget {
    Q_OBJECT
public:
    PasskeyRow(Passkey passkey, std::function<void()> onDelete, QWidget* parent = nullptr);

    const Passkey& passkey() const { return passkey_; }
    // While a removal of this passkey runs its remove button is disabled.
    void setRemoving(bool removing);

    // The texts and symbol as shown.
    QString name() const;
    QString addedText() const;
    QString usedText() const;
    QString iconSymbol() const;
    QAbstractButton* removeButton() const;

    // Medium date style of the user's locale, no time, in local time. One
    // formatter per locale for the whole process, made on first use.
    static QString formatDate(const QDateTime& date);

private:
    class RemoveButton;

    Passkey passkey_;
    std::function<void()> onDelete_;
    RemoveButton* remove_ = nullptr;
    kit::ElidedLabel* name_ = nullptr;
    QLabel* added_ = nullptr;
    QLabel* used_ = nullptr;
};

// The "Passkeys" sheet: lists the account's passkeys, adds one through the
// app's authenticator and removes one after a confirmation. It keeps its own
// copy of the list.
//
// Main thread only. The first load runs when the sheet first shows and is
// ignored once the sheet has gone. Retry, add and remove run to their end in
// coroutines the sheet does not own; they touch it only while it exists. The
// newest load decides the list; an older one finishing later changes nothing.
// The auth manager outlives every such coroutine (the app owns it).
class PasskeysView : public QDialog {
    Q_OBJECT
public:
    static constexpr int fixedWidth = 460;
    static constexpr int fixedHeight = 520;

    explicit PasskeysView(AuthManager& auth, QWidget* parent = nullptr);
    ~PasskeysView() override;

    // Reloads the list from the server.
    QCoro::Task<> load();
    // Registers a new passkey (its prompt included), then reloads the list.
    QCoro::Task<> addPasskey();
    // Opens the removal alert for a passkey.
    void requestRemove(const Passkey& passkey);
    // Starts the removal of the pending passkey and clears it; returns at once.
    void confirmRemove();

    const std::vector<Passkey>& passkeys() const { return passkeys_; }
    bool loading() const { return loading_; }
    std::optional<QString> loadError() const { return loadError_; }
    std::optional<QString> actionError() const { return actionError_; }
    bool registering() const { return registering_; }
    std::optional<Passkey> pendingDelete() const { return pendingDelete_; }
    bool isRemoving(qint64 id) const { return removing_.contains(id); }

    // The parts tests drive and read.
    QAbstractButton* closeButton() const { return close_; }
    kit::FilledButton* addButton() const { return add_; }
    QWidget* banner() const { return banner_; }
    QLabel* bannerText() const { return bannerText_; }
    QAbstractButton* bannerDismissButton() const { return bannerDismiss_; }
    QWidget* spinnerRow() const { return spinnerRow_; }
    QWidget* errorColumn() const { return errorColumn_; }
    QLabel* errorText() const { return errorText_; }
    QAbstractButton* retryButton() const { return retry_; }
    QWidget* emptyColumn() const { return emptyColumn_; }
    QList<PasskeyRow*> rows() const;
    QMessageBox* removalAlert() const { return alert_.data(); }

protected:
    void showEvent(QShowEvent* event) override;

private:
    // What a failed reload does: the sheet's own loads show the error column;
    // the reload after an add keeps the list with the new passkey and shows the banner.
    enum class LoadFailure { errorColumn, banner };

    quint64 beginLoad();
    static QCoro::Task<> runLoad(QPointer<PasskeysView> self, AuthManager& auth, quint64 generation,
                                 LoadFailure failure);
    static QCoro::Task<> runAdd(QPointer<PasskeysView> self, AuthManager& auth);
    static QCoro::Task<> runRemove(QPointer<PasskeysView> self, AuthManager& auth, Passkey passkey);
    void refresh();
    void rebuildRows();
    QWidget* buildHeader();
    QWidget* buildBanner();
    QWidget* buildErrorColumn();
    QWidget* buildEmptyColumn();

    AuthManager& auth_;
    std::vector<Passkey> passkeys_;
    bool loading_ = true;
    std::optional<QString> loadError_;
    std::optional<QString> actionError_;
    bool registering_ = false;
    std::optional<Passkey> pendingDelete_;
    QSet<qint64> removing_;
    quint64 loadsStarted_ = 0;
    bool appeared_ = false;

    QAbstractButton* close_ = nullptr;
    kit::FilledButton* add_ = nullptr;
    QWidget* banner_ = nullptr;
    QLabel* bannerText_ = nullptr;
    QAbstractButton* bannerDismiss_ = nullptr;
    QWidget* spinnerRow_ = nullptr;
    QWidget* errorColumn_ = nullptr;
    QLabel* errorText_ = nullptr;
    QAbstractButton* retry_ = nullptr;
    QWidget* emptyColumn_ = nullptr;
    QWidget* list_ = nullptr;
    QVBoxLayout* listLayout_ = nullptr;
    std::vector<Passkey> rowsShown_;
    QList<PasskeyRow*> rows_;
    QPointer<QMessageBox> alert_;
};

}  // namespace mr
