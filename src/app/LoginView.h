#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QStackedLayout;

namespace mr {

class AuthManager;

namespace kit {
class BorderedButton;
class ErrorRow;
class FieldRow;
class FilledButton;
class SymbolButton;
class SymbolView;
class TextButton;
}  // namespace kit

// The sign-in screen: e-mail and password (or a passkey), the reason an
// earlier session ended, the message of a failed attempt, and the six-digit
// code step while the server waits for a second factor. Every sign-in step is
// a call on the shared AuthManager; the screen keeps only what is typed.
class LoginView : public QWidget {
    Q_OBJECT
public:
    enum class Field { email, password, mfa };

    // Runs the passkey sign-in with the trimmed e-mail (none when empty).
    using PasskeySignIn = std::function<void(std::optional<QString> email)>;

    explicit LoginView(AuthManager& auth, QWidget* parent = nullptr);
    ~LoginView() override;

    // Where passkey sign-in comes from; without one the passkey button is disabled.
    void setPasskeySignIn(PasskeySignIn signIn);

    void signIn();
    void signInWithPasskey();
    void startVerify();
    void useDifferentAccount();
    void filterCode(const QString& text);

    QString email() const;
    QString password() const;
    QString mfaCode() const;
    bool showPassword() const { return showPassword_; }
    bool isShowingCodeStep() const;
    std::optional<Field> focusedField() const;

    // The parts tests drive and read.
    QLineEdit* emailField() const { return emailField_; }
    QLineEdit* passwordField() const { return passwordField_; }
    QLineEdit* codeField() const { return codeField_; }
    kit::FilledButton* signInButton() const { return signInButton_; }
    kit::BorderedButton* passkeyButton() const { return passkeyButton_; }
    kit::SymbolButton* eyeButton() const { return eyeButton_; }
    kit::FilledButton* verifyButton() const { return verifyButton_; }
    kit::TextButton* differentAccountButton() const { return differentAccountButton_; }
    QWidget* banner() const { return banner_; }
    QString bannerText() const;
    kit::ErrorRow* errorRow() const { return errorRow_; }
    QLabel* codeErrorLabel() const { return codeError_; }
    QLabel* instructionLabel() const { return instruction_; }

private:
    QWidget* buildForm();
    QWidget* buildCodeStep();
    QWidget* buildFieldBlock(const QString& heading, QWidget* row);
    void refresh();
    void toggleShowPassword();

    AuthManager& auth_;
    PasskeySignIn passkeySignIn_;
    bool showPassword_ = false;
    bool wasShowingCodeStep_ = false;

    QStackedLayout* pages_ = nullptr;
    QWidget* form_ = nullptr;
    QWidget* codeStep_ = nullptr;
    QWidget* banner_ = nullptr;
    QLabel* bannerLabel_ = nullptr;
    kit::FieldRow* emailRow_ = nullptr;
    kit::FieldRow* passwordRow_ = nullptr;
    kit::SymbolView* emailIcon_ = nullptr;
    kit::SymbolView* lockIcon_ = nullptr;
    QLineEdit* emailField_ = nullptr;
    QLineEdit* passwordField_ = nullptr;
    kit::SymbolButton* eyeButton_ = nullptr;
    kit::ErrorRow* errorRow_ = nullptr;
    kit::FilledButton* signInButton_ = nullptr;
    kit::BorderedButton* passkeyButton_ = nullptr;
    QLabel* instruction_ = nullptr;
    QLineEdit* codeField_ = nullptr;
    QLabel* codeError_ = nullptr;
    kit::FilledButton* verifyButton_ = nullptr;
    kit::TextButton* differentAccountButton_ = nullptr;
};

}  // namespace mr
