// The tray menu's entries in order and in the current language, relabelled in place on a language
// change, and the keys it announces. The model runs under QAbstractItemModelTester throughout.
#include "app/mac_i18n.h"
#include "app/tray_menu_model.h"
#include "core/preference_store.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

// Each test gets a fresh model without a controller, so the empty state can be checked before
// setI18n(). Members are built in declaration order and destroyed in reverse: the store precedes
// the controller built on it, and the tester comes after the model it watches.
class TrayMenuModelTest : public ::testing::Test
{
protected:
    // The lambda supplies the system locale, so system mode resolves to English whatever the
    // machine running the tests uses.
    TrayMenuModelTest() : i18n(store, MacLanguageMode::en, [] { return QStringLiteral("en_US"); }) {}

    // Collects one role over the rows as strings. Booleans become "true" or "false" through
    // QVariant, and a row without a value gives an empty string, so separators keep their place in
    // the lists.
    QStringList column(int role) const
    {
        QStringList values;
        for (int row = 0; row < model.rowCount(); ++row)
            values << model.data(model.index(row), role).toString();
        return values;
    }

    MemoryPreferenceStore store;
    MacI18n i18n;
    TrayMenuModel model;
    // Fatal mode aborts the run when the model breaks the item model contract, even if no
    // expectation looks at the broken part.
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};
};

TEST_F(TrayMenuModelTest, EntriesInOrderInTheCurrentLanguage)
{
    EXPECT_EQ(model.rowCount(), 0) << "nothing while no language is known";
    EXPECT_TRUE(model.toolTip().isEmpty());

    model.setI18n(&i18n);
    const QString sep = QStringLiteral("separator");
    EXPECT_EQ(column(TrayMenuModel::KeyRole),
              (QStringList{"show", sep, "refresh", sep, "start-gravlo", "stop-gravlo", "restart-gravlo", sep, "connect-relay",
                           "open-web", "restart-bridge", sep, "quit"}));
    EXPECT_EQ(column(TrayMenuModel::LabelRole),
              (QStringList{"Show Veltrio Desktop", "", "Refresh Status", "", "Start Local AI", "Stop Local AI",
                           "Restart Local AI", "", "Sign in or Create Account...", "Open Veltrio in Browser",
                           "Restart Cloud Link", "", "Quit"}));
    EXPECT_EQ(column(TrayMenuModel::SeparatorRole),
              (QStringList{"false", "true", "false", "true", "false", "false", "false", "true", "false", "false", "false",
                           "true", "false"}));
    EXPECT_EQ(model.toolTip(), QStringLiteral("Veltrio Desktop"));
}

TEST_F(TrayMenuModelTest, LanguageChangeRelabelsInPlace)
{
    model.setI18n(&i18n);
    // The spies are attached after setI18n(), so filling the menu isn't counted.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy toolTip(&model, &TrayMenuModel::toolTipChanged);

    i18n.setMode(MacLanguageMode::zh);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(reset.count() + removed.count(), 0) << "rows stay; only labels change";
    EXPECT_EQ(toolTip.count(), 1);
    EXPECT_EQ(column(TrayMenuModel::LabelRole),
              (QStringList{"显示 Veltrio 桌面端", "", "刷新状态", "", "启动本地 AI", "停止本地 AI", "重启本地 AI", "",
                           "登录或创建账号...", "在浏览器打开 Veltrio", "重连云端通道", "", "退出"}));
    EXPECT_EQ(model.data(model.index(12), Qt::DisplayRole).toString(), QStringLiteral("退出"));
    EXPECT_EQ(model.toolTip(), QStringLiteral("Veltrio 桌面端"));

    // A mode change that keeps the shown language (system here is English) changes nothing visible.
    i18n.setMode(MacLanguageMode::en);
    // The count went from 1 to 2 with the step from zh to en. Going from en to system resolves to
    // en_US and must add nothing.
    i18n.setMode(MacLanguageMode::system);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(model.data(model.index(0), TrayMenuModel::LabelRole).toString(), QStringLiteral("Show Veltrio Desktop"));

    // Without a controller the menu empties and stops following the old one.
    model.setI18n(nullptr);
    EXPECT_EQ(model.rowCount(), 0);
    // The controller still exists and still changes, so a connection left behind by
    // setI18n(nullptr) would show up as a third signal.
    i18n.setMode(MacLanguageMode::zh);
    EXPECT_EQ(changed.count(), 2);
}

TEST_F(TrayMenuModelTest, TriggerAnnouncesOnlyEntryKeys)
{
    QSignalSpy triggered(&model, &TrayMenuModel::triggered);
    model.trigger(QStringLiteral("quit"));
    EXPECT_EQ(triggered.count(), 0) << "no menu yet";

    model.setI18n(&i18n);
    for (const char *key : {"show", "refresh", "start-gravlo", "stop-gravlo", "restart-gravlo", "connect-relay", "open-web",
                            "restart-bridge", "quit"})
        model.trigger(QString::fromLatin1(key));
    // None of these may be announced: "separator" is a KeyRole value but not an entry, "Quit"
    // differs from "quit" in case, and the other two match no row.
    for (const char *key : {"separator", "Quit", "", "delete-everything"})
        model.trigger(QString::fromLatin1(key));
    ASSERT_EQ(triggered.count(), 9);
    EXPECT_EQ(triggered.first().first().toString(), QStringLiteral("show"));
    EXPECT_EQ(triggered.last().first().toString(), QStringLiteral("quit"));
}

} // namespace
