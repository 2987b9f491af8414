/*
 * Checks that settings read back the same from the running process and from the file on disk, and
 * that the typed readers agree on what counts as absent. The fixture notes which folder the
 * settings live in at the start, empties the store before and after a test, and puts the folder
 * back at the end. A test that needs a reload writes its own file into a temporary folder and
 * switches the store to it. The store's location is state shared by the whole process, so the
 * order of switching and clearing matters.
 */
#include <gtest/gtest.h>

#include "platform/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>

namespace ud = mr::UserDefaults;

namespace {

// A new QSettings is built on each call, so the path follows the location in force at that moment.
// Take it before a switch if the old file is still wanted.
QString settingsFile() { return QSettings(QSettings::UserScope, "mirelvandost", "MirelvandostRecorder").fileName(); }

class UserDefaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The location is the folder above the organisation's folder: for
        // base/mirelvandost/MirelvandostRecorder.conf the file's folder is base/mirelvandost, and
        // cdUp gives base.
        QDir d = QFileInfo(settingsFile()).absoluteDir();
        d.cdUp();
        original_ = d.absolutePath();
        ud::clearForTesting();
    }
    void TearDown() override {
        // The location goes back first, so that the clearing empties the original store and not
        // the temporary one.
        ud::useLocationForTesting(original_);
        ud::clearForTesting();
    }
    // Points the defaults at a fresh folder holding the given file, as a later run would find it.
    void reloadFrom(const QByteArray& ini) {
        ASSERT_TRUE(dir_.isValid());
        ASSERT_TRUE(QDir(dir_.path()).mkpath("mirelvandost"));
        QFile f(dir_.filePath("mirelvandost/MirelvandostRecorder.conf"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(ini);
        // Closing flushes the bytes to disk before the store is pointed at them.
        f.close();
        ud::useLocationForTesting(dir_.path());
    }
    QString original_;
    QTemporaryDir dir_;
};

TEST_F(UserDefaultsTest, TestsWriteUnderTheirOwnFolder) {
    EXPECT_TRUE(settingsFile().contains("/mr-test-settings-")) << settingsFile().toStdString();
    EXPECT_FALSE(settingsFile().startsWith(QDir::homePath() + "/.config")) << settingsFile().toStdString();
    // The file is read right after this call, with no explicit sync, so set must have reached the
    // disk by the time it returns.
    ud::set("speechLocale", "en-US");
    QFile f(settingsFile());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll().contains("speechLocale=en-US"));

    reloadFrom("[General]\n");
    EXPECT_FALSE(ud::contains("speechLocale"));  // another location, another store
    ud::set("other", "x");
    ud::useLocationForTesting(original_);
    EXPECT_EQ(ud::string("speechLocale"), std::optional<QString>("en-US"));
    EXPECT_FALSE(ud::contains("other"));
}

TEST_F(UserDefaultsTest, StringIsTextOrAbsentAlikeBeforeAndAfterReload) {
    ud::set("s", QString("text"));
    ud::set("empty", QString(""));
    ud::set("n", 5);
    ud::set("b", true);
    ud::set("l", QStringList{"a", "b"});
    const auto check = [](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(ud::string("s"), std::optional<QString>("text"));
        EXPECT_EQ(ud::string("empty"), std::optional<QString>(""));
        // An ini file keeps plain text, so a number and a bool must already read as text before
        // the reload. A list stays a non-text value and reads as absent.
        EXPECT_EQ(ud::string("n"), std::optional<QString>("5"));
        EXPECT_EQ(ud::string("b"), std::optional<QString>("true"));
        EXPECT_EQ(ud::string("l"), std::nullopt);
        EXPECT_EQ(ud::string("missing"), std::nullopt);
    };
    check("written in this process");
    QFile f(settingsFile());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The bytes are taken before the switch, since settingsFile() names another file afterwards.
    const QByteArray ini = f.readAll();
    reloadFrom(ini);
    check("reloaded from the file");
}

TEST_F(UserDefaultsTest, BoolValueParsesStoredTextAndFallsBackOtherwise) {
    struct Case {
        QVariant stored;
        bool fallback;
        bool expected;
    };
    // Text is trimmed and compared without case, so " TRUE " is true. "yes" is no known word and
    // appears with both fallbacks, to show that the result is the fallback and not a fixed value.
    const Case cases[] = {
        {QVariant(true), false, true},  {QVariant(false), true, false},  {QVariant("true"), false, true},
        {QVariant(" TRUE "), false, true}, {QVariant("1"), false, true},  {QVariant("false"), true, false},
        {QVariant("0"), true, false},   {QVariant(1), false, true},      {QVariant(0), true, false},
        {QVariant("yes"), false, false}, {QVariant("yes"), true, true},  {QVariant(""), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.toString().toStdString() + (c.fallback ? " fallback true" : " fallback false"));
        ud::set("flag", c.stored);
        EXPECT_EQ(ud::boolValue("flag", c.fallback), c.expected);
    }
    ud::remove("flag");
    EXPECT_TRUE(ud::boolValue("flag", true));
    EXPECT_FALSE(ud::boolValue("flag", false));
}

TEST_F(UserDefaultsTest, RemoveDeletesTheKeyForEveryReader) {
    ud::set("mirelvandost_email", "a@b.c");
    ASSERT_TRUE(ud::contains("mirelvandost_email"));
    ud::remove("mirelvandost_email");
    EXPECT_FALSE(ud::contains("mirelvandost_email"));
    EXPECT_EQ(ud::value("mirelvandost_email"), std::nullopt);
    EXPECT_EQ(ud::string("mirelvandost_email"), std::nullopt);
    ud::remove("mirelvandost_email");  // removing again is silent
    QFile f(settingsFile());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The key must be gone from the file as well, or a later run would find it again.
    EXPECT_FALSE(f.readAll().contains("mirelvandost_email"));
}

}  // namespace
