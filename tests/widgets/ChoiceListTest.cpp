// The list's committed choices under real key, wheel, mouse and focus events.
#include "widgets/ChoiceList.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace krt::widgets {
namespace {

// A window with the list and an entry to leave it for, recording what is chosen.
struct Form {
    Form()
    {
        // The entry after the list gives Tab somewhere to go, so leaving the list is a real focus
        // change.
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(list);
        layout->addWidget(other);
        list->addItems({QStringLiteral("4800"), QStringLiteral("9600"), QStringLiteral("19200"), QStringLiteral("38400")});
        list->setCurrentIndex(0);
        // Every Chosen emission is recorded in order, so a case can check both which indexes were
        // chosen and how many times.
        QObject::connect(list, &ChoiceList::Chosen, [this](int index) { chosen.push_back(index); });
        window.show();
        window.activateWindow();
        // Key clicks only reach the list once the window is active, so the focus is set after this
        // wait.
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
        list->setFocus(Qt::TabFocusReason);
    }
    QWidget window;
    ChoiceList* list = new ChoiceList(&window);
    QLineEdit* other = new QLineEdit(&window);
    std::vector<int> chosen;
};

void Key(Form& f, Qt::Key key) { QTest::keyClick(f.list, key); }
// Tab moves the focus from the list to the entry, which is how the cases leave the list.
void Leave(Form& f) { QTest::keyClick(f.list, Qt::Key_Tab); }

struct Case {
    const char* name;
    std::function<void(Form&)> act;
    std::vector<int> chosen;
};

// Each case lists the indexes it expects Chosen to report, in order; an empty list means nothing
// may be committed.
const Case cases[] = {
    {"arrow steps alone choose nothing", [](Form& f) { Key(f, Qt::Key_Down); Key(f, Qt::Key_Down); }, {}},
    {"Enter commits the item stepped to, once",
     [](Form& f) { Key(f, Qt::Key_Down); Key(f, Qt::Key_Down); Key(f, Qt::Key_Return); Key(f, Qt::Key_Return); }, {2}},
    {"leaving commits the item stepped to", [](Form& f) { Key(f, Qt::Key_End); Leave(f); }, {3}},
    {"stepping back to the first item and leaving chooses nothing",
     [](Form& f) { Key(f, Qt::Key_Down); Key(f, Qt::Key_Up); Leave(f); }, {}},
    {"passing through without a step chooses nothing", [](Form& f) { Leave(f); Key(f, Qt::Key_Return); }, {}},
    {"a typed letter is a step too", [](Form& f) { QTest::keyClicks(f.list, QStringLiteral("3")); Key(f, Qt::Key_Enter); }, {3}},
    {"the program moving the list meanwhile drops the steps",
     [](Form& f) { Key(f, Qt::Key_Down); f.list->setCurrentIndex(3); Leave(f); }, {}},
    {"a list hidden while stepping drops the steps",
     [](Form& f) { Key(f, Qt::Key_Down); f.list->hide(); }, {}},
    {"a click in the open list commits at once",
     [](Form& f) {
         f.list->showPopup();
         QAbstractItemView* view = f.list->view();
         const QRect item = view->visualRect(f.list->model()->index(1, 0));
         // Clicks the middle of item 1 in the open list; the Leave after it must not report a
         // second choice.
         QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, item.center());
         Leave(f);
     },
     {1}},
    {"Enter in the open list commits the item stepped to before",
     [](Form& f) {
         Key(f, Qt::Key_Down);
         Key(f, Qt::Key_Down);
         f.list->showPopup();
         QTest::keyClick(f.list->view(), Qt::Key_Return);
     },
     {2}},
    {"the open list closing by itself is no choice, nor the steps after it",
     [](Form& f) {
         f.list->showPopup();
         f.list->view()->window()->hide(); // as Escape or a click outside does on a desktop
         Key(f, Qt::Key_Down);
         Key(f, Qt::Key_Down);
     },
     {}},
    {"the open list closed without a choice keeps the steps for leaving",
     [](Form& f) {
         Key(f, Qt::Key_Down);
         f.list->showPopup();
         QTest::keyClick(f.list->view(), Qt::Key_Escape);
         Leave(f);
     },
     {1}},
};

TEST(ChoiceList, CountsOnlyACommittedChoice)
{
    // Each case gets a fresh Form, so steps and focus from one case never carry over into the
    // next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Form f;
        ASSERT_TRUE(f.list->hasFocus());
        c.act(f);
        EXPECT_EQ(f.chosen, c.chosen);
    }
}

TEST(ChoiceList, TheWheelStepsLikeTheArrowKeys)
{
    Form f;
    // An angle delta of -120 is one wheel notch downward, which moves the list from index 0 to
    // index 1.
    QWheelEvent down(QPointF(5, 5), f.list->mapToGlobal(QPointF(5, 5)), {}, QPoint(0, -120), Qt::NoButton, {},
                     Qt::NoScrollPhase, false);
    QApplication::sendEvent(f.list, &down);
    ASSERT_EQ(f.list->currentIndex(), 1);
    EXPECT_TRUE(f.chosen.empty());
    // After a wheel step the list is stepping without having chosen anything, just as after an
    // arrow key.
    EXPECT_TRUE(f.list->Stepping());
    Leave(f);
    EXPECT_EQ(f.chosen, std::vector<int>{1});
}

} // namespace
} // namespace krt::widgets
