// What a page forgets when its section is left: the skills page its search and filter, the chat
// page the attachments its composer had not sent (a send still on its way gives nothing back).
#include "chat_page_fixture.h"
#include "screens/activity/skills_screen_model.h"

#include <QFile>
#include <QImage>
#include <QMimeData>

using testing_support::waitUntil;

namespace {

TEST(SkillsPageLeft, SearchAndFilterStartOver)
{
    SkillsScreenModel model(nullptr, nullptr, nullptr, nullptr);
    model.showSnapshot(MacSkillsSnapshot{{MacSkillInfo{"Calendar", "Meetings", true, true, "home", {}},
                                          MacSkillInfo{"github", "Pull requests", false, true, "home", {"bins: gh"}}}});
    model.setQuery(QStringLiteral("git"));
    model.setFilter(SkillFilter::missing);
    ASSERT_EQ(model.skills()->rowCount(), 1);

    model.left();
    EXPECT_EQ(model.query(), QString());
    EXPECT_EQ(model.filter(), SkillFilter::all);
    EXPECT_EQ(model.skills()->rowCount(), 2) << "the list is whole again";
    EXPECT_EQ(model.view(), QStringLiteral("list")) << "the loaded skills are kept";
}

class ChatPageLeft : public chat_page_testing::ChatPageTest
{
protected:
    // Pastes a small picture; yields the temporary file it was written to.
    QString pastePicture(ChatPageModel &p)
    {
        QImage image(8, 8, QImage::Format_RGB32);
        image.fill(Qt::blue);
        QMimeData picture;
        picture.setImageData(image);
        const int before = p.attachments()->count();
        EXPECT_TRUE(p.pasteMimeData(&picture));
        EXPECT_TRUE(waitUntil([&] { return p.attachments()->count() == before + 1 && !p.loadingAttachments(); }));
        return p.temporaryFiles().isEmpty() ? QString() : *p.temporaryFiles().begin();
    }
};

TEST_F(ChatPageLeft, UnsentAttachmentsAndTheirErrorGoWithThePage)
{
    ChatPageModel &p = make();
    const QString picture = pastePicture(p);
    p.addAttachmentPaths({writeFile(QStringLiteral("notes.txt"), "milk"), temp.filePath(QStringLiteral("missing.txt"))});
    ASSERT_TRUE(waitUntil([&] { return !p.loadingAttachments(); }));
    ASSERT_EQ(p.attachments()->count(), 2);
    ASSERT_FALSE(p.attachmentError().isEmpty());
    p.setDragging(true);

    p.pageLeft();
    EXPECT_EQ(p.attachments()->count(), 0);
    EXPECT_TRUE(p.composerAttachments().isEmpty());
    EXPECT_EQ(p.attachmentError(), QString());
    EXPECT_FALSE(p.showTray());
    EXPECT_FALSE(QFile::exists(picture)) << "the pasted picture's file is removed";
    EXPECT_TRUE(p.temporaryFiles().isEmpty());
}

TEST_F(ChatPageLeft, ASendThatFailsAfterThePageWasLeftGivesNothingBack)
{
    // Pictures need the relay account: without one the message does not go.
    ChatPageModel &p = make();
    const QString picture = pastePicture(p);
    ASSERT_TRUE(p.send(QStringLiteral("look")));
    p.pageLeft();
    sendNow();
    ASSERT_TRUE(waitUntil([&] { return !p.lastError().isEmpty(); }));
    testing_support::drainEvents(10);
    EXPECT_EQ(p.attachments()->count(), 0) << "the attachments do not come back";
    EXPECT_EQ(p.takePendingPrompt(), QString()) << "nor does the text";
    EXPECT_FALSE(QFile::exists(picture));

    // While the page stays, a failed send still comes back to the composer.
    const QString again = pastePicture(p);
    ASSERT_TRUE(p.send(QStringLiteral("look again")));
    sendNow();
    ASSERT_TRUE(waitUntil([&] { return p.attachments()->count() == 1; }));
    EXPECT_EQ(p.takePendingPrompt(), QStringLiteral("look again"));
    EXPECT_TRUE(QFile::exists(again));
}

} // namespace
