// Runs the secret-store operations given on the command line and prints one
// result line each: "read <account>" prints "absent" or "present:<value>",
// "save <account> <value>" and "remove <account>" print "done".
#include "account/KeychainStore.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    auto out = [](const QString& line) {
        std::fputs((line + "\n").toUtf8().constData(), stdout);
        std::fflush(stdout);
    };
    while (!args.isEmpty()) {
        const QString op = args.takeFirst();
        if (op == "read" && !args.isEmpty()) {
            const auto v = mr::KeychainStore::read(args.takeFirst());
            out(v ? "present:" + *v : QStringLiteral("absent"));
        } else if (op == "save" && args.size() >= 2) {
            const QString account = args.takeFirst();
            mr::KeychainStore::save(account, args.takeFirst());
            out("done");
        } else if (op == "remove" && !args.isEmpty()) {
            mr::KeychainStore::remove(args.takeFirst());
            out("done");
        } else {
            std::fputs("usage: keychain_probe (read A | save A V | remove A)...\n", stderr);
            return 2;
        }
    }
    return 0;
}
